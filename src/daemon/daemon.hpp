// Start-up, the local socket, the main loop and shutdown. run_daemon() is the whole process: main() calls it
// on the main thread and returns its exit status.
#pragma once

#include <string>

namespace zelk {

// $XDG_RUNTIME_DIR/zelk.sock when the variable is set and valid UTF-8 (empty value: "zelk.sock" in the current
// directory), otherwise /tmp/zelk-{uid}.sock.
std::string get_socket_path();

// 0 after SIGINT; 1 when the socket cannot be set up ("Error: ..." on standard error).
int run_daemon();

}  // namespace zelk
