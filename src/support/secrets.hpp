// SecretMap: secret name -> value, owning its hash map. Every way a value leaves the map (replaced, erased,
// cleared, moved over, destroyed) wipes its bytes first, so a released secret does not linger in freed heap
// memory; values can be read but only changed through set(). wipe() and take() do the same for one string.
// Pure; used by protocol, session, run and handlers on any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>

namespace zelk {

// Overwrites the string's whole buffer (its capacity, so bytes a shorter value left behind go too) with zeros,
// in a way the compiler does not optimise away, and empties it.
void wipe(std::string& s);

// Moves the value out of `from` and wipes what `from` kept: a moved-from short string still holds its
// characters in its inline buffer.
std::string take(std::string& from);

class SecretMap {
  using Map = std::unordered_map<std::string, std::string>;

 public:
  using value_type = Map::value_type;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;  // values are never handed out for writing
  using size_type = Map::size_type;

  // Write access through secrets[name] = value goes through set().
  class Slot {
   public:
    Slot& operator=(std::string value) {
      map_.set(std::move(name_), std::move(value));
      return *this;
    }

   private:
    friend class SecretMap;
    Slot(SecretMap& map, std::string name) : map_(map), name_(std::move(name)) {}
    SecretMap& map_;
    std::string name_;
  };

  SecretMap() = default;
  SecretMap(std::initializer_list<value_type> entries);
  SecretMap(const SecretMap&) = default;
  SecretMap(SecretMap&& other) noexcept;
  SecretMap& operator=(const SecretMap& other);
  SecretMap& operator=(SecretMap&& other) noexcept;
  ~SecretMap();

  // Inserts or replaces; a replaced value is wiped first. The one way values change.
  void set(std::string name, std::string value);
  Slot operator[](std::string name) { return Slot(*this, std::move(name)); }
  // Copies an entry in (as set()).
  void insert(const value_type& entry) { set(entry.first, entry.second); }
  // Wipes and removes one value; returns how many were removed (0 or 1).
  size_type erase(const std::string& name);
  // Wipes every value, then removes all entries.
  void clear();
  void wipe_all() { clear(); }
  // Wipes every value to the empty string and keeps the names.
  void wipe_values();

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const std::string& name) const { return map_.find(name); }
  bool contains(const std::string& name) const { return map_.contains(name); }
  size_type count(const std::string& name) const { return map_.count(name); }
  const std::string& at(const std::string& name) const { return map_.at(name); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(size_type n) { map_.reserve(n); }

  friend bool operator==(const SecretMap& a, const SecretMap& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

}  // namespace zelk
