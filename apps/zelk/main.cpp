// zelk: the command-line client of zelk-daemon.
#include "cli/app.hpp"

int main(int argc, char** argv) { return zelk::cli::run_zelk(argc, argv); }
