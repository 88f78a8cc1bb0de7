#include "run/substitute.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace zelk {
namespace {

struct Case {
  std::string command;
  SecretMap secrets;
  std::string expected;  // the substituted command, or the error message when `fails`
  bool fails = false;
};

TEST(SubstituteTest, ReplacesPlaceholdersExactly) {
  const std::vector<Case> cases = {
      {"echo hi", {{"A", "x"}}, "echo hi"},
      {"", {}, ""},
      {"$env[A]", {{"A", "v"}}, "v"},
      {"a $env[A] b $env[A] c", {{"A", "1"}}, "a 1 b 1 c"},
      {"$env[A]$env[B]", {{"A", "1"}, {"B", "22"}}, "122"},
      // Not placeholders: empty name, unclosed, other case, space after the prefix.
      {"$env[] $env[A", {{"A", "v"}}, "$env[] $env[A"},
      {"$ENV[A] $env [A] env[A]", {{"A", "v"}}, "$ENV[A] $env [A] env[A]"},
      // An empty name does not hide a placeholder right after it.
      {"$env[]$env[A]", {{"A", "v"}}, "$env[]v"},
      // The name runs to the first "]": spaces, "$", "[" and line breaks belong to it.
      {"$env[my key] $env[a$b] $env[x[y] $env[l1\nl2]",
       {{"my key", "1"}, {"a$b", "2"}, {"x[y", "3"}, {"l1\nl2", "4"}},
       "1 2 3 4"},
      {"$env[$env[A]]", {{"$env[A", "v"}, {"A", "no"}}, "v]"},
      {"$env[$env[A]]", {{"A", "v"}}, "Secret not found: $env[A", true},
      // Values are inserted verbatim and never scanned again.
      {"$env[A] $env[B]", {{"A", "$env[B]"}, {"B", "b"}}, "$env[B] b"},
      {"echo '$env[A]'", {{"A", "a'; rm -rf ~; '\\\"$(x)"}}, "echo 'a'; rm -rf ~; '\\\"$(x)'"},
      {"$env[A]", {{"A", ""}}, ""},
      {"$env[A]", {{"A", "  padded\n"}}, "  padded\n"},
      {"\xC3\xA9$env[\xC3\xA9]\xC3\xA9", {{"\xC3\xA9", "\xE2\x82\xAC"}}, "\xC3\xA9\xE2\x82\xAC\xC3\xA9"},
      // Missing names: the rightmost missing placeholder is named; nothing partial comes back.
      {"$env[A] $env[B] $env[C]", {{"A", "1"}, {"C", "3"}}, "Secret not found: B", true},
      {"$env[A] $env[B] $env[C]", {{"A", "1"}}, "Secret not found: C", true},
      {"$env[key]", {{"Key", "v"}}, "Secret not found: key", true},
      {"$env[ A]", {{"A", "v"}}, "Secret not found:  A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = substitute_secrets(c.command, c.secrets);
    if (c.fails) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(std::string_view(*result), c.expected);
    }
  }
}

// The substitution as first described: every match of the pattern collected on the original text with RE2, then
// replaced from the last to the first.
Result<std::string> reference(const std::string& command, const SecretMap& secrets) {
  static const RE2 pattern(R"(\$env\[([^\]]+)\])", RE2::Quiet);
  struct Match {
    std::size_t begin, length;
    std::string name;
  };
  std::vector<Match> matches;
  const re2::StringPiece input(command);
  re2::StringPiece groups[2];
  std::size_t offset = 0;
  while (pattern.Match(input, offset, input.size(), RE2::UNANCHORED, groups, 2)) {
    const auto begin = static_cast<std::size_t>(groups[0].data() - input.data());
    matches.push_back({begin, groups[0].size(), std::string(groups[1])});
    offset = begin + groups[0].size();
  }
  std::string result = command;
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    const auto found = secrets.find(it->name);
    if (found == secrets.end()) return fail("Secret not found: " + it->name);
    result.replace(it->begin, it->length, found->second);
  }
  return result;
}

TEST(SubstituteTest, AgreesWithThePatternOnRandomCommands) {
  const std::vector<std::string> pieces = {"$env[", "$", "env", "[", "]", "A", "B", "a b", "\n", "\xC3\xA9", "$env[A]"};
  const SecretMap secrets = {{"A", "<$env[B]>"}, {"B", "b"}, {"a b", ""}, {"A]", "never"}, {"\n", "nl"}};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string command;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) command += pieces[rng() % pieces.size()];
    SCOPED_TRACE(command);
    const Result<std::string> expected = reference(command, secrets);
    const auto actual = substitute_secrets(command, secrets);
    ASSERT_EQ(actual.ok(), expected.ok());
    if (expected.ok()) {
      ASSERT_EQ(std::string_view(*actual), *expected);
    } else {
      ASSERT_EQ(actual.error(), expected.error());
    }
  }
}

TEST(SubstituteTest, RefusesAResultOverTheSizeLimitBeforeBuildingIt) {
  const SecretMap secrets = {{"BIG", std::string(1 << 20, 'v')}, {"SMALL", "1234"}};
  struct Case {
    std::string command;
    std::size_t limit;
    std::string error;  // empty: substituted
  };
  const std::vector<Case> cases = {
      {"echo $env[SMALL]", 9, ""},
      {"echo $env[SMALL]", 8, "Command too long after substitution: 9 bytes (the limit for one shell script is 8 bytes)"},
      // Two thousand copies of a 1 MiB value: the size is known without building two gigabytes.
      {[] {
         std::string c;
         for (int i = 0; i < 2000; ++i) c += "$env[BIG]";
         return c;
       }(),
       131055, "Command too long after substitution: 2097152000 bytes (the limit for one shell script is 131055 bytes)"},
      // A missing name is still reported first.
      {"$env[BIG] $env[NOPE]", 10, "Secret not found: NOPE"},
  };
  for (const Case& c : cases) {
    const auto result = substitute_secrets(c.command, secrets, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(std::string_view(*result), "echo 1234");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelk
