// unlock, check_hello, backup_key, migrate and the persisting of store and add_secrets, through the real daemon
// against the fake Windows host (this test binary runs in a private mount namespace; see tests/CMakeLists.txt).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

#include "daemon_fixture.hpp"
#include "fake_windows_host.hpp"
#include "support/crypto.hpp"
#include "windows/env_file.hpp"

namespace zelk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Every test acts as this one user of the fake host.
const std::string USER = "alice";

// Whether `master_key` fails on the padding of version `version` of USER's env file. A wrong key leaves valid
// padding about once in 256 tries (the IV is fresh at every write), so tests that expect the padding message
// draw again until it is the one a wrong key gives.
bool fails_on_padding(const FakeWindowsHost& host, unsigned version, const std::string& master_key) {
  // Reads the chosen version from the host, then decrypts it with the given key, as the daemon
  // does.
  const Result<std::string> data = extract_data_from_env_json(host.read_env_file(USER, version));
  // A file whose data cannot be extracted counts as not failing on padding, so callers draw again.
  if (!data) return false;
  const Result<std::string> clear = decrypt_env_content_with_master_key(master_key, *data);
  // Any other outcome, including a successful decrypt, returns false.
  return !clear && clear.error() == "Decryption failed: invalid padding";
}
const std::string UNLOCK = "{\"method\":\"unlock\",\"params\":{}}";
const std::string BACKUP = "{\"method\":\"backup_key\"}";
const std::string STATUS = "{\"method\":\"status\"}";
const std::string NO_WINDOWS_USER_TEXT = "Could not detect Windows username. Set USERPROFILE environment variable.";

std::string unlock_with_ttl(std::uint64_t ttl) {
  return "{\"method\":\"unlock\",\"params\":{\"ttl\":" + std::to_string(ttl) + "}}";
}
// json::dump quotes and escapes the key, so a key holding any character still forms valid JSON.
std::string migrate_request(const std::string& old_key) {
  return "{\"method\":\"migrate\",\"params\":{\"old_key\":" + json::dump(json::Value{old_key}) + "}}";
}
std::string error_response(const std::string& message) {
  // Building the error through json::dump reproduces the daemon's escaping of quotes and of the
  // \r\n that some Windows messages keep.
  return "{\"success\":false,\"error\":" + json::dump(json::Value{message}) + "}";
}
std::string count_response(std::uint64_t n) {
  return "{\"success\":true,\"data\":{\"count\":" + std::to_string(n) + "}}";
}

// Whether the daemon has sent anything on this connection yet.
bool readable(const Client& client) {
  // A timeout of 0 makes poll check without waiting; a positive return means data or a hang-up is
  // already pending.
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class WindowsRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable fake host every test in this fixture is skipped.
    if (!host.ready()) GTEST_SKIP() << host.skip_reason();
    host.add_user_dir(USER, true);
    host.set_probe(USER, "SUCCESS\r\n");
    host.set_master_key(USER, key);
    // The default host has a user dir, a probe answering SUCCESS and a master key, but no env
    // file; each test writes the versions it needs.
    start_daemon(FakeWindowsHost::env_for(USER));
  }

  // Lets a test restart the daemon with another environment, as the Windows-user test does.
  void start_daemon(std::map<std::string, std::optional<std::string>> env) {
    // The old client is dropped first so it never outlives the daemon it was connected to; emplace
    // then destroys the old daemon before starting the new one.
    client.reset();
    daemon.emplace(DaemonOptions{.env = std::move(env)});
    client.emplace(daemon->socket_path());
  }

  std::string ask(const std::string& line) { return client->request(line); }
  std::vector<std::string> audit() {
    // Keeps only the session and key events and their error, count and TTL fields.
    return daemon->audit_summary({"error", "secret_count", "ttl"},
                                 {"auth_attempt", "auth_success", "auth_failure", "session_start", "key_migration",
                                  "backup_key_requested", "secrets_added", "session_end"});
  }
  std::string names() { return ask("{\"method\":\"list\"}"); }

  FakeWindowsHost host;  // first in, last out: the daemon ends before /mnt goes
  // A fresh random master key per test, so no test can pass on a key left over from another.
  const std::string key = random_master_key();
  // Held in optionals so start_daemon can replace them in order.
  std::optional<Daemon> daemon;
  std::optional<Client> client;
};

TEST_F(WindowsRequests, UnlockReadsTheNewestVersionThenStoreAndAddSecretsWriteNewOnes) {
  // Versions 2, 9 and 10 are written so that picking the newest needs numeric order: as text "10"
  // sorts before "9".
  host.write_env_version(USER, 2, {{"OLD", "2"}}, key);
  host.write_env_version(USER, 9, {{"OLD", "9"}}, key);
  host.write_env_version(USER, 10, {{"API_KEY", "sk-live-123"}, {"DB_PASS", " pa=ss"}}, key);
  // A file whose suffix is not a version number is ignored rather than breaking the unlock.
  host.write_env_file(USER, ".env.encrypted.vbackup", "not a version");

  // The unlock answers with the number of secrets in version 10, the newest.
  EXPECT_EQ(ask(UNLOCK), count_response(2));
  EXPECT_EQ(names(), "{\"success\":true,\"data\":{\"names\":[\"API_KEY\",\"DB_PASS\"]}}");
  const json::Value status = client->request_json(STATUS);
  const std::uint64_t remaining = *member(status, {"data", "remaining"})->as_uint();
  // An unlock without a TTL gets 7200 seconds; one may tick before the status.
  EXPECT_TRUE(remaining == 7200 || remaining == 7199) << remaining;
  // The value " pa=ss" is 6 bytes, so wc -c printing 6 shows the leading space and the "="
  // survived the env file round trip.
  EXPECT_EQ(ask("{\"method\":\"run\",\"params\":{\"command\":\"printf %s \\\"$env[DB_PASS]\\\" | wc -c\"}}"),
            "{\"success\":true,\"data\":{\"exit_code\":0,\"output\":\"6\\n\"}}");

  // A store keeps the master key and writes version 11 holding exactly the new map.
  EXPECT_EQ(ask(store_request({{"NEW", "value 1"}, {"é_2", "x"}})), "{\"success\":true}");
  // The save is confirmed by its log line before the files are inspected.
  ASSERT_TRUE(daemon->wait_for_output("Persisted secrets to disk: Saved: v11"));
  // The new version is one above the highest existing one, 10 + 1 = 11.
  EXPECT_EQ(host.env_versions(USER), (std::vector<unsigned>{2, 9, 10, 11}));
  EXPECT_EQ(host.decrypt_env_version(USER, 11, key), (SecretMap{{"NEW", "value 1"}, {"é_2", "x"}}));
  // add_secrets writes the whole map as version 12; an empty add still writes one.
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"NEW\":\"changed\",\"MORE\":\"m\"}}}"),
            count_response(2));
  // The saved map is the whole session after the merge: NEW takes its new value, é_2 is kept and
  // MORE is added.
  EXPECT_EQ(host.decrypt_env_version(USER, 12, key), (SecretMap{{"NEW", "changed"}, {"é_2", "x"}, {"MORE", "m"}}));
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{}}}"), count_response(0));
  // Even an empty add writes a version, so the newest is now 13.
  EXPECT_EQ(host.env_versions(USER).back(), 13u);
  // Older versions are untouched.
  EXPECT_EQ(host.decrypt_env_version(USER, 10, key), (SecretMap{{"API_KEY", "sk-live-123"}, {"DB_PASS", " pa=ss"}}));

  EXPECT_EQ(ask(BACKUP), "{\"success\":true,\"data\":{\"key\":\"" + key + "\"}}");
  EXPECT_EQ(ask("{\"method\":\"clear\"}"), "{\"success\":true}");
  // Clearing the session drops the master key with it.
  EXPECT_EQ(ask(BACKUP), error_response("No active session. Run 'zelk unlock' first to access the master key."));
  // After clear there is no key: a store persists nothing.
  EXPECT_EQ(ask(store_request({{"X", "1"}})), "{\"success\":true}");
  // Still 13: with no master key held, the store succeeds in memory only.
  EXPECT_EQ(host.env_versions(USER).back(), 13u);

  // Neither store appears here, while each add_secrets does; the last backup refusal is audited
  // with shorter wording than the client sees.
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         "auth_attempt/pending",
                         "auth_success/success",
                         "session_start/success secret_count=2 ttl=7200",
                         "secrets_added/success secret_count=2",
                         "secrets_added/success secret_count=0",
                         "backup_key_requested/success",
                         "session_end/success",
                         "backup_key_requested/failure error=\"No active session or master key not available\"",
                     }));
  const std::string log = daemon->stdout_text();
  for (const char* line : {"Starting unlock flow with Windows Hello", "Windows Hello authentication successful",
                           "Master key retrieved from DPAPI", "Decrypted 2 secrets"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // The key and the values reach neither the log, nor the audit file, nor a command line.
  std::string audit_text;
  for (const std::string& line : daemon->audit_lines()) audit_text += line + "\n";
  // The log of PowerShell calls shows whether any secret was passed on a command line.
  const std::string command_lines = host.powershell_log();
  for (const std::string& secret : {key, std::string("sk-live-123"), std::string("value 1"), std::string("changed")}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(audit_text, Not(HasSubstr(secret)));
    EXPECT_THAT(command_lines, Not(HasSubstr(secret)));
  }
}

TEST_F(WindowsRequests, UnlockTtl) {
  host.write_env_version(USER, 1, {}, key);
  // A version with an empty map still opens a session, with count 0; TTL 0 makes it unlimited.
  EXPECT_EQ(ask(unlock_with_ttl(0)), count_response(0));  // an env file with no secrets is a session
  EXPECT_EQ(ask(STATUS), "{\"success\":true,\"data\":{\"active\":true,\"remaining\":-1}}");
  // Too long a TTL is refused only after the whole Windows flow; the session stays as it was.
  const int probes = host.probe_runs();
  const std::size_t calls = host.powershell_calls().size();
  EXPECT_EQ(ask(unlock_with_ttl(86401)), error_response("TTL too large (max 86400)"));
  // One more probe run and two more PowerShell calls mean the whole flow ran before the TTL check
  // refused it.
  EXPECT_EQ(host.probe_runs(), probes + 1);
  EXPECT_EQ(host.powershell_calls().size(), calls + 2);
  // Still unlimited: the refused unlock did not end or replace the session.
  EXPECT_EQ(ask(STATUS), "{\"success\":true,\"data\":{\"active\":true,\"remaining\":-1}}");
  // The refused unlock is audited as an attempt followed by an auth failure carrying the TTL
  // message.
  EXPECT_EQ(audit(), (std::vector<std::string>{
                         "auth_attempt/pending",
                         "auth_success/success",
                         "session_start/success secret_count=0 ttl=0",
                         "auth_attempt/pending",
                         "auth_failure/failure error=\"TTL too large (max 86400)\"",
                     }));
}

// Every failure of the Windows side reaches the client unchanged, leaves the session alone and is audited.
TEST_F(WindowsRequests, UnlockFailures) {
  // A 16-byte IV, the AES block size, used by the cases that build raw encrypted data.
  const std::string iv(16, '\x01');
  // Writes raw bytes, base64-encoded, as the Data member of version 1 of the env file.
  auto env_data = [&](const std::string& raw) {
    host.write_env_file(USER, ".env.encrypted.v1", "{\"Data\":\"" + crypto::base64_encode(raw) + "\"}");
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;  // exact, or a prefix when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"probe says no", [&] { host.set_probe(USER, "Windows Hello is available\r\nFAILED"); },
       "Windows Hello authentication failed or cancelled"},
      {"probe missing", [&] { fs::remove(FakeWindowsHost::app_dir(USER) / "PresenceProbe.exe"); },
       "PresenceProbe.exe not found. Install the Velmora app first."},
      {"no powershell", [&] { host.remove_powershell(); },
       "Failed to run PowerShell: No such file or directory (os error 2)"},
      {"no key file", [&] { fs::remove_all(FakeWindowsHost::app_dir(USER) / "credentials"); },
       "Failed to decrypt master key: Master key file not found. Run Velmora setup first.\r\n"},
      {"dpapi refuses", [&] { host.set_master_key_file(USER, "{\"EncryptedKey\":\"0A0b\"}"); },
       "Failed to decrypt master key: Exception calling \"Unprotect\"…"},
      {"empty key", [&] { host.set_master_key(USER, " "); }, "Master key is empty"},
      {"no env dir", [] {}, "Failed to read env file: Env directory not found\r\n"},
      {"no env file", [&] { fs::create_directories(FakeWindowsHost::env_dir(USER)); },
       "Failed to read env file: No encrypted env file found\r\n"},
      {"read fails", [&] { host.fail_script("read_env", 1, "Access denied\r\n"); },
       "Failed to read env file: Access denied\r\n"},
      {"not json", [&] { host.write_env_file(USER, ".env.encrypted.v1", "{\"Data\":"); },
       "Invalid env JSON: EOF while parsing a value at line 1 column 8"},
      {"key not base64", [&] { host.set_master_key(USER, "not-base64"); env_data(iv + std::string(16, 'c')); },
       "Invalid master key base64: …"},
      {"key 16 bytes", [&] { host.set_master_key(USER, crypto::base64_encode(std::string(16, 'k'))); env_data(iv); },
       "Master key must be 32 bytes, got 16"},
      {"data not base64", [&] { host.write_env_file(USER, ".env.encrypted.v1", "{\"Data\":\"QUJD\\n\"}"); },
       "Invalid encrypted data base64: …"},
      {"data too short", [&] { env_data(std::string(20, 'x')); },
       "Encrypted data too short (need at least IV + 1 block)"},
      {"wrong key",
       [&] {
         // Draws fresh random keys until the current key fails on the padding of what was written,
         // so the expected message does not depend on chance.
         do host.write_env_version(USER, 1, {{"A", "1"}}, random_master_key());
         while (!fails_on_padding(host, 1, key));
       },
       "Decryption failed: invalid padding"},
      {"not utf-8", [&] { env_data(iv + aes256_cbc_encrypt(*crypto::base64_decode_strict(key), iv, "A=\xc3")); },
       "Decrypted data is not valid UTF-8: …"},
  };
  // A stored session is kept throughout, so each case can show a failed unlock leaves it alone.
  EXPECT_EQ(ask(store_request({{"KEEP", "1"}})), "{\"success\":true}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same baseline as SetUp is rebuilt here; the "no env dir" case changes nothing and relies
    // on it having no env directory.
    host.reset();  // a fresh /mnt for each case
    host.add_user_dir(USER, true);
    host.set_probe(USER, "SUCCESS");
    host.set_master_key(USER, key);
    c.setup();
    // The "data too short" case writes 20 bytes, under the 32 needed for the IV plus one 16-byte
    // block.
    const json::Value answer = client->request_json(UNLOCK);
    const std::string error = string_at(answer, {"error"});
    // "…" is 3 bytes in UTF-8, so a trailing 3-byte match marks a prefix case and the rest is
    // matched with StartsWith.
    if (c.error.size() >= 3 && c.error.compare(c.error.size() - 3, 3, "…") == 0) {
      EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The audited error is the client's error, escaped by json::dump in the same way as the audit
    // writer.
    EXPECT_EQ(audit().back(), "auth_failure/failure error=" + json::dump(json::Value{error}));
    EXPECT_EQ(names(), "{\"success\":true,\"data\":{\"names\":[\"KEEP\"]}}");
    // The probe runs before any PowerShell call, so a negative answer from it stops the flow
    // before PowerShell runs.
    if (c.name == "probe says no") {
      EXPECT_TRUE(host.powershell_calls().empty());
    }
  }
}

TEST_F(WindowsRequests, UnlockWithoutAWindowsUser) {
  host.reset();  // no users at all, and USERPROFILE ending in a backslash gives no name
  // A USERPROFILE ending in a backslash leaves an empty name after the last separator.
  start_daemon({{"USERPROFILE", "C:\\Users\\"}, {"APPDATA", FakeWindowsHost::appdata(USER)}});
  EXPECT_EQ(ask(UNLOCK), error_response(NO_WINDOWS_USER_TEXT));
  EXPECT_EQ(ask("{\"method\":\"check_hello\"}"), error_response(NO_WINDOWS_USER_TEXT));
  // A name that would climb out of /mnt/c/Users is refused the same way; nothing is started.
  host.add_user_dir(USER, true);
  host.set_probe(USER, "SUCCESS");
  // A probe is placed where the climbing name would lead, so a run of it would show in probe_runs.
  host.add_file("/mnt/evil/AppData/Roaming/Velmora/PresenceProbe.exe");
  // The daemon is restarted with the climbing name; the user dir added above exists but must not
  // be used.
  start_daemon({{"USERPROFILE", "C:\\Users\\../../evil"}, {"APPDATA", FakeWindowsHost::appdata(USER)}});
  EXPECT_EQ(ask(UNLOCK), error_response(NO_WINDOWS_USER_TEXT));
  EXPECT_EQ(host.probe_runs(), 0);
}

TEST_F(WindowsRequests, CheckHello) {
  const std::string ask_hello = "{\"method\":\"check_hello\"}";
  host.set_probe(USER, "Windows Hello is available", 1);
  // The probe's output is set to say Hello is available, and the reply reports available true.
  EXPECT_EQ(ask(ask_hello), "{\"success\":true,\"data\":{\"available\":true}}");
  host.set_probe(USER, "");
  // An empty probe output is answered with available false rather than an error.
  EXPECT_EQ(ask(ask_hello), "{\"success\":true,\"data\":{\"available\":false}}");
  fs::remove(FakeWindowsHost::app_dir(USER) / "PresenceProbe.exe");
  EXPECT_EQ(ask(ask_hello), error_response("PresenceProbe.exe not found. Install the Velmora app first."));
  // check_hello writes no audit record other than the daemon's bookkeeping ones.
  EXPECT_TRUE(daemon->audit_records_except_bookkeeping().empty());
}

TEST_F(WindowsRequests, BackupKeyNeedsAnUnlockedLiveSession) {
  const std::string refused = error_response("No active session. Run 'zelk unlock' first to access the master key.");
  EXPECT_EQ(ask(BACKUP), refused);
  EXPECT_EQ(ask(store_request({{"A", "1"}})), "{\"success\":true}");
  // A session from store carries no master key, so backup is refused as if there were no session.
  EXPECT_EQ(ask(BACKUP), refused);  // a stored session has no master key
  host.write_env_version(USER, 1, {{"A", "1"}}, key);
  EXPECT_EQ(ask(unlock_with_ttl(1)), count_response(1));
  EXPECT_EQ(ask(BACKUP), "{\"success\":true,\"data\":{\"key\":\"" + key + "\"}}");
  // 100 ms of slack past the one-second session.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the one-second session expires
  EXPECT_EQ(ask(BACKUP), refused);
}

TEST_F(WindowsRequests, Migrate) {
  const std::string old_key = random_master_key();
  // The version is redrawn until the current key fails on its padding, so the unlock below gives
  // that exact error.
  do host.write_env_version(USER, 3, {{"A", "1"}, {"B", "two words"}}, old_key);
  while (!fails_on_padding(host, 3, key));
  EXPECT_EQ(ask(unlock_with_ttl(0)), error_response("Decryption failed: invalid padding"));
  // An unlimited stored session, later replaced by the migration.
  EXPECT_EQ(ask(store_request({{"PREVIOUS", "x"}}, 0)), "{\"success\":true}");

  // 43 characters, one short of a 32-byte base64 key, is refused on format.
  EXPECT_EQ(ask(migrate_request(old_key.substr(0, 43))),
            error_response("Invalid key format. Master key should be 44 characters (base64-encoded 32 bytes)."));
  const std::size_t calls = host.powershell_calls().size();
  std::string wrong_key = random_master_key();
  while (!fails_on_padding(host, 3, wrong_key)) wrong_key = random_master_key();
  EXPECT_EQ(ask(migrate_request(wrong_key)),
            error_response("Migration failed: Decryption failed: invalid padding. Check that the old key is correct."));
  EXPECT_EQ(host.powershell_calls().size(), calls + 2);  // key and read; nothing written
  // 44 characters of the right length that are not base64 at all fail on the first character.
  EXPECT_EQ(ask(migrate_request(std::string(44, '!'))),
            error_response("Migration failed: Invalid master key base64: invalid character \"!\" at offset 0. "
                           "Check that the old key is correct."));
  // None of the failed migrations wrote a version.
  EXPECT_EQ(host.env_versions(USER), (std::vector<unsigned>{3}));

  // The count is the number of secrets decrypted with the old key.
  EXPECT_EQ(ask(migrate_request(old_key)), count_response(2));
  EXPECT_EQ(host.env_versions(USER), (std::vector<unsigned>{3, 4}));
  EXPECT_EQ(host.decrypt_env_version(USER, 4, key), (SecretMap{{"A", "1"}, {"B", "two words"}}));
  // The old version is left as it was and still opens with the old key.
  EXPECT_EQ(host.decrypt_env_version(USER, 3, old_key), (SecretMap{{"A", "1"}, {"B", "two words"}}));
  const json::Value status = client->request_json(STATUS);
  const std::uint64_t remaining = *member(status, {"data", "remaining"})->as_uint();
  EXPECT_TRUE(remaining == 7200 || remaining == 7199) << remaining;  // not the unlimited TTL of before
  EXPECT_EQ(names(), "{\"success\":true,\"data\":{\"names\":[\"A\",\"B\"]}}");
  EXPECT_EQ(ask(BACKUP), "{\"success\":true,\"data\":{\"key\":\"" + key + "\"}}");  // the current key
  EXPECT_EQ(ask(unlock_with_ttl(60)), count_response(2));  // the newest version now opens with the current key

  // Each migration attempt is audited as pending and then its outcome; the failure errors drop the
  // "Migration failed:" prefix and the advice the client sees.
  const std::vector<std::string> migrations = daemon->audit_summary({"error", "secret_count"}, {"key_migration"});
  EXPECT_EQ(migrations, (std::vector<std::string>{
                            "key_migration/pending",
                            "key_migration/failure error=\"Invalid key format\"",
                            "key_migration/pending",
                            "key_migration/failure error=\"Decryption failed: invalid padding\"",
                            "key_migration/pending",
                            "key_migration/failure error=\"Invalid master key base64: invalid character \\\"!\\\" at offset 0\"",
                            "key_migration/pending",
                            "key_migration/success secret_count=2",
                        }));
  for (const char* line : {"Retrieved current master key for migration", "Decrypted 2 secrets with old key",
                           "Persisted secrets to disk: Saved: v4", "Re-encrypted secrets with new key"}) {
    EXPECT_THAT(daemon->stdout_text(), HasSubstr(line));
  }
  // The old key reaches neither the daemon's log nor any PowerShell command line.
  EXPECT_THAT(daemon->stdout_text(), Not(HasSubstr(old_key)));
  EXPECT_THAT(host.powershell_log(), Not(HasSubstr(old_key)));
}

// The env format cannot hold every session: while a master key is held, such a change is refused up front
// (naming the entry, not the value) instead of being saved as a version that would read back differently.
TEST_F(WindowsRequests, ChangesTheEnvFileCannotHoldAreRefused) {
  host.write_env_version(USER, 1, {{"A", "1"}}, key);
  ASSERT_EQ(ask(UNLOCK), count_response(1));
  // The whole store is refused because of one entry; the valid "OK" entry is not kept either.
  EXPECT_EQ(ask(store_request({{"OK", "1"}, {"MY-KEY", "hunter2"}})),
            error_response("Secret \"MY-KEY\" cannot be saved to the encrypted env file: its name may hold only "
                           "letters, digits and _"));
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"PEM\":\"a\\nb\"}}}"),
            error_response("Secret \"PEM\" cannot be saved to the encrypted env file: its value holds a line break"));
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"T\":\"hunter2 \"}}}"),
            error_response("Secret \"T\" cannot be saved to the encrypted env file: its value ends in whitespace"));
  EXPECT_EQ(names(), "{\"success\":true,\"data\":{\"names\":[\"A\"]}}");  // the session is unchanged
  // No version was written for any of the three refusals.
  EXPECT_EQ(host.env_versions(USER), (std::vector<unsigned>{1}));
  EXPECT_EQ(ask(BACKUP), "{\"success\":true,\"data\":{\"key\":\"" + key + "\"}}");  // and keeps its key
  // The refusal reason is audited, while the log never holds the value.
  EXPECT_THAT(daemon->audit_summary({"error"}, {"secrets_added"}).back(), HasSubstr("its value ends in whitespace"));
  EXPECT_THAT(daemon->stdout_text(), Not(HasSubstr("hunter2")));
  // Without a master key nothing is persisted and anything goes.
  EXPECT_EQ(ask("{\"method\":\"clear\"}"), "{\"success\":true}");
  // With no master key held, nothing is written to disk, so names with "-" and values with line
  // breaks or trailing spaces are accepted.
  EXPECT_EQ(ask(store_request({{"MY-KEY", "a\nb "}})), "{\"success\":true}");
}

TEST_F(WindowsRequests, AFailedSaveKeepsTheChangeInMemoryAndSaysSo) {
  host.write_env_version(USER, 1, {{"A", "1"}}, key);
  ASSERT_EQ(ask(UNLOCK), count_response(1));
  // Makes the env write fail with this message.
  host.fail_script("write_env", 1, "Access to the path is denied.\r\n");
  // The add still succeeds: the change is kept in memory and the failed save is only logged.
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"B\":\"2\"}}}"), count_response(1));
  EXPECT_TRUE(daemon->wait_for_output(
      "Failed to persist secrets to disk: Failed to save env file: Access to the path is denied."));
  EXPECT_EQ(names(), "{\"success\":true,\"data\":{\"names\":[\"A\",\"B\"]}}");
  // Only version 1 exists, since the write failed.
  EXPECT_EQ(host.env_versions(USER), (std::vector<unsigned>{1}));
  host.clear_failure("write_env");
  host.fail_script("master_key", 0, "", key + "\r\n");  // the current key stays readable for migrate
  host.fail_script("write_env", 1, "", "", true);          // killed by a signal
  // The empty detail between ": " and "." is the message of the write killed by a signal.
  EXPECT_EQ(ask(migrate_request(key)),
            error_response("Migration failed: Failed to save env file: . Check that the old key is correct."));
}

// Windows Hello may keep the user for a minute: other connections are served meanwhile, and two unlocks in
// flight do not hold each other up.
TEST_F(WindowsRequests, StatusAnswersWhileTwoHelloPromptsWait) {
  host.write_env_version(USER, 1, {{"A", "1"}}, key);
  // The probe is set up so that each unlock is still waiting while the other requests below are
  // sent.
  host.set_probe(USER, "SUCCESS", 0, 5);
  Client first(daemon->socket_path()), second(daemon->socket_path());
  first.send_raw(UNLOCK + "\n");
  second.send_raw(unlock_with_ttl(60) + "\n");
  const auto started = std::chrono::steady_clock::now();
  // Polls up to 4 seconds for both probes to be running at the same time.
  while (host.probe_runs() < 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(host.probe_runs(), 2);  // both prompts are up at once
  Client other(daemon->socket_path());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(other.request(STATUS), "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}");
    EXPECT_EQ(other.request("{\"method\":\"list\"}"), error_response("No active session"));
  }
  // run gives its own wording for the missing session.
  EXPECT_EQ(other.request("{\"method\":\"run\",\"params\":{\"command\":\"echo hi\"}}"),
            error_response("No active session - authenticate first"));
  // Answered while both prompts were still waiting.
  EXPECT_FALSE(readable(first));
  EXPECT_FALSE(readable(second));
  // Up to 20 seconds each for the probes to finish and the unlocks to reply.
  EXPECT_EQ(first.read_line(std::chrono::seconds(20)), count_response(1));
  EXPECT_EQ(second.read_line(std::chrono::seconds(20)), count_response(1));
}

// A store while a migration is saving: the two saves take two versions, one after the other.
TEST_F(WindowsRequests, ConcurrentSavesTakeDistinctVersions) {
  // An unlocked session with one secret, so the migrate has a current key and A to re-save.
  host.write_env_version(USER, 1, {{"A", "1"}}, key);
  ASSERT_EQ(ask(UNLOCK), count_response(1));
  // Every env write now takes 1.5 seconds, leaving a window in which a second save can start.
  host.delay_script("write_env", 1.5);
  Client migrating(daemon->socket_path());
  migrating.send_raw(migrate_request(key) + "\n");
  const auto started = std::chrono::steady_clock::now();
  auto writes = [&] {
    std::size_t n = 0;
    // Counts the PowerShell calls of kind write_env made so far.
    for (const json::Value& call : host.powershell_calls()) n += string_at(call, {"kind"}) == "write_env";
    return n;
  };
  while (writes() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one write is in progress, the migration's, when the add is sent.
  ASSERT_EQ(writes(), 1u);
  // The add is answered with its count while the migration's own save is still pending.
  EXPECT_EQ(ask("{\"method\":\"add_secrets\",\"params\":{\"secrets\":{\"B\":\"2\"}}}"), count_response(1));
  EXPECT_EQ(migrating.read_line(std::chrono::seconds(20)), count_response(1));
  // Two saves gave two versions, 2 and 3, one after the other.
  EXPECT_EQ(host.env_versions(USER), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_FALSE(fs::exists("/mnt/fake/overlapping-writes"));
  // Version 2 is the migration's save of the map as it was before the add; version 3 adds B.
  EXPECT_EQ(host.decrypt_env_version(USER, 2, key), (SecretMap{{"A", "1"}}));
  EXPECT_EQ(host.decrypt_env_version(USER, 3, key), (SecretMap{{"A", "1"}, {"B", "2"}}));
}

}  // namespace
}  // namespace zelk::testing
