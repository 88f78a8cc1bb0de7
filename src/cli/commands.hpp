// The `zelk` subcommands: each builds one request (two for reveal), sends it over a checked connection and
// prints the human form or, with --json, the daemon's response object. Each returns the exit status
// (exit_status.hpp). Called by app.cpp once the arguments are parsed; main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/input.hpp"

namespace zelk::cli {

struct Globals {
  bool json = false;
  std::string socket;  // empty: default_socket_path()
};

int cmd_status(const Globals& g);
int cmd_list(const Globals& g);
int cmd_clear(const Globals& g);
int cmd_extend(const Globals& g, const std::optional<std::string>& ttl);
int cmd_store(const Globals& g, const SecretSource& source, const std::string& ttl);
int cmd_add(const Globals& g, const SecretSource& source);
int cmd_run(const Globals& g, const std::vector<std::string>& command, const std::vector<std::string>& scope,
            bool scoped, const std::optional<std::string>& directory);
int cmd_reveal(const Globals& g, const std::optional<std::string>& name);  // nothing: reveal all
int cmd_unlock(const Globals& g, const std::optional<std::string>& ttl);
int cmd_hello(const Globals& g);
int cmd_backup_key(const Globals& g, const std::optional<std::string>& out_file);
int cmd_migrate(const Globals& g);

// The text handed to `sh -c` for `zelk run -- ARGS...`: one argument is taken as a script as written; several
// are each quoted, so they reach the program exactly as the shell passed them to zelk.
std::string command_text(const std::vector<std::string>& args);

// "zelk: error: MESSAGE" on stderr (the label red on a colour terminal); returns `status`.
int report_error(const std::string& message, int status);

}  // namespace zelk::cli
