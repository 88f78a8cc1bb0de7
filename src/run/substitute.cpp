#include "run/substitute.hpp"

#include <string>
#include <vector>

namespace zelk {
namespace {

struct Placeholder {
  std::size_t begin;  // offset of "$env["
  std::size_t end;    // one past the closing "]"
  std::string_view name;
};

// Equivalent to a leftmost-first, non-overlapping scan with the pattern \$env\[([^\]]+)\]: the name runs to the
// first "]", so the only candidates that fail are an empty name and a missing "]".
std::vector<Placeholder> find_placeholders(std::string_view command) {
  constexpr std::string_view prefix = "$env[";
  std::vector<Placeholder> found;
  std::size_t pos = 0;
  while ((pos = command.find(prefix, pos)) != std::string_view::npos) {
    const std::size_t name_begin = pos + prefix.size();
    const std::size_t close = command.find(']', name_begin);
    if (close == std::string_view::npos) break;  // no "]" left: no later candidate can match either
    if (close == name_begin) {                    // "$env[]" stays literal
      pos += 1;
      continue;
    }
    found.push_back({pos, close + 1, command.substr(name_begin, close - name_begin)});
    pos = close + 1;
  }
  return found;
}

}  // namespace

Result<WipedString> substitute_secrets(std::string_view command, const SecretMap& secrets, std::size_t max_size) {
  const std::vector<Placeholder> placeholders = find_placeholders(command);

  // Every name is checked before any text is built, rightmost first, so the error names the rightmost
  // missing placeholder and no partial result ever exists.
  std::vector<const std::string*> values(placeholders.size());
  for (std::size_t i = placeholders.size(); i-- > 0;) {
    const auto it = secrets.find(std::string(placeholders[i].name));
    if (it == secrets.end()) return fail("Secret not found: " + std::string(placeholders[i].name));
    values[i] = &it->second;
  }

  // Each value at most replaces one placeholder's bytes, so the sum cannot wrap for any request that fits in
  // memory; it is compared before a byte of the result exists.
  std::size_t size = command.size();
  for (std::size_t i = 0; i < placeholders.size(); ++i) {
    size = size - (placeholders[i].end - placeholders[i].begin) + values[i]->size();
  }
  if (size > max_size) {
    return fail("Command too long after substitution: " + std::to_string(size) +
                " bytes (the limit for one shell script is " + std::to_string(max_size) + " bytes)");
  }
  WipedString result;
  result.reserve(size);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < placeholders.size(); ++i) {
    result.append(command, copied, placeholders[i].begin - copied);
    result.append(*values[i]);
    copied = placeholders[i].end;
  }
  result.append(command, copied);
  return result;
}

}  // namespace zelk
