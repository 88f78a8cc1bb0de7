// zelk-daemon: the per-user secrets daemon. Takes no arguments; see daemon.hpp.
#include "daemon/daemon.hpp"

int main() { return zelk::run_daemon(); }
