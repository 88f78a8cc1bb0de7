// A map of names to secret values as a JSON object, members in the map's order; shared by the request and the
// response writers.
#pragma once

#include <string>

#include "json/writer.hpp"
#include "support/secrets.hpp"

namespace zelk {

inline void write_secret_map(std::string& out, const SecretMap& secrets) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : secrets) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
    out.push_back(':');
    json::write_string(out, value);
  }
  out.push_back('}');
}

}  // namespace zelk
