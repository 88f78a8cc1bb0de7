// The daemon's log on standard output: one spdlog logger per target ("zelk_daemon", "zelk_daemon::handlers",
// ...), UTC timestamps, colours unless NO_COLOR is non-empty, levels filtered by ZELK_LOG. init() runs once at
// start-up on the main thread; the loggers are thread-safe and usable (at INFO) before init().
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::logging {

enum class Target { Daemon, Handlers, Session, Subprocess, Remote, Audit, Dpapi };  // Dpapi last: TARGET_COUNT
inline constexpr std::size_t TARGET_COUNT = static_cast<std::size_t>(Target::Dpapi) + 1;

// "zelk_daemon", "zelk_daemon::handlers", ...
std::string_view target_name(Target target);

spdlog::logger& logger(Target target);

// Installs the process-wide sinks and levels from NO_COLOR and ZELK_LOG (notices about an unusable filter go
// to standard error).
void init();

// Parsed ZELK_LOG: the level for `target`, longest matching prefix at "::" boundaries, default INFO.
// Returns nothing when the text cannot be parsed.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;  // empty: applies to every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// Tests: send every logger's output to `sink` as well, formatted as on standard output (without colours);
// remove_sink() detaches it again before whatever it writes to goes away.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace zelk::logging

#define ZLOG_INFO(target, ...) ::zelk::logging::logger(::zelk::logging::Target::target).info(__VA_ARGS__)
#define ZLOG_ERROR(target, ...) ::zelk::logging::logger(::zelk::logging::Target::target).error(__VA_ARGS__)
#define ZLOG_WARN(target, ...) ::zelk::logging::logger(::zelk::logging::Target::target).warn(__VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ::zelk::logging::logger(::zelk::logging::Target::target).debug(__VA_ARGS__)
