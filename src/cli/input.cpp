/*
 * Collects secret values, and one-line keys, from a dotenv file, standard input or a no-echo
 * prompt on the terminal. collect_secrets picks the source from SecretSource and from whether
 * standard input is a terminal. It hands dotenv text to parse_dotenv or splits standard input into
 * lines, then checks that every value is UTF-8 before returning the map. read_all is the shared
 * reader for descriptors, and strings holding secret text are passed to wipe once their contents
 * have moved on. Error messages quote names, paths and counts, never a value.
 */
#include "cli/input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/dotenv.hpp"
#include "cli/terminal.hpp"
#include "support/utf8.hpp"

namespace zelk::cli {
namespace {

// Reads until read returns 0, retrying on EINTR; errno is saved before wipe so the message names
// the read's own error.
Result<std::string> read_all(int fd, const std::string& what) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      wipe(out);
      return fail("cannot read " + what + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  explicit_bzero(buffer, sizeof(buffer));
  return out;
}

// Drops one LF and then one CR: "x\r\n" gives "x", while "x\n\n" gives "x\n".
void drop_line_end(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

Result<void> check_name(const std::string& name) {
  if (name.empty()) return fail("a secret name must not be empty");
  // Only the part before '=' goes into the message: "TOKEN=abc" gives "'TOKEN=...': give names
  // only ...", so the value stays off stderr.
  if (name.find('=') != std::string::npos) {
    // Most likely NAME=value typed on the command line: values must not go there (ps, shell history).
    std::string message = "'";
    message.append(name, 0, name.find('='));
    message += "=...': give names only; values come from --env-file, standard input or the prompt, never from the "
               "command line";
    return fail(std::move(message));
  }
  if (!valid_utf8(name)) return fail("a secret name must be valid UTF-8");
  return {};
}

Result<SecretMap> from_dotenv(const std::string& text, const std::string& where) {
  auto entries = parse_dotenv(text);
  if (!entries.ok()) return fail(where + ": " + entries.error());
  SecretMap out;
  for (auto& [name, value] : *entries) {
    // The value is moved into the map and the moved-from string is wiped.
    out[name] = std::move(value);
    wipe(value);
  }
  return out;
}

Result<SecretMap> prompted(const std::vector<std::string>& names) {
  auto tty = Terminal::open();
  // The prompt goes to the controlling terminal, so it needs /dev/tty even when standard input is
  // a terminal.
  if (!tty) return fail("no terminal to prompt on; give the values on standard input or with --env-file");
  SecretMap out;
  for (const auto& name : names) {
    auto value = tty->ask("Value for " + name + " (not shown): ", false);
    if (!value.ok()) return fail(value.error());
    out[name] = std::move(*value);
  }
  return out;
}

Result<SecretMap> from_stdin_lines(const std::vector<std::string>& names) {
  auto text = read_all(STDIN_FILENO, "standard input");
  if (!text.ok()) return fail(text.error());
  SecretMap out;
  // One name takes the whole input, inner line feeds included, less one final line end: "a\nb\n"
  // gives "a\nb".
  if (names.size() == 1) {
    drop_line_end(*text);
    out[names[0]] = std::move(*text);
  } else {
    std::size_t pos = 0;
    for (const auto& name : names) {
      // Running past the end means too few lines: names A and B with "x\n" leave pos at 2, the
      // size, when B comes.
      if (pos >= text->size()) {
        wipe(*text);
        return fail("standard input has fewer lines than names (" + std::to_string(names.size()) + " expected)");
      }
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string value = text->substr(pos, end - pos);
      drop_line_end(value);
      out[name] = std::move(value);
      // With no final line feed, end is the size and pos goes one past it: "x\ny" ends with pos 4
      // against size 3, which the check below accepts.
      pos = end + 1;
    }
    // Leftover text means too many lines: "x\ny\nz" fails for two names, and so does "x\ny\n\n",
    // whose extra line is empty.
    if (pos < text->size()) {
      wipe(*text);
      return fail("standard input has more lines than names (" + std::to_string(names.size()) + " expected)");
    }
  }
  wipe(*text);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  if (path == "-") return read_all(STDIN_FILENO, "standard input");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  // The descriptor is closed whether the read failed or not.
  auto out = read_all(fd, path);
  ::close(fd);
  return out;
}

Result<SecretMap> collect_secrets(const SecretSource& source) {
  Result<SecretMap> out = SecretMap{};
  if (source.env_file) {
    auto text = read_file(*source.env_file);
    if (!text.ok()) return fail(text.error());
    // Errors name "standard input" instead of "-".
    out = from_dotenv(*text, *source.env_file == "-" ? "standard input" : *source.env_file);
    wipe(*text);
  } else if (!source.names.empty()) {
    for (std::size_t i = 0; i < source.names.size(); ++i) {
      if (auto ok = check_name(source.names[i]); !ok.ok()) return fail(ok.error());
      // Bad or repeated names are caught before any prompt is shown or any input is read.
      for (std::size_t j = 0; j < i; ++j) {
        if (source.names[j] == source.names[i]) return fail("the name " + source.names[i] + " is given twice");
      }
    }
    out = isatty(STDIN_FILENO) ? prompted(source.names) : from_stdin_lines(source.names);
  } else {
    // With neither names nor a file, a dotenv text is expected on standard input, and a terminal
    // is refused rather than waited on.
    if (isatty(STDIN_FILENO)) {
      return fail("nothing to send: give NAMEs to be prompted for, --env-file FILE, or a dotenv text on "
                  "standard input");
    }
    auto text = read_all(STDIN_FILENO, "standard input");
    if (!text.ok()) return fail(text.error());
    out = from_dotenv(*text, "standard input");
    wipe(*text);
  }
  if (!out.ok()) return out;
  // The prompted and line-by-line values are checked only here; the dotenv parser has already
  // checked its own.
  for (const auto& [name, value] : *out) {
    if (!valid_utf8(value)) return fail("the value of " + name + " is not valid UTF-8 text");
  }
  return out;
}

Result<std::string> read_key(const std::string& prompt) {
  std::string key;
  if (isatty(STDIN_FILENO)) {
    auto tty = Terminal::open();
    if (!tty) return fail("no terminal to prompt on; give the key on standard input");
    auto typed = tty->ask(prompt, false);
    if (!typed.ok()) return fail(typed.error());
    key = std::move(*typed);
  } else {
    auto text = read_all(STDIN_FILENO, "standard input");
    if (!text.ok()) return fail(text.error());
    // Only the first line is used; the rest of standard input is ignored.
    key = text->substr(0, text->find('\n'));
    wipe(*text);
  }
  // Spaces, tabs and CR are trimmed at both ends: "  abc\r" gives "abc", and an all-blank key
  // leaves npos, so the result is empty and rejected.
  const auto first = key.find_first_not_of(" \t\r");
  const auto last = key.find_last_not_of(" \t\r");
  std::string trimmed = first == std::string::npos ? std::string() : key.substr(first, last - first + 1);
  wipe(key);
  if (trimmed.empty()) return fail("no key given");
  return trimmed;
}

}  // namespace zelk::cli
