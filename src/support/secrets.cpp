/*
 * Every mutating path wipes a value's bytes before the hash map overwrites or drops it, and both
 * move operations also wipe whatever the moved-from map still holds, leaving it empty.
 */
#include "support/secrets.hpp"

#include <openssl/crypto.h>

namespace zelk {

void wipe(std::string& s) {
  // The whole buffer: a value once longer than the current one left its tail there.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

std::string take(std::string& from) {
  std::string out = std::move(from);
  wipe(from);
  return out;
}

SecretMap::SecretMap(std::initializer_list<value_type> entries) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}

// other.clear() wipes anything the moved-from map kept, so no second copy of a value outlives the
// move.
SecretMap::SecretMap(SecretMap&& other) noexcept : map_(std::move(other.map_)) { other.clear(); }

SecretMap& SecretMap::operator=(const SecretMap& other) {
  if (this != &other) {
    // Clearing first wipes this map's old values; a plain map assignment would free their buffers
    // without wiping them.
    clear();
    map_ = other.map_;
  }
  return *this;
}

SecretMap& SecretMap::operator=(SecretMap&& other) noexcept {
  if (this != &other) {
    clear();
    map_ = std::move(other.map_);
    other.clear();
  }
  return *this;
}

SecretMap::~SecretMap() { clear(); }

void SecretMap::set(std::string name, std::string value) {
  auto [slot, inserted] = map_.try_emplace(std::move(name));
  // The wipe comes before the move-assignment because assigning over the old string would free its
  // buffer with the old bytes still in it.
  if (!inserted) wipe(slot->second);
  slot->second = std::move(value);
  wipe(value);  // a short value was copied, not stolen
}

SecretMap::size_type SecretMap::erase(const std::string& name) {
  auto found = map_.find(name);
  if (found == map_.end()) return 0;
  wipe(found->second);
  map_.erase(found);
  return 1;
}

void SecretMap::wipe_values() {
  for (auto& entry : map_) wipe(entry.second);
}

void SecretMap::clear() {
  for (auto& entry : map_) wipe(entry.second);
  map_.clear();
}

}  // namespace zelk
