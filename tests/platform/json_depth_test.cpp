#include "platform/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmer {
namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonNesting, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    int max_depth;
    bool within;
  };
  const Case cases[] = {
      {"flat value", "42", 0, true},
      {"one level", R"({"a":1})", 1, true},
      {"two levels", R"({"a":[1]})", 1, false},
      {"siblings do not add up", R"([[1],[2],{"b":3}])", 2, true},
      {"brackets in a string", R"({"a":"[[[[{{{{"})", 1, true},
      {"escaped quote keeps the string open", R"({"a":"\"[[["})", 1, true},
      {"escaped backslash closes it", R"({"a":"\\",  "b":[[1]]})", 2, false},
      {"at the limit", nested(kMaxJsonDepth), kMaxJsonDepth, true},
      {"one past the limit", nested(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {"unclosed brackets still count", std::string(300, '{'), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_nesting_within(c.text, c.max_depth), c.within);
  }
  EXPECT_TRUE(json_nesting_within(nested(kMaxJsonDepth)));
  EXPECT_FALSE(json_nesting_within(nested(kMaxJsonDepth + 1, '{', '}')));
}

}  // namespace
}  // namespace quillmer
