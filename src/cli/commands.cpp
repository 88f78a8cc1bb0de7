/*
 * Implements each zelk subcommand as one or two exchanges with the daemon. A command builds a
 * Request, sends it through call, and passes the Answer to finish, which prints the raw response
 * line for --json, or else a refusal to stderr and a success through the command's own printer.
 * Usage errors are reported before any connection is made, and a daemon that cannot be reached or
 * answers unreadably gives the unreachable status. Buffers that hold tokens, keys, response lines
 * or revealed values are wiped once they have been used.
 */
#include "cli/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include "cli/connection.hpp"
#include "cli/dotenv.hpp"
#include "cli/exit_status.hpp"
#include "cli/terminal.hpp"
#include "cli/ttl.hpp"
#include "json/writer.hpp"
#include "protocol/protocol.hpp"
#include "support/crypto.hpp"
#include "support/secrets.hpp"

namespace zelk::cli {
namespace {

// This caps the bytes that exchange will accept for one response line: 1 << 30 is 1 GiB.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 30;  // a run's whole output can be large
// 32 random bytes give a 44-character base64 token.
constexpr std::size_t TOKEN_BYTES = 32;

// Writes the bytes unformatted with no added newline, so any characters in secret output pass
// through as they are.
void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// One exchange: the parsed response and the line it came from (printed as is for --json).
struct Answer {
  Response response;
  std::string line;
  // The response line can carry secret values, so it is wiped whenever an Answer is destroyed,
  // including when the returned optional goes out of scope.
  ~Answer() { wipe(line); }
};

// Sends `request`; on failure reports it and leaves the exit status in `status`.
std::optional<Answer> call(const Globals& g, const Request& request, int& status) {
  // An empty --socket means the default path.
  const std::string path = g.socket.empty() ? default_socket_path() : g.socket;
  auto opened = Connection::open(path);
  if (auto* e = std::get_if<ConnectError>(&opened)) {
    status = report_error(e->message, EXIT_UNREACHABLE);
    return std::nullopt;
  }
  auto& conn = std::get<Connection>(opened);
  std::string line = to_json(request);
  auto got = conn.exchange(line, MAX_ANSWER_BYTES);
  // The serialised request may hold secrets or the token. It is wiped right after sending, whether
  // or not the exchange succeeded.
  wipe(line);
  if (!got.ok()) {
    status = report_error(got.error(), EXIT_UNREACHABLE);
    return std::nullopt;
  }
  // The request's variant index tells parse_response which kind of request is being answered.
  auto response = parse_response(*got, request.index());
  if (!response.ok()) {
    // An answer that cannot be parsed is wiped before the error is reported.
    wipe(*got);
    status = report_error("the daemon's answer cannot be read (" + response.error() + ")", EXIT_UNREACHABLE);
    return std::nullopt;
  }
  // The raw line moves into the Answer, whose destructor wipes it later.
  return Answer{std::move(*response), std::move(*got)};
}

// A friendlier next step for the refusals a new user meets first; one line still.
std::string with_hint(const std::string& message) {
  // Only this exact message gets a hint; every other refusal passes through unchanged.
  if (message == "No active session") {
    return message + " (store secrets first: 'zelk store --env-file FILE' or 'zelk store NAME')";
  }
  return message;
}

// The common ending: --json prints the response line; otherwise a refusal goes to stderr and a success to
// `human`. Returns 0 or EXIT_REFUSED.
template <class Human>
int finish(const Globals& g, const Answer& a, Human human) {
  // With --json even a refusal goes to stdout as the daemon's own line, but the exit status still
  // reflects success.
  if (g.json) {
    write_out(a.line);
    write_out("\n");
    return a.response.success ? EXIT_OK : EXIT_REFUSED;
  }
  if (!a.response.success) return report_error(with_hint(a.response.message), EXIT_REFUSED);
  human(a.response.data);
  return EXIT_OK;
}

template <class T>
const T& data_as(const std::optional<ResponseData>& d) {
  // Precondition: the response succeeded and its data holds T. On the wrong alternative std::get
  // throws std::bad_variant_access.
  return std::get<T>(*d);
}

std::string plural(std::uint64_t n, const char* what) {
  // For example, 1 gives "1 secret", while 0 and 3 give "0 secrets" and "3 secrets".
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string expiry_text(std::uint64_t ttl) {
  // A TTL of 0 means the session has no expiry.
  return ttl == 0 ? "it does not expire" : "it expires in " + format_duration(static_cast<std::int64_t>(ttl));
}

}  // namespace

// stdout is flushed first, so earlier output appears before the error line when both streams share
// a terminal or file. The status is returned unchanged, which lets callers write `return
// report_error(...)`; a status of 0 serves as a warning.
int report_error(const std::string& message, int status) {
  std::fflush(stdout);
  const std::string line = "zelk: " + paint(use_colour(STDERR_FILENO), "31", "error:") + " " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

int cmd_status(const Globals& g) {
  int status = EXIT_OK;
  auto a = call(g, request::Status{}, status);
  if (!a) return status;
  return finish(g, *a, [](const auto& d) {
    const auto& s = data_as<StatusData>(d);
    const bool colour = use_colour(STDOUT_FILENO);
    if (!s.active) {
      write_out("No active session\n");
    } else if (s.remaining < 0) {
      write_out(paint(colour, "32", "Session active") + ", no expiry\n");
    } else {
      write_out(paint(colour, "32", "Session active") + ", " + format_duration(s.remaining) + " remaining\n");
    }
  });
}

int cmd_list(const Globals& g) {
  int status = EXIT_OK;
  auto a = call(g, request::List{}, status);
  if (!a) return status;
  return finish(g, *a, [](const auto& d) {
    // Names are printed in the order the daemon sends them.
    for (const auto& name : data_as<NamesData>(d).names) write_out(name + "\n");
  });
}

int cmd_clear(const Globals& g) {
  int status = EXIT_OK;
  auto a = call(g, request::Clear{}, status);
  if (!a) return status;
  return finish(g, *a, [](const auto&) { write_out("Session cleared\n"); });
}

int cmd_extend(const Globals& g, const std::optional<std::string>& ttl_text) {
  request::Extend req;
  // Without a TTL the request's ttl stays unset and the daemon picks the duration.
  if (ttl_text) {
    auto ttl = parse_ttl(*ttl_text);
    if (!ttl.ok()) return report_error(ttl.error(), EXIT_USAGE);
    req.ttl = *ttl;
  }
  int status = EXIT_OK;
  auto a = call(g, req, status);
  if (!a) return status;
  return finish(g, *a, [](const auto& d) {
    const auto remaining = data_as<RemainingData>(d).remaining;
    write_out(remaining < 0 ? std::string("Session extended; it does not expire\n")
                            : "Session extended; " + format_duration(remaining) + " remaining\n");
  });
}

int cmd_store(const Globals& g, const SecretSource& source, const std::string& ttl_text) {
  // The TTL is checked before any secrets are collected, so a bad duration fails before anything
  // is prompted for or read.
  auto ttl = parse_ttl(ttl_text);
  if (!ttl.ok()) return report_error(ttl.error(), EXIT_USAGE);
  auto secrets = collect_secrets(source);
  if (!secrets.ok()) return report_error(secrets.error(), EXIT_USAGE);
  if (secrets->empty()) {
    // A store replaces the session: an empty file or input (a script reading /dev/null) must not wipe it.
    return report_error("no secrets given, nothing stored (the session is unchanged; 'zelk clear' ends it)",
                        EXIT_USAGE);
  }
  // The count is taken before the secrets are moved into the request.
  const std::size_t count = secrets->size();
  // A fresh session token, drawn here from the system's generator; it never leaves this request.
  std::string raw = crypto::random_bytes(TOKEN_BYTES);
  request::Store req{crypto::base64_encode(raw), std::move(*secrets), *ttl};
  wipe(raw);
  int status = EXIT_OK;
  auto a = call(g, req, status);
  // The token is wiped after the call, whatever its outcome.
  wipe(req.token);
  if (!a) return status;
  return finish(g, *a, [&](const auto&) {
    write_out("Stored " + plural(count, "secret") + "; " + expiry_text(*ttl) + "\n");
  });
}

int cmd_add(const Globals& g, const SecretSource& source) {
  auto secrets = collect_secrets(source);
  if (!secrets.ok()) return report_error(secrets.error(), EXIT_USAGE);
  int status = EXIT_OK;
  // Unlike store, an empty set of secrets is still sent.
  auto a = call(g, request::AddSecrets{std::move(*secrets)}, status);
  if (!a) return status;
  return finish(g, *a, [](const auto& d) {
    write_out("Added " + plural(data_as<CountData>(d).count, "secret") + "\n");
  });
}

// A single argument is passed on as a shell script, exactly as written. With several arguments,
// each is single-quoted and each ' becomes '\'', so the shell sees the exact words: [echo, it's]
// becomes 'echo' 'it'\''s'.
std::string command_text(const std::vector<std::string>& args) {
  if (args.size() == 1) return args[0];
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('\'');
    for (char c : arg) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

int cmd_run(const Globals& g, const std::vector<std::string>& command, const std::vector<std::string>& scope,
            bool scoped, const std::optional<std::string>& directory) {
  request::Run req;
  req.command = command_text(command);
  if (scoped) req.scope = scope;
  // The daemon's own directory means nothing to the caller: the command runs where zelk was started, or in -C
  // DIR taken relative to that.
  std::error_code ec;
  // If the current directory is known, -C DIR is joined to it, and an absolute DIR replaces it. If
  // it is unknown, -C DIR is sent as given, and with no -C no working_dir is sent at all. For
  // example, from /home/u, "-C ../x" becomes /home/x after lexically_normal.
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (directory) dir = ec ? std::filesystem::path(*directory) : dir / *directory;
  if (directory || !ec) req.working_dir = dir.lexically_normal().string();
  int status = EXIT_OK;
  auto a = call(g, req, status);
  if (!a) return status;
  // A refusal is printed through finish with a printer that does nothing.
  if (!a->response.success) return finish(g, *a, [](const auto&) {});
  // This reference points into the Answer, which lives until the function returns.
  const auto& r = data_as<RunData>(a->response.data);
  // The result of finish is not needed, since success was checked above. With --json the response
  // line is printed instead of the output.
  finish(g, *a, [&](const auto&) { write_out(r.output); });
  std::fflush(stdout);
  // Statuses from 0 to 255 are returned as the command gave them. Any other value gives
  // EXIT_RUN_SIGNALLED, which the help text gives as 255.
  if (r.exit_code >= 0 && r.exit_code <= 255) return r.exit_code;
  return EXIT_RUN_SIGNALLED;
}

int cmd_reveal(const Globals& g, const std::optional<std::string>& name) {
  // The code must be read by a person and typed back by a person: a program without a terminal (a coding
  // assistant running commands) gets no challenge at all.
  auto tty = Terminal::open();
  // Without a terminal the command is refused before any request is sent, so no challenge is ever
  // issued.
  if (!tty) {
    return report_error("reveal needs a terminal: a person must read the confirmation code and type it back",
                        EXIT_REFUSED);
  }
  int status = EXIT_OK;
  // The first request only obtains a challenge and code; the matching confirm request below
  // carries the typed code back.
  Request first = name ? Request(request::Reveal{*name}) : Request(request::RevealAll{});
  auto issued = call(g, first, status);
  if (!issued) return status;
  if (!issued->response.success) return finish(g, *issued, [](const auto&) {});
  const auto challenge = data_as<ChallengeData>(issued->response.data);
  const bool colour = tty->colour();
  // The prompt and code go through the terminal handle rather than stdout.
  tty->write(paint(colour, "1", challenge.prompt) + "\nConfirmation code: " + paint(colour, "33", challenge.code) +
             "\n");
  auto typed = tty->ask("Type the code to confirm (empty to cancel): ", true);
  // A failed read, or input made only of blanks, cancels the reveal, and no confirm request is
  // sent.
  if (!typed.ok() || typed->find_first_not_of(" \t") == std::string::npos) {
    return report_error("reveal cancelled", EXIT_REFUSED);
  }
  std::string code = *typed;
  // Spaces and tabs are removed anywhere in the input, so "12 34" is sent as "1234".
  code.erase(std::remove_if(code.begin(), code.end(), [](char c) { return c == ' ' || c == '\t'; }), code.end());
  Request second = name ? Request(request::RevealConfirm{challenge.challenge, code})
                        : Request(request::RevealAllConfirm{challenge.challenge, code});
  auto confirmed = call(g, second, status);
  if (!confirmed) return status;
  return finish(g, *confirmed, [&](const auto& d) {
    if (name) {
      std::string line = data_as<ValueData>(d).value + "\n";
      write_out(line);
      wipe(line);
      return;
    }
    const auto& secrets = data_as<SecretsData>(d).secrets;
    std::vector<std::string> names;
    for (const auto& [n, v] : secrets) names.push_back(n);
    // Sorting the names keeps the dotenv output in a stable order whatever order the map holds.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (!is_dotenv_key(n)) {
        // A name that cannot be written as a dotenv key is skipped with a status-0 warning, and
        // the other names are still printed.
        report_error("'" + n + "' cannot be written as a dotenv name; 'zelk reveal --all --json' shows it", 0);
        continue;
      }
      std::string line = dotenv_line(n, secrets.at(n));
      write_out(line);
      wipe(line);
    }
  });
}

int cmd_unlock(const Globals& g, const std::optional<std::string>& ttl_text) {
  request::Unlock req;
  if (ttl_text) {
    auto ttl = parse_ttl(*ttl_text);
    if (!ttl.ok()) return report_error(ttl.error(), EXIT_USAGE);
    req.ttl = *ttl;
  }
  int status = EXIT_OK;
  auto a = call(g, req, status);
  if (!a) return status;
  // The count is the daemon's reply, shown as "Unlocked: N secrets".
  return finish(g, *a, [](const auto& d) {
    write_out("Unlocked: " + plural(data_as<CountData>(d).count, "secret") + "\n");
  });
}

int cmd_hello(const Globals& g) {
  int status = EXIT_OK;
  auto a = call(g, request::CheckHello{}, status);
  if (!a) return status;
  return finish(g, *a, [](const auto& d) {
    write_out(data_as<HelloData>(d).available ? "Windows Hello is available\n" : "Windows Hello is not available\n");
  });
}

int cmd_backup_key(const Globals& g, const std::optional<std::string>& out_file) {
  int fd = -1;
  if (out_file) {
    // Created before asking, so an existing file (an earlier backup) is never overwritten and no key is handed
    // out for nothing; O_NOFOLLOW so a planted link cannot redirect it; 0600 whatever the umask.
    fd = ::open(out_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return report_error("cannot create " + *out_file + ": " + std::strerror(errno), EXIT_USAGE);
    fchmod(fd, 0600);
  }
  int status = EXIT_OK;
  auto a = call(g, request::BackupKey{}, status);
  // On failure the empty file that was just created is closed and removed, so no empty backup is
  // left behind. A refusal is printed through finish, and an unreachable daemon keeps its status.
  if (!a || !a->response.success) {
    if (fd >= 0) {
      ::close(fd);
      unlink(out_file->c_str());
    }
    return a ? finish(g, *a, [](const auto&) {}) : status;
  }
  std::string key = data_as<KeyData>(a->response.data).key + "\n";
  // Without --out the key goes to stdout, or as the response line when --json is set.
  if (!out_file) {
    const int result = finish(g, *a, [&](const auto&) { write_out(key); });
    wipe(key);
    return result;
  }
  std::string_view rest = key;
  bool written = true;
  // The loop handles partial writes and retries after EINTR. A zero-byte write counts as a
  // failure.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // errno may still be 0 after a zero-byte write, so EIO stands in for it.
  int err = written ? 0 : (errno ? errno : EIO);
  wipe(key);
  // fsync runs only after a complete write, and a close error is kept only if nothing failed
  // before it. Any error removes the file, so no partial key is left behind.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(out_file->c_str());
    return report_error("cannot write " + *out_file + ": " + std::strerror(err), EXIT_USAGE);
  }
  if (g.json) {
    // The daemon's line holds the key, so with --json a line naming the file is built instead, and
    // write_string quotes the path as a JSON string.
    std::string line = "{\"success\":true,\"data\":{\"file\":";
    json::write_string(line, *out_file);
    write_out(line + "}}\n");
  } else {
    write_out("Master key written to " + *out_file + " (mode 0600); keep it somewhere safe\n");
  }
  return EXIT_OK;
}

int cmd_migrate(const Globals& g) {
  // A key that cannot be read is a usage error, and no request is sent.
  auto key = read_key("Old master key (not shown): ");
  if (!key.ok()) return report_error(key.error(), EXIT_USAGE);
  request::Migrate req{std::move(*key)};
  int status = EXIT_OK;
  auto a = call(g, req, status);
  // The old key is wiped after the call, whatever its outcome.
  wipe(req.old_key);
  if (!a) return status;
  return finish(g, *a, [](const auto& d) {
    write_out("Migrated " + plural(data_as<CountData>(d).count, "secret") + " to the current key\n");
  });
}

}  // namespace zelk::cli
