/*
 * Checks parse_outside_json, which reads JSON text under a limit on nesting depth. A refusal
 * carries an OutsideJsonError whose kind tells too-deep text apart from text that is not JSON.
 * Text read within the limit must equal what nlohmann::json::parse makes of it, while lone UTF-16
 * surrogate escapes read as U+FFFD instead of failing. The depth cases reach a million nested
 * arrays, so the limit has to hold far past what recursive reading could survive.
 */
#include "shell/core/outside_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

using nlohmann::json;
using Kind = OutsideJsonError::Kind;

// depth opening brackets, then as many closing ones: nested_arrays(3) is [[[]]], three levels.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The case's own name after the test's, for the list and for a failure.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  // gtest takes only letters, digits and underscores in parameter names, so every case name is
  // written that way.
  return info.param.name;
}

struct DepthCase {
  const char* name;
  std::string text;
  // How many arrays and objects may be open at once; 0 admits only a scalar.
  std::size_t max_depth;
  bool read;  // false: refused as too deep
};

// A failing case names itself rather than printing its bytes, which may be a million brackets.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class OutsideJsonDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(OutsideJsonDepth, CountsTheArraysAndObjectsOpenAtOnce) {
  const auto& c = GetParam();
  auto value = parse_outside_json(c.text, c.max_depth);
  if (c.read) {
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, json::parse(c.text));
  } else {
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, Kind::TooDeep);
    // The message states the limit: with max_depth 64 it reads nested deeper than 64 levels.
    EXPECT_EQ(value.error().message,
              "nested deeper than " + std::to_string(c.max_depth) + " levels");
  }
}

// Depth counts containers open together: in the object holding b: [2, 3], the array opens inside
// the object, two levels, so a limit of 1 refuses it and 2 reads it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideJsonDepth,
    testing::Values(
        DepthCase{"AScalarAtDepthZero", "7", 0, true},
        DepthCase{"AStringAtDepthZero", R"("text")", 0, true},
        DepthCase{"AnArrayPastDepthZero", "[]", 0, false},
        DepthCase{"AnEmptyArrayAtOne", "[]", 1, true},
        DepthCase{"AnEmptyObjectAtOne", "{}", 1, true},
        DepthCase{"AnArrayInAnObjectPastOne", R"({"a": 1, "b": [2, 3]})", 1, false},
        DepthCase{"AnArrayInAnObjectAtTwo", R"({"a": 1, "b": [2, 3]})", 2, true},
        // Siblings do not add up; only what is open at once counts.
        DepthCase{"TheDeepestSiblingPastTwo", R"({"a": {}, "b": {}, "c": [[]]})", 2, false},
        DepthCase{"TheDeepestSiblingAtThree", R"({"a": {}, "b": {}, "c": [{}]})", 3, true},
        DepthCase{"AWindowStateAtTwo", R"({"yarl": {"width": 700}, "yarl-1": {"x": 3}})", 2, true},
        DepthCase{"AWindowStateEntryPastTwo", R"({"yarl": {"width": [700]}})", 2, false},
        // Brackets inside strings are text.
        DepthCase{"BracketsInAString", R"({"a": "[[[{{{"})", 1, true},
        DepthCase{"SixtyFourArraysAtSixtyFour", nested_arrays(64), 64, true},
        DepthCase{"SixtyFiveArraysPastSixtyFour", nested_arrays(65), 64, false},
        // Far deeper than any stack would take as recursion.
        DepthCase{"AMillionArrays", nested_arrays(1000000), 64, false},
        DepthCase{"AMillionArraysInParams", R"({"params": )" + nested_arrays(1000000) + "}", 64,
                  false}),
    case_name<DepthCase>);

// Empty text, an unclosed array, trailing text, single quotes, a lone surrogate in an unclosed
// string, an escape outside any string and a byte that is not UTF-8 in a string; a lone half does
// not rescue text that is otherwise broken.
TEST(OutsideJson, TextThatIsNoJsonIsRefusedWithTheReadersMessage) {
  for (const char* text :
       {"", "[1,2", "{} x", "{'a': 1}", R"({"a": "\ud800)", "\\ud800", "\"\xff\""}) {
    SCOPED_TRACE(text);
    auto value = parse_outside_json(text, 64);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, Kind::NotJson);
    EXPECT_NE(value.error().message.find("parse error"), std::string::npos)
        << value.error().message;
  }
}

struct SurrogateCase {
  const char* name;
  const char* text;  // a JSON string as written
  const char* read;  // the text it reads as (UTF-8)
};

void PrintTo(const SurrogateCase& c, std::ostream* os) { *os << c.name; }

class OutsideJsonSurrogates : public testing::TestWithParam<SurrogateCase> {};

TEST_P(OutsideJsonSurrogates, ReadLoneHalvesAsReplacementCharacters) {
  const auto& c = GetParam();
  // Builds an object from the case text T as the value of k, as a key and as an array element, so
  // each case is read in all three places.
  const std::string text =
      std::string("{\"k\": \"") + c.text + "\", \"" + c.text + "\": [\"" + c.text + "\"]}";
  auto value = parse_outside_json(text, 64);
  ASSERT_TRUE(value) << value.error().message;
  // In values, keys and elements alike.
  EXPECT_EQ(*value, json({{"k", c.read}, {c.read, {c.read}}}));
}

// A high half directly followed by a low half is one character; a half without its partner becomes
// U+FFFD. With high, high, low, low the first high meets another high and is replaced, the middle
// two pair up, and the last low is replaced. Backslashes count in pairs: an escaped backslash
// followed by ud800 is plain text.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideJsonSurrogates,
    testing::Values(
        SurrogateCase{"ALoneHighBetweenLetters", R"(x\ud800y)", "x\uFFFDy"},
        SurrogateCase{"ALoneLow", R"(\udc00)", "\uFFFD"},
        SurrogateCase{"ALoneHighInCapitals", R"(\uDBFF)", "\uFFFD"},
        SurrogateCase{"ALoneHighAtTheEnd", R"(a\ud800)", "a\uFFFD"},
        SurrogateCase{"APair", R"(\ud83d\ude00)", "\U0001F600"},
        SurrogateCase{"APairInCapitals", R"(\uD83D\uDE00)", "\U0001F600"},
        SurrogateCase{"TheFirstAndTheLastPairs", R"(\ud800\udc00\udbff\udfff)",
                      "\U00010000\U0010FFFF"},
        SurrogateCase{"APairBetweenLoneHalves", R"(\ud83d\ud83d\ude00\ude00)",
                      "\uFFFD\U0001F600\uFFFD"},
        SurrogateCase{"ALowBeforeAHigh", R"(\ude00\ud83d)", "\uFFFD\uFFFD"},
        SurrogateCase{"AHighBeforeAnotherEscape", R"(\ud800\u0041)", "\uFFFDA"},
        SurrogateCase{"AHighBeforeALetter", R"(\ud800A)", "\uFFFDA"},
        // An escaped backslash before "u" is a backslash and text.
        SurrogateCase{"AnEscapedBackslashBeforeU", R"(\\ud800)", "\\ud800"},
        SurrogateCase{"AnEscapedBackslashThenALoneHigh", R"(\\\ud800)", "\\\uFFFD"},
        SurrogateCase{"TwoEscapedBackslashesBeforeU", R"(\\\\ud800)", "\\\\ud800"},
        SurrogateCase{"ALoneHighThenAnEscapedBackslash", R"(\ud800\\udc00)", "\uFFFD\\udc00"},
        SurrogateCase{"ALoneHighBetweenQuotes", R"(\"\ud800\")", "\"\uFFFD\""},
        // Other escapes and characters pass as they are.
        SurrogateCase{"OtherEscapes", R"(\u00e9\n\/\ufffd\u20ac)", "\u00e9\n/\uFFFD\u20AC"},
        SurrogateCase{"RawCharacters", "\U0001F600 \u00e9", "\U0001F600 \u00e9"}),
    case_name<SurrogateCase>);

}  // namespace
}  // namespace shell
