#include "observe/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "observe/logging.hpp"
#include "support/utf8.hpp"

namespace zelk {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, EVENT_TYPE_COUNT> EVENT_NAMES = {{
    {"SessionStart", "session_start"},
    {"SessionEnd", "session_end"},
    {"SessionTimeout", "session_timeout"},
    {"AuthAttempt", "auth_attempt"},
    {"AuthSuccess", "auth_success"},
    {"AuthFailure", "auth_failure"},
    {"SecretList", "secret_list"},
    {"RevealChallengeIssued", "reveal_challenge_issued"},
    {"RevealChallengeCompleted", "reveal_challenge_completed"},
    {"RevealChallengeFailed", "reveal_challenge_failed"},
    {"BulkRevealChallengeIssued", "bulk_reveal_challenge_issued"},
    {"BulkRevealChallengeCompleted", "bulk_reveal_challenge_completed"},
    {"SecretsAdded", "secrets_added"},
    {"CommandRun", "command_run"},
    {"CommandError", "command_error"},
    {"SessionExtend", "session_extend"},
    {"BackupKeyRequested", "backup_key_requested"},
    {"KeyMigration", "key_migration"},
    {"DaemonStart", "daemon_start"},
    {"DaemonStop", "daemon_stop"},
    {"ClientConnect", "client_connect"},
    {"ClientDisconnect", "client_disconnect"},
    {"InvalidRequest", "invalid_request"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, AUDIT_RESULT_COUNT> RESULT_NAMES = {{
    {"Success", "success"},
    {"Failure", "failure"},
    {"Pending", "pending"},
}};

// A table shorter than its enum would compile with empty names: every entry must be filled.
static_assert(std::ranges::none_of(EVENT_NAMES, [](const auto& names) { return names.second.empty(); }));
static_assert(std::ranges::none_of(RESULT_NAMES, [](const auto& names) { return names.second.empty(); }));

// The process-wide writer. `fd` is -1 when the file could not be opened; it is never closed or reopened.
struct AuditLogger {
  std::filesystem::path path;
  int fd = -1;
  std::mutex mutex;  // held for one write(2) of one line, so lines never interleave
};

// Set once by init_audit_logger(), never replaced or freed.
std::atomic<AuditLogger*> AUDIT_LOGGER{nullptr};

// Wall-clock time since the epoch; zero when the clock reads before it.
std::chrono::nanoseconds wall_clock_since_epoch() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? std::chrono::nanoseconds(0) : since;
}

// Redaction rules, compiled once; RE2 objects are safe to share between threads.
struct RedactionRules {
  RE2 quoted{R"(["'][^"']{20,}["'])", RE2::Quiet};
  RE2 base64{R"([A-Za-z0-9+/=]{44,})", RE2::Quiet};
  RE2 prefixed_hex{R"(0x[a-fA-F0-9]{20,})", RE2::Quiet};
  RE2 bare_hex{R"([a-fA-F0-9]{64,})", RE2::Quiet};
};

const RedactionRules& redaction_rules() {
  static const RedactionRules rules;
  return rules;
}

// The audit directory for a missing argument: $HOME/.zelk/audit, "/tmp" standing in for an unusable HOME.
std::filesystem::path default_directory() {
  const char* home = std::getenv("HOME");
  const bool usable = home != nullptr && valid_utf8(home);
  return std::filesystem::path(usable ? home : "/tmp") / ".zelk" / "audit";
}

// Creates each missing directory of `dir` with mode 0700: the audit trail names secrets and commands, so no
// directory we create is readable by others. Existing directories are left as they are; errors are ignored
// (the open that follows fails and the writer stays absent).
void create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

// One write(2) per line where the kernel allows; short writes continue, errors give up silently.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_optional_string(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out += ",\"";
  out += key;
  out += "\":";
  json::write_string(out, *value);
}

void append_optional_uint(std::string& out, std::string_view key, const std::optional<std::uint64_t>& value) {
  if (!value) return;
  out += ",\"";
  out += key;
  out += "\":";
  json::write_uint(out, *value);
}

}  // namespace

std::string_view variant_name(EventType type) { return EVENT_NAMES[static_cast<std::size_t>(type)].first; }
std::string_view json_name(EventType type) { return EVENT_NAMES[static_cast<std::size_t>(type)].second; }
std::string_view variant_name(AuditResult result) { return RESULT_NAMES[static_cast<std::size_t>(result)].first; }
std::string_view json_name(AuditResult result) { return RESULT_NAMES[static_cast<std::size_t>(result)].second; }

AuditEvent AuditEvent::make(EventType event_type, AuditResult result) {
  const std::uint64_t nanos = static_cast<std::uint64_t>(wall_clock_since_epoch().count());
  AuditEvent event;
  event.timestamp = nanos / 1'000'000;
  // Records come many to the second (a remote client's every request has one): each thread formats a second once.
  thread_local std::uint64_t formatted_second = UINT64_MAX;
  thread_local std::string formatted;
  if (const std::uint64_t second = nanos / 1'000'000'000; second != formatted_second) {
    formatted = format_timestamp(second);
    formatted_second = second;
  }
  event.timestamp_iso = formatted;
  event.event_type = event_type;
  event.result = result;
  return event;
}

AuditEvent AuditEvent::with_command(std::string_view text) && {
  command = redact_command(text);
  return std::move(*this);
}

AuditEvent AuditEvent::with_error(std::string text) && {
  error = std::move(text);
  return std::move(*this);
}

AuditEvent AuditEvent::with_secret_name(std::string name) && {
  secret_name = std::move(name);
  return std::move(*this);
}

AuditEvent AuditEvent::with_client(std::string id) && {
  client_id = std::move(id);
  return std::move(*this);
}

std::string AuditEvent::to_json() const {
  std::string out;
  out.reserve(160);
  out += "{\"timestamp\":";
  json::write_uint(out, timestamp);
  out += ",\"timestamp_iso\":";
  json::write_string(out, timestamp_iso);
  out += ",\"event_type\":";
  json::write_string(out, json_name(event_type));
  out += ",\"result\":";
  json::write_string(out, json_name(result));
  append_optional_string(out, "command", command);
  append_optional_string(out, "error", error);
  append_optional_uint(out, "secret_count", secret_count);
  append_optional_string(out, "secret_name", secret_name);
  append_optional_uint(out, "ttl", ttl);
  append_optional_string(out, "client_id", client_id);
  if (exit_code) {
    out += ",\"exit_code\":";
    json::write_int(out, *exit_code);
  }
  out += '}';
  return out;
}

std::string format_timestamp(std::uint64_t seconds) {
  const std::uint64_t second_of_day = seconds % 86400;
  // Civil date from a day count (proleptic Gregorian, 400-year eras counted from 0000-03-01). Constant time,
  // so even the largest input formats at once; it agrees with walking the calendar year by year.
  const std::uint64_t z = seconds / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t day_of_era = z - era * 146097;
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const std::uint64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::uint64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, second_of_day / 3600,
                     second_of_day % 3600 / 60, second_of_day % 60);
}

std::string redact_command(std::string_view command) {
  std::string text;
  if (command.size() > 500) {
    std::size_t cut = 200;
    // Never split a UTF-8 character: back off to the start of the one that byte 200 belongs to.
    while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xc0) == 0x80) --cut;
    text.assign(command.substr(0, cut));
    text += "...[truncated]";
  } else {
    text.assign(command);
  }
  const RedactionRules& rules = redaction_rules();
  RE2::GlobalReplace(&text, rules.quoted, "\"[REDACTED]\"");
  RE2::GlobalReplace(&text, rules.base64, "[REDACTED_B64]");
  RE2::GlobalReplace(&text, rules.prefixed_hex, "[REDACTED_HEX]");
  RE2::GlobalReplace(&text, rules.bare_hex, "[REDACTED_HEX]");
  return text;
}

void init_audit_logger(std::optional<std::filesystem::path> directory) {
  if (AUDIT_LOGGER.load(std::memory_order_acquire) != nullptr) return;
  const std::filesystem::path dir = directory ? *std::move(directory) : default_directory();
  create_private_directories(dir);
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(wall_clock_since_epoch()).count());
  const std::string stamp = format_timestamp(seconds);
  const std::string date = stamp.substr(0, stamp.find('T'));  // YYYY-MM-DD

  auto logger = std::make_unique<AuditLogger>();
  logger->path = dir / ("audit-" + date + ".jsonl");
  // Mode 0600: the file names secrets and the commands that used them. Appended to, never truncated.
  logger->fd = ::open(logger->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);

  AuditLogger* expected = nullptr;
  if (AUDIT_LOGGER.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    logger.release();  // lives for the rest of the process
  } else if (logger->fd >= 0) {
    ::close(logger->fd);  // lost a race with another call: the first logger stays
  }
}

void log_event(AuditEvent event) {
  const std::string_view type = variant_name(event.event_type);
  const std::string_view result = variant_name(event.result);
  AuditLogger* logger = AUDIT_LOGGER.load(std::memory_order_acquire);
  if (logger == nullptr) {
    ZLOG_INFO(Audit, "Audit event (logger not initialized) event_type={} result={}", type, result);
    return;
  }
  ZLOG_INFO(Audit, "Audit: {} event_type={} result={}", type, type, result);
  if (logger->fd < 0) return;
  std::string line = event.to_json();
  line += '\n';
  std::lock_guard lock(logger->mutex);
  write_all(logger->fd, line);
}

std::filesystem::path audit_file_path() {
  const AuditLogger* logger = AUDIT_LOGGER.load(std::memory_order_acquire);
  return logger != nullptr ? logger->path : std::filesystem::path();
}

}  // namespace zelk
