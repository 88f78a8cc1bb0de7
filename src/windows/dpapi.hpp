// The Windows credential bridge's flows: the desktop application's master key through PowerShell and DPAPI,
// reading the newest encrypted env file and saving a new version, and the unlock and key-migration flows the
// handlers call. Synchronous and blocking (PowerShell, the Windows Hello prompt): run them on the daemon's pool
// for blocking work. Keys and clear text never reach a log line, an error text or a command line.
#pragma once

#include <cstdint>
#include <string>

#include "support/result.hpp"
#include "support/secrets.hpp"

namespace zelk {

// A master key (base64 text) and secrets obtained from the Windows side; the key is wiped on destruction.
struct WindowsSecrets {
  std::string master_key;
  SecretMap secrets;

  WindowsSecrets() = default;
  WindowsSecrets(WindowsSecrets&&) noexcept = default;
  WindowsSecrets& operator=(WindowsSecrets&&) noexcept = default;
  ~WindowsSecrets();
};

// The master key text (trimmed standard output of the key script).
Result<std::string> get_master_key_from_electron_dpapi();

// The secrets of the newest env file, decrypted with `master_key`.
Result<SecretMap> decrypt_env_with_master_key(const std::string& master_key);

// Writes `secrets` as a new env file version under `master_key` and logs "Persisted secrets to disk: {}".
// Saves are serialised within the daemon, and the Windows side never replaces an existing version. A map the
// format cannot hold back unchanged is refused (check_env_representable) and nothing is written.
Result<void> save_encrypted_env(const SecretMap& secrets, const std::string& master_key);

// Windows Hello, then the master key, then the newest env file.
Result<WindowsSecrets> unlock_secrets();

// The current master key, the newest env file decrypted with `old_key`, saved again under the current key.
Result<WindowsSecrets> migrate_secrets(const std::string& old_key);

}  // namespace zelk
