#include "run/sanitize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zelk {
namespace {

struct Case {
  std::string text;
  SecretMap secrets;
  std::string expected;
};

TEST(SanitizeTest, RedactsEveryValue) {
  const std::vector<Case> cases = {
      {"token abc here", {}, "token abc here"},
      {"some output", {{"EMPTY", ""}}, "some output"},
      {"", {{"A", "abc"}}, ""},
      {"nothing to see", {{"A", "abc"}}, "nothing to see"},
      {"key=abc;", {{"A", "abc"}}, "key=[REDACTED:A];"},
      {"abcabc", {{"A", "abc"}}, "[REDACTED:A][REDACTED:A]"},
      // Occurrences do not overlap: the search resumes after each one.
      {"aaa", {{"A", "aa"}}, "[REDACTED:A]a"},
      {"aaaa", {{"A", "aa"}}, "[REDACTED:A][REDACTED:A]"},
      // Longest value first: a value containing another is redacted whole under its own name.
      {"abcdef abc", {{"A", "abc"}, {"B", "abcdef"}}, "[REDACTED:B] [REDACTED:A]"},
      // Names are not searched for; they only appear inside markers.
      {"API_KEY=s3cr3t", {{"API_KEY", "s3cr3t"}}, "API_KEY=[REDACTED:API_KEY]"},
      // Exact and case-sensitive; encoded forms are not redacted.
      {"ABC abc YWJj", {{"A", "abc"}}, "ABC [REDACTED:A] YWJj"},
      // No minimum length.
      {"a-b-a", {{"A", "a"}}, "[REDACTED:A]-b-[REDACTED:A]"},
      // A later (shorter) pass may rewrite a marker written before it.
      {"xyzw", {{"LONG", "xyzw"}, {"E", "E"}}, "[R[REDACTED:E]DACT[REDACTED:E]D:LONG]"},
      // Multi-byte values and values spanning lines.
      {"p\xC3\xA9\nq", {{"U", "\xC3\xA9\nq"}}, "p[REDACTED:U]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitize_output(c.text, c.secrets), c.expected);
    std::string in_place = c.text;
    sanitize_in_place(in_place, c.secrets);
    EXPECT_EQ(in_place, c.expected);
  }
}

// The redaction as first described: one std::string::find pass per value, longest first (equal lengths by
// name), each on the previous pass's text.
std::string reference(std::string text, const SecretMap& secrets) {
  std::vector<std::pair<std::string, std::string>> entries(secrets.begin(), secrets.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second.size() != b.second.size() ? a.second.size() > b.second.size() : a.first < b.first;
  });
  for (const auto& [name, value] : entries) {
    if (value.empty()) continue;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(value, pos)) != std::string::npos; pos = hit + value.size()) {
      next.append(text, pos, hit - pos).append("[REDACTED:").append(name).append("]");
    }
    text = next.append(text, pos);
  }
  return text;
}

TEST(SanitizeTest, AgreesWithPlainPassesOnRandomText) {
  // Small alphabets make values overlap, contain each other and share prefixes; "abR[]:ED" also makes values
  // that occur inside or across markers (they keep their own pass), "abc" and "ab" only values that share the
  // one scan (clusters of overlapping occurrences), "xyz-" long texts with rare values.
  struct Alphabet {
    std::string chars;
    std::size_t max_value;
    std::size_t max_text;
    int max_secrets;
  };
  const std::vector<Alphabet> alphabets = {
      {"abR[]:ED", 3, 40, 5}, {"abc", 4, 60, 8}, {"ab", 6, 80, 6}, {"xyzAB-", 8, 400, 12}, {"aEDR", 3, 50, 6}};
  std::mt19937 rng(777);
  for (const Alphabet& alphabet : alphabets) {
    auto random_string = [&](std::size_t max) {
      std::string s(rng() % (max + 1), ' ');
      for (char& ch : s) ch = alphabet.chars[rng() % alphabet.chars.size()];
      return s;
    };
    for (int round = 0; round < 5000; ++round) {
      SecretMap secrets;
      const int count = static_cast<int>(rng() % (alphabet.max_secrets + 1));
      // Names drawn from the alphabet's letters too, so values can sit inside markers.
      for (int i = 0; i < count; ++i) {
        secrets[std::string("S").append(random_string(2)).append(std::to_string(i))] = random_string(alphabet.max_value);
      }
      const std::string text = random_string(alphabet.max_text);
      SCOPED_TRACE(alphabet.chars + ": " + text);
      const std::string expected = reference(text, secrets);
      ASSERT_EQ(sanitize_output(text, secrets), expected);
      WipedString bounded = to_wiped(text);
      ASSERT_TRUE(redact_output(bounded, secrets, expected.size()));
      ASSERT_EQ(std::string_view(bounded), expected);
      if (!expected.empty()) {
        WipedString too_small = to_wiped(text);
        ASSERT_FALSE(redact_output(too_small, secrets, expected.size() - 1));
        ASSERT_TRUE(too_small.empty());
      }
    }
  }
}

TEST(SanitizeTest, LongRunsOfOverlappingOccurrences) {
  // One cluster of overlapping occurrences as long as the text: resolved by plain passes, still exact.
  const std::string text = std::string(50000, 'a') + "b" + std::string(9999, 'a');
  const std::vector<SecretMap> maps = {
      {{"A", "a"}}, {{"AA", "aa"}, {"A", "a"}}, {{"AAA", "aaa"}, {"AB", "ab"}}, {{"X", "aab"}, {"Y", "aa"}}};
  for (const SecretMap& secrets : maps) {
    ASSERT_EQ(sanitize_output(text, secrets), reference(text, secrets));
  }
}

TEST(SanitizeTest, AgreesWithPlainPassesWhenValuesAreLongerThanTheirMarkers) {
  // Values at least as long as their markers are redacted in the text's own buffer. Texts are made of whole
  // values, their halves and stray letters, so occurrences overlap, touch and repeat; the alphabets leave the
  // values out of the markers, and "aD" puts marker letters in them.
  std::mt19937 rng(4242);
  for (const std::string chars : {"ab", "abc", "aD"}) {
    for (int round = 0; round < 3000; ++round) {
      SecretMap secrets;
      std::vector<std::string> values;
      const int count = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) {
        std::string value(12 + rng() % 8, ' ');
        for (char& ch : value) ch = chars[rng() % chars.size()];
        secrets[std::string(1, static_cast<char>('A' + i))] = value;  // marker "[REDACTED:A]": 12 bytes
        values.push_back(value);
      }
      std::string text;
      for (int piece = 0, pieces = static_cast<int>(rng() % 12); piece < pieces; ++piece) {
        const std::string& value = values[rng() % values.size()];
        switch (rng() % 4) {
          case 0: text += value.substr(0, value.size() / 2); break;
          case 1: text += value.substr(value.size() / 3); break;
          case 2: text += chars[rng() % chars.size()]; break;
          default: text += value;
        }
      }
      SCOPED_TRACE(chars + ": " + text);
      const std::string expected = reference(text, secrets);
      WipedString redacted = to_wiped(text);
      ASSERT_TRUE(redact_output(redacted, secrets, text.size()));
      ASSERT_EQ(std::string_view(redacted), expected);
    }
  }
  // Resolved clusters followed by one too long to settle alone: the text is finished by plain passes from where
  // the scan stopped, still exact.
  const SecretMap secrets = {{"L", std::string(20, 'a')}, {"S", std::string(14, 'a')}, {"B", "b" + std::string(13, 'a')}};
  const std::string text = "x" + std::string(30, 'a') + "yb" + std::string(40, 'a') + "z" + std::string(80000, 'a') + "b" +
                           std::string(17, 'a');
  WipedString redacted = to_wiped(text);
  ASSERT_TRUE(redact_output(redacted, secrets, text.size()));
  EXPECT_EQ(std::string_view(redacted), reference(text, secrets));
}

TEST(SanitizeTest, GrowthStopsAtTheLimit) {
  // A one-character value makes the text twelve times longer: refused before the text is built.
  SecretMap secrets = {{"A", "a"}};
  WipedString text(1 << 20, 'a');
  EXPECT_FALSE(redact_output(text, secrets, 4u << 20));
  EXPECT_TRUE(text.empty());
  WipedString fits(1000, 'a');
  EXPECT_TRUE(redact_output(fits, secrets, 12000));
  EXPECT_EQ(fits.size(), 12000u);
}

TEST(SanitizeTest, HandlesLargeOutputWithManySecrets) {
  std::string text;
  for (int line = 0; line < 20000; ++line) {
    text += "line " + std::to_string(line) + " token-" + std::to_string(line % 97) + " done\n";
  }
  SecretMap secrets;
  for (int i = 0; i < 100; ++i) {
    secrets[std::string("K").append(std::to_string(i))] = std::string("token-").append(std::to_string(i)).append(" ");
  }
  EXPECT_EQ(sanitize_output(text, secrets), reference(text, secrets));
}

}  // namespace
}  // namespace zelk
