// The audit log: the event record, its JSON line, and the process-wide writer AUDIT_LOGGER that appends one line
// per event to ~/.zelk/audit/audit-YYYY-MM-DD.jsonl. Start-up calls init_audit_logger() once on the main thread;
// log_event() is called from any thread (handlers, accept loops) and never fails its caller. Each event is also
// mirrored as an INFO line on target zelk_daemon::audit: "Audit: CommandRun event_type=CommandRun result=Success"
// (fields rendered as key=value after the message, variant names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

enum class EventType {
  SessionStart,
  SessionEnd,
  SessionTimeout,
  AuthAttempt,
  AuthSuccess,
  AuthFailure,
  SecretList,
  RevealChallengeIssued,
  RevealChallengeCompleted,
  RevealChallengeFailed,
  BulkRevealChallengeIssued,
  BulkRevealChallengeCompleted,
  SecretsAdded,
  CommandRun,
  CommandError,
  SessionExtend,
  BackupKeyRequested,
  KeyMigration,
  DaemonStart,
  DaemonStop,
  ClientConnect,
  ClientDisconnect,
  InvalidRequest,  // keep last: EVENT_TYPE_COUNT counts up to it
};
inline constexpr std::size_t EVENT_TYPE_COUNT = static_cast<std::size_t>(EventType::InvalidRequest) + 1;

enum class AuditResult { Success, Failure, Pending };  // Pending last: AUDIT_RESULT_COUNT
inline constexpr std::size_t AUDIT_RESULT_COUNT = static_cast<std::size_t>(AuditResult::Pending) + 1;

std::string_view variant_name(EventType type);     // "CommandRun": what log lines show
std::string_view json_name(EventType type);        // "command_run": what the audit file holds
std::string_view variant_name(AuditResult result);  // "Success"
std::string_view json_name(AuditResult result);     // "success"

// One audit record. Field order is the key order of its JSON object; absent optionals are left out.
struct AuditEvent {
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string timestamp_iso;    // the same instant to the second, format_timestamp()
  EventType event_type = EventType::DaemonStart;
  AuditResult result = AuditResult::Success;
  std::optional<std::string> command;  // truncated and redacted, see redact_command()
  std::optional<std::string> error;
  std::optional<std::uint64_t> secret_count;
  std::optional<std::string> secret_name;  // a name, never a value
  std::optional<std::uint64_t> ttl;        // seconds
  std::optional<std::string> client_id;
  std::optional<std::int32_t> exit_code;

  // Stamped with the wall clock now (zero when it reads before the epoch); every optional field absent.
  static AuditEvent make(EventType event_type, AuditResult result);

  // Builders: each sets one field (replacing an earlier value) and returns the event for chaining.
  AuditEvent with_command(std::string_view command) &&;  // stores redact_command(command)
  AuditEvent with_error(std::string error) &&;
  AuditEvent with_secret_name(std::string name) &&;
  AuditEvent with_client(std::string client_id) &&;

  // Compact JSON object, no trailing line feed.
  std::string to_json() const;
};

// Unix time in seconds as "YYYY-MM-DDTHH:MM:SSZ" (UTC, proleptic Gregorian; years past 9999 get more digits).
std::string format_timestamp(std::uint64_t seconds);

// A command as the audit file may hold it: over 500 bytes it is cut to its first 200 bytes (backed off to the
// start of a UTF-8 character) plus "...[truncated]"; then quoted runs of 20+ characters, base64-alphabet runs of
// 44+, "0x" plus 20+ hex digits and runs of 64+ hex digits are replaced by markers, in that order.
std::string redact_command(std::string_view command);

// Opens (appending, creating with mode 0600) audit-<UTC date>.jsonl in `directory`, by default
// $HOME/.zelk/audit ("/tmp" for an unset or non-UTF-8 HOME), creating missing directories with mode 0700.
// Fills AUDIT_LOGGER once: a second call leaves the first file in use. Failures leave the file absent, silently.
void init_audit_logger(std::optional<std::filesystem::path> directory = std::nullopt);

// Mirrors the event on the log and appends it as one flushed line (a single write under the audit lock).
// Before init_audit_logger() the event is only logged and then dropped.
void log_event(AuditEvent event);

// The audit file AUDIT_LOGGER was given (even if it could not be opened); empty before init_audit_logger().
std::filesystem::path audit_file_path();

}  // namespace zelk
