/*
 * Turns OS error numbers into text. os_error_text gives the system message with the number in
 * brackets, and os_error_detail gives a structured line with a kind name from error_kind. Boost
 * error codes outside the system category fall back to their own message, without a number.
 */
#include "support/os_error.hpp"

#include <cerrno>
#include <fmt/format.h>

#include <system_error>

#include "support/quote.hpp"

namespace zelk {
namespace {

// EACCES and EPERM share "PermissionDenied". Every errno not listed becomes "Uncategorized".
const char* error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string os_error_text(int err) {
  // For ENOENT on Linux this gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

std::string os_error_detail(int err) {
  // Doubled braces give literal braces in fmt, so the output reads "Os { code: …, kind: …,
  // message: … }".
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", err, error_kind(err),
                     debug_quoted(std::system_category().message(err)));
}

}  // namespace zelk
