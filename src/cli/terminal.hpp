// The person at the keyboard: the controlling terminal (/dev/tty, whatever standard input and output are), read
// with or without echo, and the colour decision for an output stream. Used by the `zelk` subcommands on the
// main thread only; a no-echo prompt restores the terminal even when the process is interrupted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace zelk::cli {

class Terminal {
 public:
  // The controlling terminal, or nothing when the process has none (a pipe, cron, a coding assistant).
  static std::optional<Terminal> open();
  ~Terminal();
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;

  void write(std::string_view text) const;
  // Shows `prompt` and reads one line (without its line feed). With echo off the typed text is not shown and a
  // line feed is written after it. Fails on end of input.
  Result<std::string> ask(std::string_view prompt, bool echo) const;
  bool colour() const { return colour_; }

 private:
  explicit Terminal(int fd);
  int fd_ = -1;
  bool colour_ = false;
};

// Colours on `fd` only when it is a terminal, NO_COLOR is unset or empty, and TERM is not "dumb".
bool use_colour(int fd);

// Wraps `text` in an ANSI colour (31 red, 32 green, 33 yellow, 1 bold) when `on`.
std::string paint(bool on, const char* code, std::string_view text);

}  // namespace zelk::cli
