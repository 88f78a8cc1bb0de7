/*
 * Builds the zelk command line with CLI11: the global --json and --socket options and one
 * subcommand per daemon action, each bound so that parsing only records which handler to run. The
 * handler runs once, after the whole parse has succeeded, and its result is the exit status. The
 * words after run's own "--" are taken out of the argument list before CLI11 sees them and
 * appended to run's command afterwards. Help and version requests and parse errors become exit
 * statuses here, and every handler lives in commands.cpp.
 */
#include "cli/app.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>

#include "cli/commands.hpp"
#include "cli/exit_status.hpp"

#ifndef ZELK_VERSION
// Without a version from the build, --version prints "zelk unknown".
#define ZELK_VERSION "unknown"
#endif

namespace zelk::cli {
namespace {

constexpr const char* DESCRIPTION =
    "zelk keeps your secrets in memory, in a per-user daemon, and runs commands with them without showing "
    "them:\n  zelk store --env-file .env && zelk run -- 'curl -H \"Authorization: Bearer $env[API_KEY]\" URL'";

constexpr const char* FOOTER =
    "Secret values and keys are never taken as arguments: they come from --env-file, standard input or a "
    "prompt that does not echo.\n"
    "Durations: 90, 90s, 30m, 2h, 1d, 1h30m; 0 means no expiry.\n"
    "Exit status: 0 success; 1 the daemon refused the request (or a reveal was not confirmed); 2 usage error "
    "or unreadable input; 3 the daemon is not running, cannot be reached or is not yours. 'zelk run' exits with "
    "the command's own status once it has run (255 when a signal ended it).\n"
    "Environment: XDG_RUNTIME_DIR (the socket is $XDG_RUNTIME_DIR/zelk.sock, else /tmp/zelk-UID.sock), "
    "NO_COLOR.\n"
    "'zelk help COMMAND' shows the options of one command.";

// CLI11 hands the words after `run ... --` back to the parent, which then refuses them; so the "--" that ends
// run's own options is found here and the words after it kept aside. Only a "--" reached while reading run's
// options counts: in `zelk run grep -- -x` it belongs to grep.
std::vector<std::string> split_run_command(std::vector<std::string>& args) {
  // Index 0 is the program name. This loop skips the leading global options to reach the
  // subcommand's name, and a leading "--" stops it.
  std::size_t i = 1;
  while (i < args.size() && args[i].rfind("-", 0) == 0 && args[i] != "--") {
    if (args[i] == "--socket") ++i;  // the only global option with a separate value
    ++i;
  }
  // For any other subcommand nothing is split off, and CLI11 sees every word.
  if (i >= args.size() || args[i] != "run") return {};
  for (++i; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      // The tail leaves out the "--" itself, and the resize drops "--" and everything after it.
      // For example, [zelk, --socket, /s, run, -C, d, --, ls, -l] leaves [zelk, --socket, /s, run,
      // -C, d] with a tail of [ls, -l].
      std::vector<std::string> tail(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      args.resize(i);
      return tail;
    }
    // A later "--" is then one of the command's words, so nothing is split, and run's
    // prefix_command hands the rest over whole.
    if (w.rfind("-", 0) != 0) return {};  // the command starts here
    // These options take their value as the next word, so that value is stepped over even when it
    // begins with '-'. A "--scope=A" form is one word and needs no skip.
    if (w == "--scope" || w == "-C" || w == "--directory" || w == "--socket") ++i;
  }
  // When run's options end without a "--", the tail is empty and the command comes from CLI11's
  // remaining words.
  return {};
}

// Tells an option that was not given apart from one given with an empty value, because the bound
// string looks the same in both cases.
std::optional<std::string> optional_of(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

}  // namespace

int run_zelk(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // This must run before the parse, because it shortens `args`.
  const std::vector<std::string> run_tail = split_run_command(args);
  CLI::App app{DESCRIPTION, "zelk"};
  app.set_version_flag("--version", std::string("zelk ") + ZELK_VERSION);
  // Exactly one subcommand must be named; otherwise CLI11 raises a parse error.
  app.require_subcommand(1);
  app.fallthrough();  // --json and --socket may follow the subcommand's name

  // The parse fills these global settings, and every handler reads them.
  Globals g;
  app.add_flag("--json", g.json, "Print the daemon's response object (one JSON line) instead of text");
  app.add_option("--socket", g.socket, "Socket of the daemon (default: $XDG_RUNTIME_DIR/zelk.sock)")
      ->type_name("PATH");

  std::function<int()> action;
  // The callback fires during parsing and only stores `f`. So no handler runs if a later word
  // fails to parse, and `f` sees every option because the lambdas capture their variables by
  // reference.
  auto bind = [&](CLI::App* sub, std::function<int()> f) { sub->callback([&action, f] { action = f; }); };

  bind(app.add_subcommand("status", "Show whether a session is active and how long it has left"),
       [&] { return cmd_status(g); });
  bind(app.add_subcommand("list", "List the names of the stored secrets, one per line"), [&] { return cmd_list(g); });
  bind(app.add_subcommand("clear", "End the session: forget every secret now"), [&] { return cmd_clear(g); });

  std::string extend_ttl;
  auto* extend = app.add_subcommand("extend", "Restart the session's clock, optionally with a new duration");
  // TTL is an optional positional; optional_of turns its absence into nullopt, so no new duration
  // is sent.
  auto* extend_opt = extend->add_option("TTL", extend_ttl, "New duration (default: the session's own)");
  bind(extend, [&] { return cmd_extend(g, optional_of(extend_opt, extend_ttl)); });

  // store and add share their sources of values.
  SecretSource store_source, add_source;
  // Both store and add get --env-file and NAME positionals, and each excludes the other. The
  // option function sets env_file only when --env-file is actually given.
  auto add_sources = [](CLI::App* sub, SecretSource& source) {
    auto* file = sub->add_option_function<std::string>(
        "--env-file", [&source](const std::string& f) { source.env_file = f; },
        "Read NAME=value lines from FILE (dotenv: # comments, export, quotes); '-' is standard input");
    file->type_name("FILE");
    sub->add_option("NAME", source.names,
                    "Names whose values are prompted for without echo (or read from standard input, one line "
                    "each, when it is not a terminal)")
        ->excludes(file);
  };
  // This default is shown in the help through capture_default_str, and it is still parsed by
  // parse_ttl like a typed value.
  std::string store_ttl = "2h";
  auto* store = app.add_subcommand("store", "Start a new session with these secrets (replaces the current one)");
  add_sources(store, store_source);
  store->add_option("--ttl", store_ttl, "How long the session lasts (at most 1d; 0 = no expiry)")
      ->capture_default_str()
      ->type_name("TTL");
  store->footer("With neither NAME nor --env-file, a dotenv text is read from standard input.");
  bind(store, [&] { return cmd_store(g, store_source, store_ttl); });
  auto* add = app.add_subcommand("add", "Add secrets to the active session (a name present takes the new value)");
  add_sources(add, add_source);
  bind(add, [&] { return cmd_add(g, add_source); });

  // These are filled by the parse and by run's callback, and read only inside that callback.
  std::vector<std::string> run_command, run_scope;
  std::string run_dir;
  auto* run = app.add_subcommand(
      "run", "Run a shell command with $env[NAME] replaced by secrets; print its output with the values redacted");
  // With the delimiter, "--scope A,B" yields two names, and repeated --scope options add to the
  // same list.
  auto* scope_opt = run->add_option("--scope", run_scope, "Only these secrets may be used (comma-separated)")
                        ->delimiter(',')
                        ->allow_extra_args(false)  // one word per --scope: the command follows it
                        ->type_name("NAME,...");
  auto* dir_opt = run->add_option("-C,--directory", run_dir, "Run in DIR (default: the current directory)")
                      ->type_name("DIR");
  // Everything from the first word that is not one of run's options on is the command, options included.
  run->prefix_command();
  run->allow_extras();
  run->fallthrough(false);  // so that the command's words stay here; the global options are repeated instead
  // Because run does not fall through, a --json or --socket after run's name would never reach the
  // parent, so run declares both again, bound to the same fields of `g`.
  run->add_flag("--json", g.json, "Print the daemon's response object instead of the output");
  run->add_option("--socket", g.socket, "Socket of the daemon")->type_name("PATH");
  run->footer(
      "Usage: zelk run [--scope NAME,...] [-C DIR] [--] COMMAND [ARG...]\n"
      "COMMAND: one argument is a shell script as written ('echo $env[A] | wc -c'); several are a program and its "
      "arguments, passed on exactly. zelk exits with the command's status (255 when a signal ended it).");
  bind(run, [&]() -> int {
    // remaining() holds the words CLI11 left unparsed, which is the command when no "--" was split
    // off. The split tail then follows them.
    run_command = run->remaining();
    run_command.insert(run_command.end(), run_tail.begin(), run_tail.end());
    if (run_command.empty()) return report_error("run: no COMMAND given", EXIT_USAGE);
    // The option's count, not the list's emptiness, tells cmd_run whether a scope was requested at
    // all.
    return cmd_run(g, run_command, run_scope, scope_opt->count() > 0, optional_of(dir_opt, run_dir));
  });

  std::string reveal_name;
  bool reveal_all = false;
  auto* reveal = app.add_subcommand(
      "reveal", "Print a secret's value after you confirm a code on the terminal (needs a terminal)");
  auto* all_flag = reveal->add_flag("--all", reveal_all, "Reveal every secret, printed as dotenv lines");
  auto* name_opt = reveal->add_option("NAME", reveal_name, "The secret to reveal");
  // CLI11 only refuses NAME together with --all; giving neither is caught in the callback below.
  name_opt->excludes(all_flag);
  bind(reveal, [&]() -> int {
    if (!reveal_all && name_opt->count() == 0) return report_error("reveal: give a NAME or --all", EXIT_USAGE);
    return cmd_reveal(g, optional_of(name_opt, reveal_name));
  });

  std::string unlock_ttl;
  auto* unlock = app.add_subcommand("unlock", "Unlock the secrets of the Windows desktop application (WSL)");
  // Without --ttl, optional_of gives nullopt and the request carries no duration of its own.
  auto* unlock_opt = unlock->add_option("--ttl", unlock_ttl, "How long the session lasts (default 2h)")
                         ->type_name("TTL");
  bind(unlock, [&] { return cmd_unlock(g, optional_of(unlock_opt, unlock_ttl)); });
  bind(app.add_subcommand("hello", "Tell whether Windows Hello can be used (WSL)"), [&] { return cmd_hello(g); });

  std::string backup_out;
  auto* backup = app.add_subcommand("backup-key", "Print the unlocked session's master key, or save it to a file");
  // This is only the path; cmd_backup_key creates the file before the key is requested.
  auto* out_opt = backup->add_option("--out", backup_out, "Write the key to FILE, created with mode 0600 (never "
                                                          "overwritten)")
                      ->type_name("FILE");
  bind(backup, [&] { return cmd_backup_key(g, optional_of(out_opt, backup_out)); });
  auto* migrate = app.add_subcommand(
      "migrate", "Re-encrypt the desktop application's secrets from an old master key to the current one");
  migrate->footer("The old key is prompted for without echo, or read from standard input.");
  bind(migrate, [&] { return cmd_migrate(g); });

  std::string help_topic;
  auto* help = app.add_subcommand("help", "Show help for zelk or for one COMMAND");
  help->add_option("COMMAND", help_topic);
  // Without a topic this prints the top-level help; otherwise it prints the matching subcommand's
  // own help.
  bind(help, [&]() -> int {
    if (help_topic.empty()) {
      std::cout << app.help();
      return EXIT_OK;
    }
    // An empty filter returns every subcommand. The help subcommand is skipped, so "zelk help
    // help" reports no such command.
    for (auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic && sub != help) {
        std::cout << sub->help();
        return EXIT_OK;
      }
    }
    return report_error("no command named '" + help_topic + "'; 'zelk --help' lists them", EXIT_USAGE);
  });

  app.footer(FOOTER);  // set last: subcommands made after it would show it under their own help
  try {
    // Ending at rend() - 1 leaves out args[0], the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);  // CLI11 takes them last first
    app.parse(reversed);
  } catch (const CLI::Success& e) {
    // app.exit prints the help or version text and returns CLI11's success status.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // Every parse error becomes one error line and the usage exit status, and no handler runs.
    return report_error(std::string(e.what()) + " ('zelk --help' shows the usage)", EXIT_USAGE);
  }
  // The action is empty only when no subcommand callback ran.
  const int status = action ? action() : EXIT_USAGE;
  // Output written with fwrite is flushed before the status is handed back.
  std::fflush(stdout);
  return status;
}

}  // namespace zelk::cli
