// Start-up, the local socket, the main loop and shutdown. run_daemon() is the whole process: main() calls it
// on the main thread and returns its exit status.
#pragma once

#include "daemon/socket_path.hpp"

namespace zelk {

// 0 after SIGINT; 1 when the socket cannot be set up or another daemon serves it ("Error: ..." on standard
// error).
int run_daemon();

}  // namespace zelk
