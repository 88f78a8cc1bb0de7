// `zelk`, the command-line client of the daemon: argument parsing (CLI11), help, version and the exit statuses.
// Called by apps/zelk/main.cpp; single-threaded.
#pragma once

namespace zelk::cli {

// Parses the arguments, runs the subcommand and returns the process's exit status.
int run_zelk(int argc, char** argv);

}  // namespace zelk::cli
