#include "run/sanitize.hpp"

#include <string.h>  // memmem

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelk {
namespace {

struct Pattern {
  std::string_view value;
  std::string marker;
};

// Non-empty values in pass order: longest first, equal lengths by name.
std::vector<Pattern> pass_order(const SecretMap& secrets) {
  std::vector<const SecretMap::value_type*> entries;
  for (const auto& entry : secrets) {
    if (!entry.second.empty()) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    if (a->second.size() != b->second.size()) return a->second.size() > b->second.size();
    return a->first < b->first;
  });
  std::vector<Pattern> order;
  order.reserve(entries.size());
  for (const auto* entry : entries) order.push_back({entry->second, "[REDACTED:" + entry->first + "]"});
  return order;
}

// A value that could occur inside a marker or across its edge: only such a value can see what an earlier pass
// wrote. Any overlap with a marker means the value holds its "[" or its "]", or lies wholly inside it.
bool marker_sensitive(std::string_view value, const std::vector<Pattern>& order) {
  if (value.find_first_of("[]") != std::string_view::npos) return true;
  return std::any_of(order.begin(), order.end(),
                     [&](const Pattern& p) { return p.marker.find(value) != std::string::npos; });
}

enum class Outcome { Unchanged, Replaced, TooLarge };
constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// glibc's memmem skips ahead by up to the needle's length per step.
std::size_t find_value(std::string_view text, std::string_view value, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, value.data(), value.size());
  return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - text.data();
}

// One plain pass: every non-overlapping occurrence of `p.value` in `text`, left to right, becomes the marker.
template <class String>
Outcome replace_all(std::string_view text, const Pattern& p, String& out, std::size_t max_size) {
  std::size_t hit = find_value(text, p.value, 0);
  if (hit == std::string_view::npos) return Outcome::Unchanged;
  out.clear();
  out.reserve(p.marker.size() > p.value.size() ? text.size() + text.size() / 8 : text.size());
  std::size_t copied = 0;
  while (hit != std::string_view::npos) {
    out.append(text.data() + copied, hit - copied);
    out.append(p.marker);
    if (out.size() > max_size) return Outcome::TooLarge;
    copied = hit + p.value.size();
    hit = find_value(text, p.value, copied);
  }
  out.append(text.data() + copied, text.size() - copied);
  return out.size() > max_size ? Outcome::TooLarge : Outcome::Replaced;
}

// The same written over `text` itself, for a marker no longer than its value: the write position never passes the
// read position. The freed tail is wiped.
template <class String>
bool replace_all_in_place(String& text, const Pattern& p) {
  std::size_t hit = find_value(text, p.value, 0);
  if (hit == std::string_view::npos) return false;
  char* data = text.data();
  std::size_t read = 0;
  std::size_t write = 0;
  while (hit != std::string_view::npos) {
    std::memmove(data + write, data + read, hit - read);
    write += hit - read;
    std::memcpy(data + write, p.marker.data(), p.marker.size());
    write += p.marker.size();
    read = hit + p.value.size();
    hit = find_value(text, p.value, read);
  }
  std::memmove(data + write, data + read, text.size() - read);
  write += text.size() - read;
  OPENSSL_cleanse(data + write, text.size() - write);
  text.resize(write);
  return true;
}

// Every occurrence of any of a set of values, reported by start offset in increasing order (all values that
// start at one offset together): Wu-Manber, with two-byte blocks over the first `window_` bytes of every value.
// A block that ends no value's window lets the scan skip ahead by the window's length less one.
class MultiSearch {
 public:
  explicit MultiSearch(const std::vector<const Pattern*>& patterns) : patterns_(patterns) {
    std::size_t shortest = MAX_WINDOW;
    for (const Pattern* p : patterns_) shortest = std::min(shortest, p->value.size());
    window_ = shortest;
    block_ = window_ >= 2 ? 2 : 1;
    // Two-byte blocks are hashed into a table sized to the blocks the values hold (about 1 in 16 entries used),
    // so a few short values cost a small table and a hundred long ones a sparse one.
    std::size_t blocks = patterns_.size() * (window_ - block_ + 1);
    bits_ = 8;
    while (block_ == 2 && bits_ < 16 && (std::size_t{1} << bits_) < blocks * 16) ++bits_;
    const std::size_t table = std::size_t{1} << bits_;
    shift_.assign(table, static_cast<std::uint16_t>(window_ - block_ + 1));
    std::vector<std::uint32_t> count(table + 1, 0);
    for (const Pattern* p : patterns_) {
      const auto* v = reinterpret_cast<const unsigned char*>(p->value.data());
      for (std::size_t end = block_ - 1; end < window_; ++end) {
        auto& s = shift_[block_at(v, end)];
        s = std::min<std::uint16_t>(s, static_cast<std::uint16_t>(window_ - 1 - end));
      }
      ++count[block_at(v, window_ - 1) + 1];
    }
    for (std::size_t i = 1; i <= table; ++i) count[i] += count[i - 1];
    bucket_begin_ = count;
    bucket_.resize(patterns_.size());
    for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
      const auto* v = reinterpret_cast<const unsigned char*>(patterns_[i]->value.data());
      bucket_[count[block_at(v, window_ - 1)]++] = i;
    }
  }

  // Calls `found(offset, pattern index)` for every occurrence; stops early when it returns false.
  template <class Found>
  bool scan(std::string_view text, Found&& found) const {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t pos = window_ - 1; pos < n;) {
      const std::size_t block = block_at(t, pos);
      if (const std::size_t s = shift_[block]; s != 0) {
        pos += s;
        continue;
      }
      const std::size_t start = pos + 1 - window_;
      for (std::uint32_t k = bucket_begin_[block]; k < bucket_begin_[block + 1]; ++k) {
        const std::string_view value = patterns_[bucket_[k]]->value;
        if (n - start >= value.size() && std::memcmp(t + start, value.data(), value.size()) == 0) {
          if (!found(start, bucket_[k])) return false;
        }
      }
      ++pos;
    }
    return true;
  }

 private:
  static constexpr std::size_t MAX_WINDOW = 256;
  std::size_t block_at(const unsigned char* p, std::size_t end) const {
    if (block_ == 1) return p[end];
    const std::uint32_t pair = (std::uint32_t{p[end - 1]} << 8) | p[end];
    return (pair * 0x9E3779B1u) >> (32 - bits_);
  }

  const std::vector<const Pattern*>& patterns_;
  std::size_t window_ = 1;
  std::size_t block_ = 1;
  unsigned bits_ = 8;
  std::vector<std::uint16_t> shift_;
  std::vector<std::uint32_t> bucket_begin_;
  std::vector<std::uint32_t> bucket_;
};

// Where replace_group puts its result: a separate string (CopySink), or the text itself (InPlaceSink) when no
// marker of the group is longer than its value. Written over itself, the text's write position never passes the
// position still to be read: a lone occurrence becomes a marker no longer than it, and a cluster's piece is
// copied out before its passes, which never make it longer.
template <class String>
struct CopySink {
  std::string_view text;
  String& out;

  void keep(std::size_t from, std::size_t to) {
    if (out.empty()) out.reserve(text.size() + text.size() / 16 + 64);
    out.append(text.data() + from, to - from);
  }
  void put(std::string_view s) { out.append(s); }
  std::size_t size() const { return out.size(); }
  // The text from `from` on is unchanged.
  void finish(std::size_t from) { out.append(text.data() + from, text.size() - from); }
  // Stopped part way: the text itself was never touched.
  void abandon(std::size_t) {}
};

template <class String>
struct InPlaceSink {
  String& text;
  std::size_t written = 0;

  void keep(std::size_t from, std::size_t to) {
    std::memmove(text.data() + written, text.data() + from, to - from);
    written += to - from;
  }
  void put(std::string_view s) {
    std::memcpy(text.data() + written, s.data(), s.size());
    written += s.size();
  }
  std::size_t size() const { return written; }
  void finish(std::size_t from) {
    keep(from, text.size());
    OPENSSL_cleanse(text.data() + written, text.size() - written);
    text.resize(written);
  }
  // Stopped part way: the text is made whole again, its finished part followed by the unread rest. No
  // occurrence crosses the boundary between them, so further passes over it give the result of passes over
  // the original text.
  void abandon(std::size_t from) { finish(from); }
};

// One scan for a group of values none of which can occur in or across a marker, with the result of their
// passes in order (the group's order is the pass order). Occurrences that overlap one another form a cluster;
// clusters do not interact, so a lone occurrence is simply replaced and a cluster gets the plain passes over its
// own few bytes. Returns TooLarge also when a cluster grows past CLUSTER_LIMIT occurrences (a text made of
// overlapping repeats): the caller then runs the plain passes, which need no memory per occurrence.
template <class Sink>
Outcome replace_group(std::string_view text, const std::vector<const Pattern*>& group, Sink& sink,
                      std::size_t max_size, bool& gave_up) {
  constexpr std::size_t CLUSTER_LIMIT = 4096;
  struct Occurrence {
    std::size_t at;
    std::uint32_t pattern;
  };
  std::vector<Occurrence> cluster;
  std::size_t cluster_end = 0;
  std::size_t copied = 0;
  bool too_large = false;

  auto flush = [&] {
    if (cluster.empty()) return true;
    const std::size_t begin = cluster.front().at;
    sink.keep(copied, begin);
    if (cluster.size() == 1) {
      sink.put(group[cluster.front().pattern]->marker);
    } else {
      std::vector<std::uint32_t> present;
      for (const Occurrence& o : cluster) present.push_back(o.pattern);
      std::sort(present.begin(), present.end());
      present.erase(std::unique(present.begin(), present.end()), present.end());
      std::string piece(text.substr(begin, cluster_end - begin));
      std::string next;
      for (std::uint32_t i : present) {
        // Unbounded: a cluster is a few values long; the limit is checked on the whole text below.
        if (replace_all(piece, *group[i], next, NO_LIMIT) == Outcome::Replaced) piece.swap(next);
      }
      sink.put(piece);
      wipe(piece);
      wipe(next);
    }
    copied = cluster_end;
    cluster.clear();
    if (sink.size() > max_size) too_large = true;
    return !too_large;
  };

  const MultiSearch search(group);
  const bool finished = search.scan(text, [&](std::size_t at, std::uint32_t pattern) {
    const std::size_t end = at + group[pattern]->value.size();
    if (!cluster.empty() && at < cluster_end) {
      cluster.push_back({at, pattern});
      cluster_end = std::max(cluster_end, end);
      if (cluster.size() > CLUSTER_LIMIT) {
        gave_up = true;
        return false;
      }
      return true;
    }
    if (!flush()) return false;
    cluster.push_back({at, pattern});
    cluster_end = end;
    return true;
  });
  if (gave_up) {
    sink.abandon(copied);
    return Outcome::TooLarge;
  }
  if (!finished || !flush()) return Outcome::TooLarge;
  if (copied == 0) return Outcome::Unchanged;
  sink.finish(copied);
  return sink.size() > max_size ? Outcome::TooLarge : Outcome::Replaced;
}

// Plain passes, one per value of `group`, each over the previous one's result.
template <class String>
bool plain_passes(String& text, const std::vector<const Pattern*>& group, String& scratch, std::size_t max_size) {
  for (const Pattern* p : group) {
    if (p->marker.size() <= p->value.size()) {
      replace_all_in_place(text, *p);
      continue;
    }
    const Outcome outcome = replace_all(text, *p, scratch, max_size);
    if (outcome == Outcome::TooLarge) return false;
    if (outcome == Outcome::Replaced) text.swap(scratch);
  }
  return true;
}

template <class String>
bool redact(String& text, const SecretMap& secrets, std::size_t max_size) {
  const std::vector<Pattern> order = pass_order(secrets);
  String scratch;
  bool fits = true;
  // Runs of values that can share one scan, separated by values that need a pass of their own.
  for (std::size_t i = 0; fits && i < order.size();) {
    std::vector<const Pattern*> group;
    if (marker_sensitive(order[i].value, order)) {
      group.push_back(&order[i++]);
      fits = plain_passes(text, group, scratch, max_size);
      wipe(scratch);
      continue;
    }
    while (i < order.size() && !marker_sensitive(order[i].value, order)) group.push_back(&order[i++]);
    bool gave_up = false;
    // The usual case (values longer than their markers) rewrites the text where it lies: no second buffer to
    // fault in, fill and wipe.
    if (std::all_of(group.begin(), group.end(), [](const Pattern* p) { return p->marker.size() <= p->value.size(); })) {
      InPlaceSink<String> sink{text};
      const Outcome outcome = replace_group(std::string_view(text), group, sink, max_size, gave_up);
      if (gave_up) {
        fits = plain_passes(text, group, scratch, max_size);
      } else if (outcome == Outcome::TooLarge) {
        fits = false;
      }
      wipe(scratch);
      continue;
    }
    CopySink<String> sink{text, scratch};
    scratch.clear();
    const Outcome outcome = replace_group(std::string_view(text), group, sink, max_size, gave_up);
    if (gave_up) {
      wipe(scratch);
      fits = plain_passes(text, group, scratch, max_size);
    } else if (outcome == Outcome::TooLarge) {
      fits = false;
    } else if (outcome == Outcome::Replaced) {
      text.swap(scratch);
    }
    wipe(scratch);
  }
  wipe(scratch);  // an earlier pass's text, values still in it
  if (fits && text.size() <= max_size) return true;
  wipe(text);
  return false;
}

}  // namespace

void sanitize_in_place(std::string& text, const SecretMap& secrets) {
  redact(text, secrets, NO_LIMIT);
}

std::string sanitize_output(std::string_view output, const SecretMap& secrets) {
  std::string text(output);
  sanitize_in_place(text, secrets);
  return text;
}

bool redact_output(WipedString& text, const SecretMap& secrets, std::size_t max_size) {
  return redact(text, secrets, max_size);
}

}  // namespace zelk
