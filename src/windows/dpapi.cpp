/*
 * Each Windows-side step runs an embedded PowerShell script, and its NotStarted, Failed or
 * Succeeded outcome becomes an error message or a value. unlock_secrets and migrate_secrets chain
 * reading the key, reading the env file and decrypting it, and migration then saves. The env
 * file's AES layer runs in-process through the env_file functions. A save checks and encrypts
 * first and holds SAVE_MUTEX only around the write script.
 */
#include "windows/dpapi.hpp"

#include <mutex>
#include <string_view>

#include "observe/logging.hpp"
#include "windows/embedded_scripts.hpp"
#include "windows/env_file.hpp"
#include "windows/host.hpp"

namespace zelk {
namespace {

// The line of the write script that the env file's JSON replaces, inside a single-quoted here-string.
constexpr std::string_view ENV_JSON_MARKER = "@ENV_JSON@";

// One save at a time: two saves in flight would both pick the same next version.
std::mutex SAVE_MUTEX;

// Shared by every flow for a script that could not be launched; run.text is appended as the
// reason.
std::string powershell_not_started(const ScriptRun& run) { return "Failed to run PowerShell: " + run.text; }

// The write script with `json` in place of its marker line. Base64 and JSON punctuation cannot hold "'@", the
// only text that ends a single-quoted here-string, so the JSON is taken literally.
std::string write_script(std::string_view json) {
  const std::string_view script = embedded::WRITE_ENV_PS1;
  // With the marker alone on its line, "A\n@ENV_JSON@\nB" and json {"Data":"x"} give
  // "A\n{"Data":"x"}\nB"; the reserve is larger than needed by the marker's length.
  const std::size_t at = script.find(ENV_JSON_MARKER);
  std::string out;
  out.reserve(script.size() + json.size());
  out.append(script.substr(0, at)).append(json).append(script.substr(at + ENV_JSON_MARKER.size()));
  return out;
}

}  // namespace

// This covers every early return in unlock_secrets and migrate_secrets: a partly filled
// WindowsSecrets still wipes its key, and its SecretMap wipes its values.
WindowsSecrets::~WindowsSecrets() { wipe(master_key); }

Result<std::string> get_master_key_from_electron_dpapi() {
  ScriptRun run = run_powershell_script(std::string(embedded::READ_MASTER_KEY_PS1));
  switch (run.outcome) {
    case ScriptRun::Outcome::NotStarted: return fail(powershell_not_started(run));
    case ScriptRun::Outcome::Failed: return fail("Failed to decrypt master key: " + run.text);
    case ScriptRun::Outcome::Succeeded: break;
  }
  // Surrounding whitespace, such as a final line break, is dropped; a key that is only whitespace
  // counts as empty.
  const std::string_view key = trim_unicode(run.text);
  if (key.empty()) return fail("Master key is empty");
  return std::string(key);
}

Result<SecretMap> decrypt_env_with_master_key(const std::string& master_key) {
  ScriptRun run = run_powershell_script(std::string(embedded::READ_ENV_PS1));
  switch (run.outcome) {
    case ScriptRun::Outcome::NotStarted: return fail(powershell_not_started(run));
    case ScriptRun::Outcome::Failed: return fail("Failed to read env file: " + run.text);
    case ScriptRun::Outcome::Succeeded: break;
  }
  // The script's output is the env file's JSON; only its Data string goes on to decryption.
  Result<std::string> data = extract_data_from_env_json(trim_unicode(run.text));
  if (!data) return fail(data.error());
  Result<std::string> clear = decrypt_env_content_with_master_key(master_key, *data);
  if (!clear) return fail(clear.error());
  SecretMap secrets = parse_env_content(*clear);
  // parse_env_content copies each name and value into the map, so the clear text can be wiped at
  // once.
  wipe(*clear);
  return secrets;
}

Result<void> save_encrypted_env(const SecretMap& secrets, const std::string& master_key) {
  // Never write a version that would read back as a different set of secrets.
  if (Result<void> representable = check_env_representable(secrets); !representable) return representable;
  Result<std::string> file = encrypt_env_file(secrets, master_key);
  if (!file) return fail(file.error());
  // The lock is taken after the check and the encryption, so only the write script runs under it.
  const std::lock_guard<std::mutex> one_save(SAVE_MUTEX);
  ScriptRun run = run_powershell_script(write_script(*file));
  switch (run.outcome) {
    case ScriptRun::Outcome::NotStarted: return fail(powershell_not_started(run));
    case ScriptRun::Outcome::Failed: return fail("Failed to save env file: " + run.text);
    case ScriptRun::Outcome::Succeeded: break;
  }
  ZLOG_INFO(Dpapi, "Persisted secrets to disk: {}", trim_unicode(run.text));
  return {};
}

Result<WindowsSecrets> unlock_secrets() {
  ZLOG_INFO(Dpapi, "Starting unlock flow with Windows Hello");
  // Windows Hello comes first; if it fails, neither the key nor the env file is read.
  if (Result<void> verified = verify_windows_hello(); !verified) return fail(verified.error());
  ZLOG_INFO(Dpapi, "Windows Hello authentication successful");
  WindowsSecrets out;
  Result<std::string> key = get_master_key_from_electron_dpapi();
  if (!key) return fail(key.error());
  // Once the key is in out, any later failure returns through out's destructor, which wipes it.
  out.master_key = std::move(*key);
  ZLOG_INFO(Dpapi, "Master key retrieved from DPAPI");
  Result<SecretMap> secrets = decrypt_env_with_master_key(out.master_key);
  if (!secrets) return fail(secrets.error());
  out.secrets = std::move(*secrets);
  ZLOG_INFO(Dpapi, "Decrypted {} secrets", out.secrets.size());
  return out;
}

Result<WindowsSecrets> migrate_secrets(const std::string& old_key) {
  WindowsSecrets out;
  Result<std::string> key = get_master_key_from_electron_dpapi();
  if (!key) return fail(key.error());
  out.master_key = std::move(*key);
  ZLOG_INFO(Dpapi, "Retrieved current master key for migration");
  // The env file is read with the caller's old key, while out.master_key holds the current key
  // used for the save below.
  Result<SecretMap> secrets = decrypt_env_with_master_key(old_key);
  if (!secrets) return fail(secrets.error());
  out.secrets = std::move(*secrets);
  ZLOG_INFO(Dpapi, "Decrypted {} secrets with old key", out.secrets.size());
  // If the save fails, the decrypted secrets are not returned; the caller gets only the error.
  if (Result<void> saved = save_encrypted_env(out.secrets, out.master_key); !saved) return fail(saved.error());
  ZLOG_INFO(Dpapi, "Re-encrypted secrets with new key");
  return out;
}

}  // namespace zelk
