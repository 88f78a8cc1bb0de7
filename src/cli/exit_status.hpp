// The exit statuses of `zelk`, as documented in its help and the README. `zelk run` exits with the command's own
// status instead, once the daemon has run it. Pure constants.
#pragma once

namespace zelk::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REFUSED = 1;      // the daemon answered with an error, or a reveal was not confirmed
inline constexpr int EXIT_USAGE = 2;        // bad arguments or unreadable input (file, dotenv syntax, TTL)
inline constexpr int EXIT_UNREACHABLE = 3;  // no daemon, a socket that is not ours, or no proper answer
inline constexpr int EXIT_RUN_SIGNALLED = 255;  // `zelk run`: the command was ended by a signal (daemon's -1)

}  // namespace zelk::cli
