// Secret containers: what leaves a SecretMap, a moved-from string or a revealing response is wiped.
#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// wipe() clears the whole buffer, including what an earlier, longer value left past the current size.
TEST(Wipe, ClearsTheWholeBufferAndTakeLeavesNothingInTheSource) {
  std::string long_value(100, 'x');
  long_value.resize(3);
  const char* buffer = long_value.data();
  const std::size_t capacity = long_value.capacity();
  wipe(long_value);
  EXPECT_TRUE(long_value.empty());
  EXPECT_EQ(long_value.data(), buffer);
  EXPECT_TRUE(all_zero(buffer, capacity));

  for (const std::string& value : {std::string("short"), std::string(64, 's')}) {
    std::string source = value;
    const std::string moved = take(source);
    EXPECT_EQ(moved, value);
    EXPECT_TRUE(source.empty());
    // A short string is copied by a move: its inline buffer would still hold the characters.
    EXPECT_TRUE(all_zero(source.data(), source.capacity())) << value.size();
  }
}

TEST(SecretMap, SetReplacesEraseAndClearRemoveAndMovesLeaveTheSourceEmpty) {
  SecretMap map{{"A", "1"}, {"B", "2"}, {"A", "3"}};  // a name given twice keeps its last value
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("A"), "3");
  map.set("B", "two");
  map["C"] = "three";
  EXPECT_EQ(map.at("B"), "two");
  EXPECT_EQ(map.at("C"), "three");
  EXPECT_EQ(map.erase("B"), 1u);
  EXPECT_EQ(map.erase("B"), 0u);
  EXPECT_FALSE(map.contains("B"));

  SecretMap copy = map;
  EXPECT_EQ(copy, map);
  SecretMap moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the source is defined to be empty
  EXPECT_EQ(moved, map);
  SecretMap assigned{{"OLD", "old"}};
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned, map);
  EXPECT_FALSE(assigned.contains("OLD"));

  map.wipe_values();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("A"), "");
  map.clear();
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace zelk
