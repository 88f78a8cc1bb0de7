#include "support/secrets.hpp"

#include <openssl/crypto.h>

namespace zelk {

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

SecretMap& SecretMap::operator=(const SecretMap& other) {
  if (this != &other) {
    wipe_all();
    Base::operator=(other);
  }
  return *this;
}

SecretMap& SecretMap::operator=(SecretMap&& other) noexcept {
  if (this != &other) {
    wipe_all();
    Base::operator=(std::move(other));
  }
  return *this;
}

SecretMap::~SecretMap() { wipe_all(); }

void SecretMap::wipe_all() {
  for (auto& entry : *this) wipe(entry.second);
  Base::clear();
}

}  // namespace zelk
