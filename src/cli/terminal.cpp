#include "cli/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "support/secrets.hpp"

namespace zelk::cli {
namespace {

// The terminal state to put back if a signal ends the process during a no-echo prompt (only one prompt is
// ever open at a time; the client is single-threaded).
int g_restore_fd = -1;
termios g_restore_state{};

void restore_and_reraise(int sig) {
  if (g_restore_fd >= 0) tcsetattr(g_restore_fd, TCSAFLUSH, &g_restore_state);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int RESTORE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo off for its lifetime; the previous state comes back on every path, a fatal signal included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_restore_state = saved_;
    g_restore_fd = fd_;
    for (std::size_t i = 0; i < std::size(RESTORE_SIGNALS); ++i) {
      old_[i] = std::signal(RESTORE_SIGNALS[i], restore_and_reraise);
    }
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (g_restore_fd < 0) return;
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    g_restore_fd = -1;
    for (std::size_t i = 0; i < std::size(RESTORE_SIGNALS); ++i) std::signal(RESTORE_SIGNALS[i], old_[i]);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  void (*old_[std::size(RESTORE_SIGNALS)])(int) = {};
};

}  // namespace

Terminal::Terminal(int fd) : fd_(fd), colour_(use_colour(fd)) {}

std::optional<Terminal> Terminal::open() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (!isatty(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  return Terminal(fd);
}

Terminal::Terminal(Terminal&& other) noexcept : fd_(other.fd_), colour_(other.colour_) { other.fd_ = -1; }

Terminal::~Terminal() {
  if (fd_ >= 0) ::close(fd_);
}

void Terminal::write(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<std::string> Terminal::ask(std::string_view prompt, bool echo) const {
  // Echo goes off before the prompt shows, so nothing typed in answer to it is ever echoed.
  std::optional<EchoOff> quiet;
  if (!echo) quiet.emplace(fd_);
  write(prompt);
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(line);
      return fail(std::string("cannot read from the terminal: ") + std::strerror(errno));
    }
    if (n == 0) {
      wipe(line);
      if (!echo) write("\n");
      return fail("no input (end of file at the prompt)");
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool use_colour(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return isatty(fd) == 1;
}

std::string paint(bool on, const char* code, std::string_view text) {
  if (!on) return std::string(text);
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace zelk::cli
