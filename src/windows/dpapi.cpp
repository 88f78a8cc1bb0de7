#include "windows/dpapi.hpp"

namespace zelk {

Result<void> save_encrypted_env(const SecretMap&, const std::string&) {
  // Only a session holding a master key gets here, and nothing in this build sets one.
  return fail("Encrypted env files are not supported in this build");
}

}  // namespace zelk
