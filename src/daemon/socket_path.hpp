// Where the local socket lives and whether start-up may take that path: a socket that answers belongs to a
// running daemon, and at the shared /tmp fallback a file of another user is never used or removed. Called once
// by start-up on the main thread, before the bind.
#pragma once

#include <string>

#include "support/result.hpp"

namespace zelk {

// $XDG_RUNTIME_DIR/zelk.sock when the variable is set and valid UTF-8 (empty value: "zelk.sock" in the current
// directory), otherwise fallback_socket_path().
std::string get_socket_path();
// /tmp/zelk-{uid}.sock, in a directory every user can write to.
std::string fallback_socket_path();

// Makes `path` free for the bind: nothing there, or a stale file removed. Fails, touching nothing, when a daemon
// answers on it, or when `shared_directory` is set and the file there belongs to another user. The message is
// what start-up prints after "Error: ".
Result<void> claim_socket_path(const std::string& path, bool shared_directory);

}  // namespace zelk
