/*
 * Checks the text form of single values, lists and maps through Text and JoinText, then the verbs
 * of Sprintf, including a missing operand and a trailing "%".
 */
#include "qvutils/base/textform.h"

#include <gtest/gtest.h>

#include "qvutils/errors/errors.h"

namespace qvutils {
namespace {

TEST(TextForm, DefaultTextOfValues) {
  std::vector<std::string> args{"./qvusbagent", "-t"};
  std::unordered_map<std::string, std::string> id{{"b", "2"}, {"a", "1"}};
  std::optional<int> none;
  EXPECT_EQ(Text("plain"), "plain");
  EXPECT_EQ(Text(int64_t{-9000000000}), "-9000000000");
  // A uint8_t must print as a number, not as the character with that code.
  EXPECT_EQ(Text(uint8_t{7}), "7");
  EXPECT_EQ(Text(true), "true");
  EXPECT_EQ(Text(nullptr), "<nil>");
  EXPECT_EQ(Text(none), "<nil>");
  EXPECT_EQ(Text(args), "[./qvusbagent -t]");
  EXPECT_EQ(Text(std::vector<std::string>{}), "[]");
  // Inserted as b, a: the sorted output does not depend on the hash order.
  EXPECT_EQ(Text(id), "map[a:1 b:2]");
  EXPECT_EQ(Text(errors::HttpRequestFailed), "HTTP Request failed");
  EXPECT_EQ(JoinText("Received Arguments :", args, 3), "Received Arguments : [./qvusbagent -t] 3");
}

TEST(TextForm, Sprintf) {
  EXPECT_EQ(Sprintf("%s took %d ms (%v)%%", "post", 12, true), "post took 12 ms (true)%");
  EXPECT_EQ(Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  // The missing operand is reported in place, with its verb.
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

}  // namespace
}  // namespace qvutils
