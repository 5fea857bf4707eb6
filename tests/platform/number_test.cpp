#include "platform/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillmer {
namespace {

TEST(NumberText, IntegersAndDoublesInTheirShortestForm) {
  struct Case {
    Number value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Number::integer(90), "90"},
      {Number::integer(-7), "-7"},
      {Number::integer(0), "0"},
      {Number::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Number::real(90.0), "90.0"},
      {Number::real(0.0), "0.0"},
      {Number::real(-0.0), "-0.0"},
      {Number::real(-2.5), "-2.5"},
      {Number::real(0.1), "0.1"},
      {Number::real(39.90000000000001), "39.90000000000001"},
      {Number::real(116.40400000000001), "116.40400000000001"},
      // Positional from 1e-4 up to below 1e16.
      {Number::real(0.0001), "0.0001"},
      {Number::real(0.00012), "0.00012"},
      {Number::real(1e15), "1000000000000000.0"},
      {Number::real(9999999999999998.0), "9999999999999998.0"},
      {Number::real(123456.789), "123456.789"},
      // Exponent form outside that range: sign and at least two digits.
      {Number::real(1e-05), "1e-05"},
      {Number::real(9.99e-05), "9.99e-05"},
      {Number::real(-1.5e-07), "-1.5e-07"},
      {Number::real(1e16), "1e+16"},
      {Number::real(1.2345e20), "1.2345e+20"},
      {Number::real(1e100), "1e+100"},
      {Number::real(5e-324), "5e-324"},
      {Number::real(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
    if (!c.value.is_integer()) {
      EXPECT_EQ(number_text(c.value.value()), c.text);
    }
  }
}

TEST(NumberText, RoundingTakesTheNearestDecimalOfTheExactDouble) {
  EXPECT_EQ(number_text(round_decimals(Number::real(2.675), 2)), "2.67");  // 2.67499999...
  EXPECT_EQ(number_text(round_decimals(Number::real(0.125), 2)), "0.12");  // a true tie: to even
  EXPECT_EQ(number_text(round_decimals(Number::real(0.375), 2)), "0.38");
  EXPECT_EQ(number_text(round_decimals(Number::real(87.25), 1)), "87.2");
  EXPECT_EQ(number_text(round_decimals(Number::real(-0.04), 1)), "-0.0");
  EXPECT_EQ(number_text(round_decimals(Number::integer(90), 1)), "90");
}

TEST(JsonText, CompactSortedAsciiWithNumberText) {
  using nlohmann::json;
  struct Case {
    json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json(nullptr), "null"},
      {json(true), "true"},
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}}, R"({"Mid":3,"alpha":2,"zeta":1})"},
      {json{{"b", json::array({90, 90.0, -0.0, 1e-05, 1e16, 1e15})}, {"a", nullptr}},
       R"({"a":null,"b":[90,90.0,-0.0,1e-05,1e+16,1000000000000000.0]})"},
      {json{{"outer", {{"y", 1}, {"x", {{"q", 2}, {"p", 3}}}}}},
       R"({"outer":{"x":{"p":3,"q":2},"y":1}})"},
      {json("plain / text"), R"("plain / text")"},
      {json("quote\" back\\ nl\n cr\r tab\t bs\b ff\f"),
       R"("quote\" back\\ nl\n cr\r tab\t bs\b ff\f")"},
      {json(std::string("nul\0 and \x1f", 10)), R"("nul\u0000 and \u001f")"},
      {json("caf\xC3\xA9"), R"("caf\u00e9")"},
      {json("\xE5\x8C\x97\xE4\xBA\xAC"), R"("\u5317\u4eac")"},
      {json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},             // U+1F600 as a surrogate pair
      {json{{"\xC3\xA9t\xC3\xA9", 1}}, R"({"\u00e9t\u00e9":1})"},  // keys too
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Number::real(90.0).to_json(), "90.0"},
      {Number::integer(90).to_json(), "90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_text(c.value), c.text);
  }
}

TEST(JsonText, NumbersKeepTheFormTheyCameIn) {
  auto parsed = nlohmann::json::parse(R"({"a":90,"b":90.0,"c":39.90000000000001,"d":1E-5})");
  EXPECT_EQ(json_text(parsed), R"({"a":90,"b":90.0,"c":39.90000000000001,"d":1e-05})");
  auto a = Number::from_json(parsed["a"]);
  auto b = Number::from_json(parsed["b"]);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->is_integer());
  EXPECT_FALSE(b->is_integer());
  EXPECT_FALSE(Number::from_json(nlohmann::json("90")).has_value());
}

}  // namespace
}  // namespace quillmer
