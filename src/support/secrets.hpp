// SecretMap: secret name -> value. Every copy wipes its values' bytes when it is destroyed or cleared, so a
// released secret does not linger in freed heap memory. wipe() does the same for any one string.
// Pure; used by protocol, session, subprocess and handlers on any thread.
#pragma once

#include <string>
#include <unordered_map>

namespace zelk {

// Overwrites the string's bytes with zeros (not optimised away) and empties it.
void wipe(std::string& s);

class SecretMap : public std::unordered_map<std::string, std::string> {
 public:
  using Base = std::unordered_map<std::string, std::string>;
  using Base::Base;
  SecretMap() = default;
  SecretMap(const SecretMap&) = default;
  SecretMap(SecretMap&&) noexcept = default;
  SecretMap& operator=(const SecretMap& other);
  SecretMap& operator=(SecretMap&& other) noexcept;
  ~SecretMap();

  // Wipes every value, then removes all entries.
  void wipe_all();
};

}  // namespace zelk
