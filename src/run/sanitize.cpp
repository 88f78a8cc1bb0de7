#include "run/sanitize.hpp"

#include <string.h>  // memmem

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zelk {
namespace {

using Entry = SecretMap::value_type;

std::vector<const Entry*> pass_order(const SecretMap& secrets) {
  std::vector<const Entry*> order;
  order.reserve(secrets.size());
  for (const Entry& entry : secrets) {
    if (!entry.second.empty()) order.push_back(&entry);
  }
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (a->second.size() != b->second.size()) return a->second.size() > b->second.size();
    return a->first < b->first;
  });
  return order;
}

// glibc's memmem skips ahead by up to the needle's length per step; far faster than a first-byte scan when
// the value's first character is common in the output.
std::size_t find_value(std::string_view text, std::string_view value, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, value.data(), value.size());
  return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - text.data();
}

// Writes `text` with every non-overlapping occurrence of `value` replaced by `marker` into `out`. Returns
// false, leaving `out` untouched, when the value does not occur.
bool replace_all(std::string_view text, std::string_view value, std::string_view marker, std::string& out) {
  std::size_t hit = find_value(text, value, 0);
  if (hit == std::string_view::npos) return false;
  out.clear();
  out.reserve(marker.size() > value.size() ? text.size() + text.size() / 8 : text.size());
  std::size_t copied = 0;
  while (hit != std::string_view::npos) {
    out.append(text, copied, hit - copied);
    out.append(marker);
    copied = hit + value.size();
    hit = find_value(text, value, copied);
  }
  out.append(text, copied);
  return true;
}

// The same result as replace_all, written over `text` itself: for a marker no longer than the value, the write
// position never passes the read position, so no second buffer is needed. The freed tail is wiped.
bool replace_all_in_place(std::string& text, std::string_view value, std::string_view marker) {
  std::size_t hit = find_value(text, value, 0);
  if (hit == std::string_view::npos) return false;
  char* data = text.data();
  std::size_t read = 0;
  std::size_t write = 0;
  while (hit != std::string_view::npos) {
    std::memmove(data + write, data + read, hit - read);
    write += hit - read;
    std::memcpy(data + write, marker.data(), marker.size());
    write += marker.size();
    read = hit + value.size();
    hit = find_value(text, value, read);
  }
  std::memmove(data + write, data + read, text.size() - read);
  write += text.size() - read;
  OPENSSL_cleanse(data + write, text.size() - write);
  text.resize(write);
  return true;
}

}  // namespace

void sanitize_in_place(std::string& text, const SecretMap& secrets) {
  std::string scratch;
  for (const Entry* entry : pass_order(secrets)) {
    const std::string marker = "[REDACTED:" + entry->first + "]";
    if (marker.size() <= entry->second.size()) {
      replace_all_in_place(text, entry->second, marker);
    } else if (replace_all(text, entry->second, marker, scratch)) {
      text.swap(scratch);
    }
  }
  wipe(scratch);  // an earlier pass's text, values still in it
}

std::string sanitize_output(std::string_view output, const SecretMap& secrets) {
  std::string text(output);
  sanitize_in_place(text, secrets);
  return text;
}

}  // namespace zelk
