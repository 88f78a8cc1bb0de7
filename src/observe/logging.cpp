/*
 * Routes log output for a fixed set of named targets through spdlog. Each target has its own
 * logger, and all of them write into one shared distribution sink holding the console sink and any
 * sinks added later. loggers() builds this lazily at INFO. init() swaps in a console sink whose
 * colour follows NO_COLOR and applies the ZELK_LOG filter: comma-separated directives, each a bare
 * level or prefix=level, where the longest matching prefix picks each target's level.
 */
#include "observe/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "support/utf8.hpp"

namespace zelk::logging {

namespace {

// Indexed by the numeric value of Target in target_name() and logger(), so the order here must
// follow that enum.
constexpr std::array<std::string_view, TARGET_COUNT> TARGET_NAMES = {
    "zelk_daemon",         "zelk_daemon::handlers", "zelk_daemon::session", "zelk_daemon::subprocess",
    "zelk_daemon::remote", "zelk_daemon::audit",    "zelk_daemon::dpapi",
};
static_assert(std::ranges::none_of(TARGET_NAMES, [](std::string_view name) { return name.empty(); }));

// "%*": the level in upper case, right-aligned to five columns (spdlog's own %l would say "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view text = level_text(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }

 private:
  static std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return " INFO";
      case spdlog::level::warn: return " WARN";
      default: return "ERROR";  // error and critical
    }
  }
};

// 2026-12-17T00:41:23.123456Z  INFO zelk_daemon::audit: message (the level is the colour range).
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*');
  // %^ and %$ bound the coloured range, %* is LevelFlag, %n is the logger's target name and %f is
  // microseconds.
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink(spdlog::color_mode mode) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  sink->set_formatter(make_formatter());
  return sink;
}

bool env_set(const char* value) { return value != nullptr && *value != '\0'; }

// ANSI colours always (not only on a terminal), unless NO_COLOR is non-empty.
spdlog::color_mode colour_mode_from_env() {
  return env_set(std::getenv("NO_COLOR")) ? spdlog::color_mode::never : spdlog::color_mode::always;
}

// Every logger writes into one shared distribution sink, so that init() and add_sink() reach all targets.
struct Loggers {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console;  // guarded by `mutex`
  std::mutex mutex;
  std::array<std::shared_ptr<spdlog::logger>, TARGET_NAMES.size()> by_target;

  // The console sink is attached before any logger exists, so messages logged before init() still
  // reach stdout.
  Loggers() : console(make_console_sink(colour_mode_from_env())) {
    dist->add_sink(console);
    for (std::size_t i = 0; i < TARGET_NAMES.size(); ++i) {
      auto logger = std::make_shared<spdlog::logger>(std::string(TARGET_NAMES[i]), dist);
      logger->set_level(spdlog::level::info);
      // Every line reaches stdout at once: tests and users read the log live.
      logger->flush_on(spdlog::level::trace);
      by_target[i] = std::move(logger);
    }
    spdlog::set_default_logger(by_target[0]);
  }
};

Loggers& loggers() {
  static Loggers instance;  // thread-safe initialisation on first use
  return instance;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"off", spdlog::level::off},     {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"info", spdlog::level::info},   {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const auto& [name, level] : names) {
    // Only the input is lowered; the table is lower case, so "WARN" matches and "warning" does
    // not.
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) {
      const char c = text[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// `prefix` names `target` itself or one of its ancestors: "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view prefix, std::string_view target) {
  // An empty prefix comes from a bare level directive and covers every target.
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  // With prefix "a::b", "a::b::c" continues with "::" and matches, but "a::bc" continues with "c"
  // and does not.
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The filter that ZELK_LOG asks for; notices about an unusable value go to standard error.
Filter filter_from_env() {
  const char* raw = std::getenv("ZELK_LOG");
  // An unset or empty ZELK_LOG parses to no directives, so level_for() leaves every target at
  // INFO.
  if (!env_set(raw)) return *Filter::parse("");
  const std::string_view text(raw);
  if (!valid_utf8(text)) {
    std::fputs("zelk-daemon: ZELK_LOG is not valid UTF-8; logging at INFO\n", stderr);
    return *Filter::parse("");
  }
  if (auto filter = Filter::parse(text)) return *std::move(filter);
  std::fprintf(stderr, "zelk-daemon: cannot parse ZELK_LOG=\"%s\"; nothing will be logged\n", raw);
  return *Filter::parse("off");
}

}  // namespace

std::string_view target_name(Target target) { return TARGET_NAMES[static_cast<std::size_t>(target)]; }

spdlog::logger& logger(Target target) { return *loggers().by_target[static_cast<std::size_t>(target)]; }

void init() {
  Loggers& all = loggers();
  auto console = make_console_sink(colour_mode_from_env());
  {
    std::lock_guard lock(all.mutex);
    // Done under the mutex so two init() calls are serialised: the second removes the console the
    // first added, leaving exactly one.
    all.dist->remove_sink(all.console);
    all.dist->add_sink(console);
    all.console = std::move(console);
  }
  const Filter filter = filter_from_env();
  for (std::size_t i = 0; i < TARGET_NAMES.size(); ++i) {
    // Each target's level is computed once here; ZELK_LOG is not read again until the next init().
    all.by_target[i]->set_level(filter.level_for(TARGET_NAMES[i]));
  }
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  for (;;) {
    const auto comma = text.find(',');
    // substr(0, npos) takes the whole remainder, so the last directive needs no trailing comma,
    // and empty pieces as in "a,,b" are skipped.
    const std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      const auto eq = directive.find('=');
      const std::string_view prefix = eq == std::string_view::npos ? "" : trim(directive.substr(0, eq));
      const auto level = parse_level(eq == std::string_view::npos ? directive : trim(directive.substr(eq + 1)));
      // An unknown level, or "=debug" with an empty prefix, rejects the whole string, not only
      // that directive.
      if (!level || (eq != std::string_view::npos && prefix.empty())) return std::nullopt;
      filter.directives_.push_back({std::string(prefix), *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  spdlog::level::level_enum level = spdlog::level::info;
  std::size_t best = 0;
  bool matched = false;
  // Longest prefix wins; among equal prefixes the later directive wins.
  for (const Directive& d : directives_) {
    // Example: "info,zelk_daemon=warn,zelk_daemon::audit=debug" gives zelk_daemon::audit DEBUG and
    // zelk_daemon::session WARN. Only shorter prefixes are skipped, so an equal-length later
    // directive replaces the earlier one.
    if (!covers(d.prefix, target) || (matched && d.prefix.size() < best)) continue;
    level = d.level;
    best = d.prefix.size();
    matched = true;
  }
  return level;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Added sinks get the console's pattern and join the shared distribution sink, so every target
  // writes to them.
  sink->set_formatter(make_formatter());
  loggers().dist->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { loggers().dist->remove_sink(sink); }

}  // namespace zelk::logging
