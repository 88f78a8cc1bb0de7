// The Windows credential bridge. This build carries only the seam the session handlers call; reaching the
// Windows side (master key, encrypted env files, unlock) is not part of it.
#pragma once

#include <string>

#include "support/result.hpp"
#include "support/secrets.hpp"

namespace zelk {

// Writes `secrets` as a new version of the encrypted env file under `master_key`. Synchronous.
Result<void> save_encrypted_env(const SecretMap& secrets, const std::string& master_key);

}  // namespace zelk
