/*
 * Loads the remote listener's settings from a JSON file under the home directory and falls back to
 * the defaults on any problem. The file is read whole through a non-blocking descriptor and
 * checked for UTF-8. It is then parsed by json::read_document, which calls config_from_map for an
 * object or config_from_seq for an array. Both readers fill fields through read_field, by position
 * in FIELDS. Each copy of the raw text and the local token buffer is wiped once it is no longer
 * needed.
 */
#include "remote/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>

#include "json/cursor.hpp"
#include "observe/logging.hpp"
#include "remote/fields.hpp"
#include "support/os_error.hpp"
#include "support/quote.hpp"
#include "support/secrets.hpp"
#include "support/utf8.hpp"

namespace zelk {
namespace {

using json::Cursor;
namespace f = remote_fields;

// Positions in this list are the indices read_field switches on, and the order the array form must
// follow, so reordering it changes both.
constexpr std::array<std::string_view, 5> FIELDS = {"enabled", "bind_addr", "token", "max_connections_per_minute",
                                                     "allowed_methods"};
// Index of "token" in FIELDS, the only key an object may leave out.
constexpr std::size_t TOKEN = 2;

bool read_field(Cursor& c, RemoteConfig& out, std::size_t index) {
  switch (index) {
    case 0: return f::read_bool(c, out.enabled);
    case 1: return f::read_string(c, out.bind_addr);
    case 2: {
      std::string token;
      bool present = false;
      // The token goes into a local and is moved into the optional only when read_token reports it
      // present; otherwise the optional stays empty. The local is wiped either way.
      const bool ok = f::read_token(c, token, present, true, false);
      if (present) out.token = std::move(token);
      wipe(token);
      return ok;
    }
    case 3: return f::read_u32(c, out.max_connections_per_minute);
    // Cleared first, so the file's list replaces the three built-in methods rather than extending
    // them.
    default: out.allowed_methods.clear(); return f::read_strings(c, out.allowed_methods);
  }
}

// Returns -1 for any key outside FIELDS, which the map reader then skips.
int field_index(std::string_view key) {
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    if (FIELDS[i] == key) return static_cast<int>(i);
  }
  return -1;
}

bool config_from_map(Cursor& c, RemoteConfig& out) {
  std::bitset<FIELDS.size()> seen;
  bool first = true;
  std::string key;
  int more;
  while ((more = c.has_next_key(first)) == 1) {
    if (!c.parse_key(key)) return false;
    const int i = field_index(key);
    // Checked before the colon, so the error points at the repeated key. Unknown keys are never
    // tracked, so they may repeat.
    if (i >= 0 && seen[i]) return f::duplicate(c, key);
    if (!c.parse_colon()) return false;
    if (i < 0) {
      if (!c.ignore_value()) return false;
      continue;
    }
    if (!read_field(c, out, static_cast<std::size_t>(i))) return false;
    seen.set(static_cast<std::size_t>(i));
  }
  // Any value other than 0 here means the reader failed.
  if (more != 0) return false;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    // Each field except the token must appear; the first missing one in FIELDS order is reported.
    if (!seen[i] && i != TOKEN) return f::missing(c, FIELDS[i]);
  }
  return true;
}

bool config_from_seq(Cursor& c, RemoteConfig& out) {
  bool first = true;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    const int more = c.has_next_element(first);
    if (more < 0) return false;
    // An array that is too short is reported with the count it reached; e.g. three elements gives
    // 3.
    if (more == 0) return c.custom(f::invalid_length(i, "struct RemoteConfig with 5 elements"));
    if (!read_field(c, out, i)) return false;
  }
  return true;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  // An unset HOME or one that is not valid UTF-8 falls back to /tmp.
  return home != nullptr && valid_utf8(home) ? std::string(home) : std::string("/tmp");
}

// The whole file, or the OS error's text. The descriptor is opened without following a FIFO's open block.
Result<std::string> read_whole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried. Any other error wipes the partial text before returning.
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      wipe(text);
      return fail(os_error_text(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

RemoteConfig::~RemoteConfig() {
  if (token) wipe(*token);
}

std::filesystem::path remote_config_path() {
  return std::filesystem::path(home_dir()) / ".zelk" / "remote-config.json";
}

Result<RemoteConfig> parse_remote_config(std::string_view text) {
  Cursor c(text);
  RemoteConfig out;
  json::read_document(
      c, "struct RemoteConfig", [&] { config_from_map(c, out); }, [&] { config_from_seq(c, out); });
  // The callbacks' results are discarded; success or failure is read from the cursor afterwards.
  if (c.failed()) return fail(c.render(*c.error(), false));
  return out;
}

RemoteConfig load_config() {
  const std::filesystem::path path = remote_config_path();
  struct stat st {};
  // Any stat failure, not only a missing file, gives the defaults without a log line.
  if (stat(path.c_str(), &st) != 0) return RemoteConfig{};
  Result<std::string> text = read_whole(path);
  if (!text) {
    ZLOG_WARN(Remote, "Failed to read remote config: {}", text.error());
    return RemoteConfig{};
  }
  // The file holds the shared token: users may rely on a looser mode, so it is still used, but said.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ZLOG_WARN(Remote, "Remote config {} is readable by other users (mode {:04o}); it holds the remote token: chmod 600 it",
              debug_quoted(path.string()), st.st_mode & 07777);
  }
  if (!valid_utf8(*text)) {
    wipe(*text);
    ZLOG_WARN(Remote, "Failed to read remote config: stream did not contain valid UTF-8");
    return RemoteConfig{};
  }
  Result<RemoteConfig> config = parse_remote_config(*text);
  // The raw text is wiped once parsing ends, whether parsing succeeded or not.
  wipe(*text);
  if (!config) {
    ZLOG_WARN(Remote, "Failed to parse remote config: {}", config.error());
    return RemoteConfig{};
  }
  return std::move(config).value();
}

}  // namespace zelk
