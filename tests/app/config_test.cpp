/*
 * Tests the JSON reader and writer for the configuration records YarlConfig, WindowConfig and
 * PlatformSpecific, and the rule for restoring a window's last address. Small builders produce
 * JSON text: `object` joins members, `window` and `yarl` give the smallest valid documents with
 * keys dropped or raw members appended, and `window_array` gives the positional array form.
 * read_error runs one of the four deserializers and keeps only its error message. The
 * parameterized ReaderTest compares that message by prefix and then checks that a "line L column
 * C" position ends it. Focused tests then pin exact positions, defaults, positional reading, the
 * shipped document under YARL_SOURCE_DIR, and the writer's escaping and float format, often by
 * reading the writer's output back.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

// GCC 12 under the sanitizers warns of an uninitialized std::function deep inside <regex>; it is
// a false positive of the library's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using app::config::PlatformSpecific;
using app::config::WindowConfig;
using app::config::YarlConfig;

// ---- documents ----

struct Member {
  std::string key;
  std::string value;  // JSON text
};

// A comma goes in only once something follows the opening brace, so `extra` needs no leading
// comma. It may hold several members, or repeat a key that is already present, which is how the
// duplicate cases are built. With neither members nor extra the result is "{}".
std::string object(const std::vector<Member>& members, std::string_view extra = {}) {
  std::string out = "{";
  for (const auto& m : members) {
    if (out.size() > 1) out += ',';
    out += '"' + m.key + "\":" + m.value;
  }
  if (!extra.empty()) {
    if (out.size() > 1) out += ',';
    out += extra;
  }
  return out + "}";
}

// A window object with exactly the seventeen required keys, minus `drop`, plus the members in
// `extra` (JSON text, appended after them).
std::string window(std::string_view extra = {}, std::initializer_list<std::string_view> drop = {}) {
  // Every missing-field case drops keys from this list, and each value is one the reader accepts
  // for its key.
  const std::vector<Member> required = {
      {"url", R"("https://a.example")"},
      {"hide_title_bar", "false"},
      {"fullscreen", "false"},
      {"maximize", "false"},
      {"width", "800"},
      {"height", "600"},
      {"resizable", "true"},
      {"url_type", R"("web")"},
      {"always_on_top", "false"},
      {"dark_mode", "false"},
      {"disabled_web_shortcuts", "false"},
      {"activation_shortcut", R"("")"},
      {"hide_on_close", "true"},
      {"incognito", "false"},
      {"enable_wasm", "false"},
      {"enable_drag_drop", "false"},
      {"start_to_tray", "false"},
  };
  std::vector<Member> kept;
  for (const auto& m : required) {
    bool dropped = false;
    // A key is dropped if any entry of `drop` equals it exactly; entries that name no required key
    // have no effect.
    for (auto d : drop) dropped = dropped || m.key == d;
    if (!dropped) kept.push_back(m);
  }
  return object(kept, extra);
}

// The thirty positions of the array form, with values that differ from the defaults where they
// can, so that a field read from the wrong position shows.
const std::vector<std::string> kWindowPositions = {
    R"("https://a.example")",     // url
    "true",                       // hide_title_bar
    "true",                       // transparent_title_bar
    "true",                       // hide_window_decorations
    "false",                      // fullscreen
    "true",                       // maximize
    "800",                        // width
    "600",                        // height
    "true",                       // resizable
    R"("local")",                 // url_type
    "true",                       // always_on_top
    "false",                      // dark_mode
    "true",                       // disabled_web_shortcuts
    R"("Ctrl+K")",                // activation_shortcut
    "true",                       // hide_on_close
    "false",                      // incognito
    "false",                      // restore_last_url
    "true",                       // password_autosave
    R"("Title")",                 // title
    "true",                       // enable_wasm
    "false",                      // enable_drag_drop
    "true",                       // new_window
    "true",                       // start_to_tray
    "true",                       // force_internal_navigation
    R"("^https://a\\.example")",  // internal_url_regex
    "true",                       // enable_find
    "125",                        // zoom
    "300.5",                      // min_width
    "200",                        // min_height
    "true",                       // ignore_certificate_errors
};

// The first `n` positions, with some of them (or positions past the thirtieth) replaced.
std::string window_array(std::size_t n, const std::map<std::size_t, std::string>& replaced = {}) {
  // If `replaced` has an entry at index n, one extra element is written, so window_array(30, {{30,
  // ...}}) gives 31 elements. Entries beyond n are never reached. An index past the table without
  // a replacement would throw from `at`.
  std::string out = "[";
  for (std::size_t i = 0; i < n + (replaced.contains(n) ? 1 : 0); ++i) {
    if (i > 0) out += ',';
    auto it = replaced.find(i);
    out += it != replaced.end() ? it->second : kWindowPositions.at(i);
  }
  return out + "]";
}

// Complete entries for all three platforms, reused inside whole documents and in the positional
// YarlConfig rows.
const std::string kUserAgentsJson = R"({"macos":"m","linux":"l","windows":"w"})";
const std::string kTrayJson = R"({"macos":false,"linux":true,"windows":true})";

// By default `windows` is a list holding one minimal window; `extra` and `drop` act as they do for
// window().
std::string yarl(std::string windows = "[" + window() + "]", std::string_view extra = {},
                 std::initializer_list<std::string_view> drop = {}) {
  std::vector<Member> members = {{"windows", std::move(windows)},
                                 {"user_agent", kUserAgentsJson},
                                 {"system_tray", kTrayJson},
                                 {"system_tray_path", R"("icon.png")"},
                                 {"proxy_url", R"("")"}};
  // Removes every member whose key is named in `drop`. This is why yarl({}, {}, {"windows"}) can
  // pass an empty text for windows: that member is removed anyway.
  std::erase_if(members, [&](const Member& m) {
    for (auto d : drop)
      if (m.key == d) return true;
    return false;
  });
  return object(members, extra);
}

// ---- the reader's cases ----

enum class Record { kYarl, kWindow, kUserAgents, kTray };

// The reader's error text, or nothing when the document reads.
std::optional<std::string> read_error(Record record, std::string_view json) {
  // Each deserializer's result converts to true on success and otherwise carries error().message,
  // so one generic lambda serves all four.
  auto message = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().message;
  };
  switch (record) {
    case Record::kYarl:
      return message(YarlConfig::deserialize(json));
    case Record::kWindow:
      return message(WindowConfig::deserialize(json));
    case Record::kUserAgents:
      return message(PlatformSpecific<std::string>::deserialize(json));
    case Record::kTray:
      return message(PlatformSpecific<bool>::deserialize(json));
  }
  // Reached only for a value outside the four enumerators; it keeps every path returning.
  return "unknown record";
}

struct ReadCase {
  std::string name;
  Record record;
  std::string json;
  std::string error;  // empty: the document reads; else the error text before its position
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

// The zoom range is that of std::uint32_t, and 30 is the length of the full array form; both end
// many expected messages.
const std::string kZoomRange = "an integer from 0 to 4294967295";
const std::string kWindowLength = "expected struct WindowConfig with 30 elements";

// The names become test names through the generator at the instantiation below, so each must be
// unique and made only of letters, digits and underscores.
std::vector<ReadCase> read_cases() {
  using enum Record;
  return {
      // Object form: keys, defaults, duplicates, missing keys.
      {"MinimalWindow", kWindow, window(), ""},
      {"MinimalDocument", kYarl, yarl(), ""},
      {"EmptyWindowsList", kYarl, yarl("[]"), ""},
      {"DocumentWithAllOptionalKeys", kYarl,
       yarl("[" + window() + "]",
            R"("download_dir":"~/x","basic_auth":true,"multi_instance":true,"multi_window":true)"),
       ""},
      {"UnknownKeysAreSkippedWhateverTheirValue", kWindow,
       window(R"("inject":["/tmp/a.js"],"x":{"y":[1,2.5e3,null,{"z":"\u00e9"}]},"n":null)"), ""},
      {"UnknownKeyMustStillBeWellFormed", kWindow, window(R"("inject":[1,])"), "trailing comma"},
      {"KeysMatchExactly", kWindow, window(R"("URL":"https://b.example")", {"url"}),
       "missing field `url`"},
      {"EscapedKeyMatchesItsDecodedText", kWindow, window(R"("u\u0072l":"x")", {"url"}), ""},
      {"DuplicateField", kWindow, window(R"("fullscreen":true)"), "duplicate field `fullscreen`"},
      {"DuplicateFieldWithEqualValue", kWindow, window(R"("fullscreen":false)"),
       "duplicate field `fullscreen`"},
      {"DuplicateOptionalField", kWindow, window(R"("zoom":100,"zoom":100)"),
       "duplicate field `zoom`"},
      {"FirstMissingFieldOnly", kWindow, window({}, {"url", "width"}), "missing field `url`"},
      {"MissingLaterField", kWindow, window({}, {"start_to_tray"}),
       "missing field `start_to_tray`"},
      {"MissingWindows", kYarl, yarl({}, {}, {"windows"}), "missing field `windows`"},
      {"MissingProxyUrl", kYarl, yarl("[" + window() + "]", {}, {"proxy_url"}),
       "missing field `proxy_url`"},
      {"PlatformSpecificExtraKey", kUserAgents,
       R"({"macos":"m","linux":"l","windows":"w","android":"a"})", ""},
      {"PlatformSpecificMissingWindows", kTray, R"({"macos":true,"linux":true})",
       "missing field `windows`"},
      {"ErrorInsideAWindowOfTheList", kYarl, yarl("[" + window() + "," + window({}, {"url"}) + "]"),
       "missing field `url`"},

      // Array form.
      {"ArrayFormAllThirty", kWindow, window_array(30), ""},
      {"ArrayFormFirst23", kWindow, window_array(23), ""},
      {"ArrayFormFirst16", kWindow, window_array(16), "invalid length 18, " + kWindowLength},
      {"ArrayFormFirst18", kWindow, window_array(18), "invalid length 18, " + kWindowLength},
      {"ArrayFormTitleNull", kWindow, window_array(23, {{18, "null"}}), ""},
      {"ArrayFormTitleWrongType", kWindow, window_array(23, {{18, "false"}}),
       "invalid type: boolean `false`, expected a string or null"},
      {"ArrayFormFirst19", kWindow, window_array(19), "invalid length 19, " + kWindowLength},
      {"ArrayFormEmpty", kWindow, "[]", "invalid length 0, " + kWindowLength},
      {"ArrayFormTooMany", kWindow, window_array(30, {{30, "false"}}),
       "invalid length: more than 30 elements, " + kWindowLength},
      {"ArrayFormTrailingComma", kWindow, R"(["x",])", "trailing comma"},
      {"ArrayFormWrongType", kWindow, "[5]", "invalid type: integer `5`, expected a string"},
      {"PlatformSpecificArray", kUserAgents, R"(["m","l","w"])", ""},
      {"PlatformSpecificShortArray", kTray, "[true,false]",
       "invalid length 2, expected struct PlatformSpecific with 3 elements"},
      {"YarlConfigArrayFirstFive", kYarl,
       "[[" + window() + "]," + kUserAgentsJson + "," + kTrayJson + R"(,"icon.png",""])", ""},
      {"YarlConfigArrayFirstFour", kYarl,
       "[[]," + kUserAgentsJson + "," + kTrayJson + R"(,"icon.png"])",
       "invalid length 4, expected struct YarlConfig with 9 elements"},

      // Value types.
      {"BooleanFromString", kWindow, window(R"("fullscreen":"x")", {"fullscreen"}),
       "invalid type: string \"x\", expected a boolean"},
      {"BooleanFromInteger", kWindow, window(R"("enable_find":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"BooleanFromNull", kWindow, window(R"("new_window":null)"),
       "invalid type: null, expected a boolean"},
      {"TextFromNumber", kWindow, window(R"("internal_url_regex":5)"),
       "invalid type: integer `5`, expected a string"},
      {"TextFromNull", kWindow, window(R"("internal_url_regex":null)"),
       "invalid type: null, expected a string"},
      {"TextFromBoolean", kUserAgents, R"({"macos":true,"linux":"l","windows":"w"})",
       "invalid type: boolean `true`, expected a string"},
      {"TitleNull", kWindow, window(R"("title":null)"), ""},
      {"TitleFromNumber", kWindow, window(R"("title":5)"),
       "invalid type: integer `5`, expected a string or null"},
      {"FloatFromString", kWindow, window(R"("min_width":"1280")"),
       "invalid type: string \"1280\", expected a number"},
      {"FloatFromAnyNumber", kWindow,
       window(R"("min_width":-1.5e2,"min_height":12345678901234567890123)"), ""},
      {"FloatOutOfRange", kWindow, window(R"("min_width":1e400)"), "number out of range"},
      {"FloatUnderflowReadsAsZero", kWindow, window(R"("min_width":1e-400)"), ""},
      {"Zoom150", kWindow, window(R"("zoom":150)"), ""},
      {"ZoomLargest", kWindow, window(R"("zoom":4294967295)"), ""},
      {"ZoomWithFraction", kWindow, window(R"("zoom":150.0)"),
       "invalid type: floating point `150.0`, expected " + kZoomRange},
      {"ZoomWithExponent", kWindow, window(R"("zoom":1e2)"),
       "invalid type: floating point `1e2`, expected " + kZoomRange},
      {"ZoomNegative", kWindow, window(R"("zoom":-1)"),
       "invalid value: integer `-1`, expected " + kZoomRange},
      {"ZoomTooLarge", kWindow, window(R"("zoom":4294967296)"),
       "invalid value: integer `4294967296`, expected " + kZoomRange},
      {"ZoomFarTooLarge", kWindow, window(R"("zoom":99999999999999999999999)"),
       "invalid value: integer `99999999999999999999999`, expected " + kZoomRange},
      {"ZoomFromString", kWindow, window(R"("zoom":"150")"),
       "invalid type: string \"150\", expected " + kZoomRange},
      {"ListFromObject", kYarl, yarl("{}"), "invalid type: map, expected a sequence"},
      {"WindowFromString", kYarl, yarl(R"(["x"])"),
       "invalid type: string \"x\", expected struct WindowConfig"},
      {"PlatformSpecificFromBoolean", kYarl, R"({"windows":[],"user_agent":true})",
       "invalid type: boolean `true`, expected struct PlatformSpecific"},
      {"DocumentFromNumber", kYarl, "5", "invalid type: integer `5`, expected struct YarlConfig"},
      {"DocumentFromNull", kYarl, "null", "invalid type: null, expected struct YarlConfig"},
      {"FoundStringIsShownEscaped", kWindow, window(R"("fullscreen":"a\"b\n")", {"fullscreen"}),
       R"(invalid type: string "a\"b\n", expected a boolean)"},

      // One value, nothing but white space around it.
      {"WhiteSpaceAround", kTray, " \n\t\r{\"macos\":true,\"linux\":true,\"windows\":true} \n\t\r",
       ""},
      {"TrailingCharacter", kTray, R"({"macos":true,"linux":true,"windows":true}x)",
       "trailing characters"},
      {"SecondValue", kTray, R"({"macos":true,"linux":true,"windows":true} {})",
       "trailing characters"},
      {"EmptyText", kYarl, "", "EOF while parsing a value"},
      {"OnlyWhiteSpace", kYarl, "  \n", "EOF while parsing a value"},

      // Malformed JSON.
      {"UnclosedObject", kTray, R"({"macos":true)", "EOF while parsing an object"},
      {"UnclosedString", kUserAgents, R"({"macos":"m)", "EOF while parsing a string"},
      {"TrailingCommaInObject", kTray, R"({"macos":true,"linux":true,"windows":true,})",
       "trailing comma"},
      {"MissingColon", kTray, R"({"macos" true})", "expected `:`"},
      {"MissingComma", kTray, R"({"macos":true "linux":true})", "expected `,` or `}`"},
      {"KeyNotAString", kTray, R"({macos:true})", "key must be a string"},
      {"SingleQuotes", kUserAgents, R"({"macos":'m'})", "expected value"},
      {"BadLiteral", kTray, R"({"macos":tru})", "expected value"},
      {"NaNLiteral", kWindow, window(R"("width":NaN)", {"width"}), "expected value"},
      {"LeadingZero", kWindow, window(R"("zoom":0150)"), "invalid number"},
      {"BarePoint", kWindow, window(R"("min_width":1.)"), "invalid number"},
      {"PlusSign", kWindow, window(R"("min_width":+1)"), "expected value"},
      {"InvalidEscape", kUserAgents, R"({"macos":"\x"})", "invalid escape"},
      {"RawControlCharacter", kUserAgents, "{\"macos\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"LoneSurrogate", kUserAgents, R"({"macos":"\ud800"})",
       "lone leading surrogate in hex escape"},
      {"SurrogatePair", kUserAgents, R"({"macos":"\ud83d\ude00","linux":"","windows":""})", ""},
      {"InvalidUtf8", kUserAgents, "{\"macos\":\"\xff\"}", "invalid UTF-8"},
      {"OverlongUtf8", kUserAgents, "{\"macos\":\"\xc0\xaf\"}", "invalid UTF-8"},
      {"DeepNestingInSkippedValue", kWindow,
       window("\"x\":" + std::string(200, '[') + std::string(200, ']')),
       "recursion limit exceeded"},
  };
}

// "L column C" with both numbers positive.
bool is_line_column(std::string_view text) {
  // Consumes a run of digits from the front of `text` and succeeds only for a non-empty run that
  // does not begin with 0, so "0" and "012" fail. The digits are removed even on failure, but the
  // caller stops at once then.
  auto number = [&text] {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    bool ok = n > 0 && text[0] != '0';
    text.remove_prefix(n);
    return ok;
  };
  // For "2 column 10": "2" is consumed, then the eight characters of " column ", then "10", and
  // the text is left empty, so it returns true. "2 column 10x" fails because text remains.
  if (!number() || !text.starts_with(" column ")) return false;
  text.remove_prefix(8);
  return number() && text.empty();
}

class ReaderTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTest, ReadsOrFailsWithPosition) {
  const ReadCase& c = GetParam();
  auto error = read_error(c.record, c.json);
  // An empty expected error means the document must read without one.
  if (c.error.empty()) {
    EXPECT_EQ(error, std::nullopt) << c.json;
    return;
  }
  // ASSERT ends the test here, so the dereferences below never reach an empty optional.
  ASSERT_TRUE(error.has_value()) << "read without error: " << c.json;
  // For example, an expected "trailing comma" needs the message to start with "trailing comma at
  // line " and leave something like "1 column 12" after it.
  const std::string prefix = c.error + " at line ";
  ASSERT_TRUE(error->starts_with(prefix)) << *error;
  EXPECT_TRUE(is_line_column(std::string_view(*error).substr(prefix.size()))) << *error;
}

INSTANTIATE_TEST_SUITE_P(Config, ReaderTest, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return info.param.name;
                         });

// ---- focused reader tests ----

TEST(ConfigReader, ErrorsGiveLineAndColumnWhereReadingStopped) {
  struct Case {
    Record record;
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      // The offending value's last character.
      {Record::kWindow, "{\n  \"url\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 10"},
      {Record::kWindow, "{\"url\":\"x\",\n \"zoom\": 150.0}",
       "invalid type: floating point `150.0`, expected an integer from 0 to 4294967295 at line 2 "
       "column 14"},
      // The second key's closing quotation mark.
      {Record::kTray, R"({"macos":true,"macos":true})",
       "duplicate field `macos` at line 1 column 21"},
      // The closing brace or bracket.
      {Record::kTray, "{\"macos\":true,\n\"linux\":false\n}",
       "missing field `windows` at line 3 column 1"},
      {Record::kTray, "[true,\n  false]",
       "invalid length 2, expected struct PlatformSpecific with 3 elements at line 2 column 8"},
      // The first character after the value.
      {Record::kTray, "{\"macos\":true,\"linux\":true,\"windows\":true}\n\n  x",
       "trailing characters at line 3 column 3"},
      // Just past the end.
      {Record::kTray, R"({"macos":true)", "EOF while parsing an object at line 1 column 14"},
      // Columns count characters, not bytes.
      {Record::kUserAgents, R"({"macos":"é","linux":"x","windows":5})",
       "invalid type: integer `5`, expected a string at line 1 column 36"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.record, c.json), c.error) << c.json;
  }
}

TEST(ConfigReader, MissingKeysTakeTheirDefaults) {
  // window() omits all thirteen optional keys, so every default can be read from this one record.
  auto w = WindowConfig::deserialize(window());
  ASSERT_TRUE(w) << w.error().message;
  // restore_last_url is the only optional boolean that defaults to true; zoom defaults to 100 and
  // the rest to false, empty or zero.
  EXPECT_TRUE(w->restore_last_url);
  EXPECT_EQ(w->zoom, 100u);
  EXPECT_FALSE(w->transparent_title_bar);
  EXPECT_FALSE(w->hide_window_decorations);
  EXPECT_FALSE(w->password_autosave);
  EXPECT_EQ(w->title, std::nullopt);
  EXPECT_FALSE(w->new_window);
  EXPECT_FALSE(w->force_internal_navigation);
  EXPECT_EQ(w->internal_url_regex, "");
  EXPECT_FALSE(w->enable_find);
  EXPECT_EQ(w->min_width, 0.0);
  EXPECT_EQ(w->min_height, 0.0);
  EXPECT_FALSE(w->ignore_certificate_errors);

  auto y = YarlConfig::deserialize(yarl());
  ASSERT_TRUE(y) << y.error().message;
  EXPECT_EQ(y->download_dir, "");
  EXPECT_FALSE(y->basic_auth);
  EXPECT_FALSE(y->multi_instance);
  EXPECT_FALSE(y->multi_window);
  EXPECT_EQ(y->site_script_override, std::nullopt);
  EXPECT_FALSE(y->identity_from_shell_config);
}

TEST(ConfigReader, TitleNullAndAbsentAreBothAbsent) {
  for (const auto& json : {window(), window(R"("title":null)")}) {
    auto w = WindowConfig::deserialize(json);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->title, std::nullopt);
    // An absent title is still written, as an explicit null followed by a comma, so the writer
    // always emits the key.
    EXPECT_NE(w->serialize().find(R"("title":null,)"), std::string::npos);
  }
  auto w = WindowConfig::deserialize(window(R"("title":"Library")"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Library");
}

TEST(ConfigReader, ZoomAndFloatValues) {
  // "-0" reads as zero, and the largest std::uint32_t value reads exactly; fractions and exponents
  // are rejected by the parameterized cases.
  const std::pair<std::string, std::uint32_t> zooms[] = {
      {"150", 150}, {"0", 0}, {"-0", 0}, {"4294967295", 4294967295u}};
  for (const auto& [text, value] : zooms) {
    auto w = WindowConfig::deserialize(window(R"("zoom":)" + text));
    ASSERT_TRUE(w) << text << ": " << w.error().message;
    EXPECT_EQ(w->zoom, value) << text;
  }
  auto w = WindowConfig::deserialize(
      window(R"("min_width":-1.5e2,"min_height":12345678901234567890123)", {}));
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->width, 800.0);
  EXPECT_EQ(w->min_width, -150.0);
  EXPECT_EQ(w->min_height, 12345678901234567890123.0);
  // A negative underflow reads as zero. EXPECT_EQ cannot tell -0.0 from 0.0, so the sign is left
  // unchecked here.
  auto tiny = WindowConfig::deserialize(window(R"("min_width":-1e-400)"));
  ASSERT_TRUE(tiny) << tiny.error().message;
  EXPECT_EQ(tiny->min_width, 0.0);
}

TEST(ConfigReader, ArrayFormTakesFieldsByPosition) {
  // Each position holds a non-default value where possible, so each field checked proves the
  // reader used the right index. For example, index 16, restore_last_url, reads false against its
  // default of true.
  auto full = WindowConfig::deserialize(window_array(30));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->url_type, "local");
  EXPECT_EQ(full->activation_shortcut, "Ctrl+K");
  EXPECT_FALSE(full->restore_last_url);
  EXPECT_EQ(full->title, "Title");
  EXPECT_TRUE(full->new_window);
  EXPECT_EQ(full->internal_url_regex, "^https://a\\.example");
  EXPECT_EQ(full->zoom, 125u);
  EXPECT_EQ(full->min_width, 300.5);
  EXPECT_EQ(full->min_height, 200.0);
  EXPECT_TRUE(full->ignore_certificate_errors);

  // The first 23 are complete; the last seven take their defaults.
  auto short_form = WindowConfig::deserialize(window_array(23));
  ASSERT_TRUE(short_form) << short_form.error().message;
  // The seven tail fields are reset to their defaults and the whole record is compared, which
  // catches a shift anywhere among the first 23.
  WindowConfig expected = *full;
  expected.force_internal_navigation = false;
  expected.internal_url_regex = "";
  expected.enable_find = false;
  expected.zoom = 100;
  expected.min_width = 0;
  expected.min_height = 0;
  expected.ignore_certificate_errors = false;
  EXPECT_EQ(*short_form, expected);

  auto untitled = WindowConfig::deserialize(window_array(23, {{18, "null"}}));
  ASSERT_TRUE(untitled) << untitled.error().message;
  EXPECT_EQ(untitled->title, std::nullopt);

  // The object form of the same record (the writer's output) reads to the same values.
  auto object_form = WindowConfig::deserialize(full->serialize());
  ASSERT_TRUE(object_form) << object_form.error().message;
  EXPECT_EQ(*object_form, *full);
}

TEST(ConfigReader, PlatformSpecificKeepsAllThreeAndGivesThisPlatformsEntry) {
  // The keys come in another order, with an unknown one mixed in; all three known entries are
  // still kept.
  auto agents = PlatformSpecific<std::string>::deserialize(
      R"({"windows":"w","android":"a","linux":"l","macos":"m"})");
  ASSERT_TRUE(agents) << agents.error().message;
  EXPECT_EQ(agents->macos, "m");
  EXPECT_EQ(agents->linux, "l");
  EXPECT_EQ(agents->windows, "w");
#if defined(__linux__)
  EXPECT_EQ(agents->current(), "l");
#endif
}

// ---- the shipped document ----

std::string read_source_file(const std::string& relative) {
  // YARL_SOURCE_DIR comes from the build. Binary mode hands the reader the file byte for byte. An
  // unopened file leaves the stream with nothing, so the result is an empty string.
  std::ifstream in(std::string(YARL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShippedDocument, ReadsWithTheShippedValues) {
  const std::string text = read_source_file("config/yarl.json");
  // Stops the test early if the file was not found or is empty, rather than reporting a parse
  // error.
  ASSERT_FALSE(text.empty());
  auto config = YarlConfig::deserialize(text);
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_EQ(config->windows.size(), 1u);
  const WindowConfig& w0 = config->windows[0];

  EXPECT_EQ(w0.url, "https://library.quillmere.app");
  EXPECT_FALSE(w0.transparent_title_bar);
  EXPECT_EQ(w0.title, std::nullopt);
  EXPECT_FALSE(w0.restore_last_url);
  EXPECT_EQ(w0.zoom, 100u);
  // restore_last_url is false, so no restore happens whatever the url_type.
  EXPECT_FALSE(app::window::should_restore_last_url(w0));
  EXPECT_TRUE(w0.hide_on_close);
  EXPECT_TRUE(w0.enable_find);
  EXPECT_TRUE(w0.new_window);
  EXPECT_EQ(w0.activation_shortcut, "");
  EXPECT_EQ(w0.url_type, "web");

  EXPECT_EQ(config->user_agent.macos,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/26.0 Safari/605.1.15");
  EXPECT_EQ(config->user_agent.linux,
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/26.0 Safari/605.1.15");
  EXPECT_EQ(config->user_agent.windows,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/147.0.0.0 Safari/537.36");
  EXPECT_EQ(config->system_tray, (PlatformSpecific<bool>{false, true, true}));
  EXPECT_EQ(config->system_tray_path, "png/icon_512.png");
  EXPECT_EQ(config->proxy_url, "");
  EXPECT_EQ(config->download_dir, "");
  EXPECT_FALSE(config->multi_instance);
  EXPECT_FALSE(config->multi_window);
  EXPECT_FALSE(config->basic_auth);
  EXPECT_EQ(config->site_script_override, std::nullopt);
  EXPECT_FALSE(config->identity_from_shell_config);

  // The exact text fixes the writer's key order, which is the same order as the array positions.
  // It also shows that doubles get ".0", that zoom stays an integer, that the absent title is
  // written as null, and that the pattern's backslashes are escaped.
  EXPECT_EQ(
      w0.serialize(),
      R"({"url":"https://library.quillmere.app","hide_title_bar":false,)"
      R"("transparent_title_bar":false,"hide_window_decorations":false,"fullscreen":false,)"
      R"("maximize":false,"width":1280.0,"height":860.0,"resizable":true,"url_type":"web",)"
      R"("always_on_top":false,"dark_mode":false,"disabled_web_shortcuts":false,)"
      R"("activation_shortcut":"","hide_on_close":true,"incognito":false,)"
      R"("restore_last_url":false,"password_autosave":false,"title":null,)"
      R"("enable_wasm":false,"enable_drag_drop":false,"new_window":true,)"
      R"("start_to_tray":false,"force_internal_navigation":false,)"
      R"x("internal_url_regex":"^https://(library\\.quillmere\\.app|(www\\.)?tellingtales\\.net)(/|$)",)x"
      R"("enable_find":true,"zoom":100,"min_width":0.0,"min_height":0.0,)"
      R"("ignore_certificate_errors":false})");
}

TEST(ShippedDocument, InternalAddressPatternKeepsOnlyTheTwoSites) {
  auto config = YarlConfig::deserialize(read_source_file("config/yarl.json"));
  ASSERT_TRUE(config) << config.error().message;
  // The page scripts run it as a JavaScript regular expression; ECMAScript syntax here too.
  const std::regex internal(config->windows.at(0).internal_url_regex, std::regex::ECMAScript);
  const std::pair<const char*, bool> cases[] = {
      {"https://library.quillmere.app", true},
      {"https://library.quillmere.app/", true},
      {"https://library.quillmere.app/shelf?id=3", true},
      {"https://www.tellingtales.net/s/123/1/a-story", true},
      {"https://tellingtales.net/s/123", true},
      {"https://tellingtales.net", true},
      {"http://library.quillmere.app/", false},
      {"http://www.tellingtales.net/", false},
      {"https://library.quillmere.app.example.com/", false},
      {"https://libraryxquillmere.app/", false},
      {"https://m.tellingtales.net/", false},
      {"https://evil.example/?u=https://library.quillmere.app/", false},
      {"https://quillmere.app/", false},
  };
  for (const auto& [url, inside] : cases) {
    EXPECT_EQ(std::regex_search(url, internal), inside) << url;
  }
}

// ---- the writer ----

TEST(ConfigWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  WindowConfig w;
  // The quote and the backslash must be escaped, while the slash and the UTF-8 letter are written
  // raw.
  w.url = "https://a.example/p?q=\"x\"&r=\\/é";
  // The NUL is appended as a char because a \0 inside the literal would end it. 0x7f is not a JSON
  // control character, so it is expected raw.
  w.title = std::string("t\n\t\r\b\f\x01\x1f") + '\0' + "\x7f";
  const std::string out = w.serialize();
  EXPECT_NE(out.find(R"("url":"https://a.example/p?q=\"x\"&r=\\/é",)"), std::string::npos) << out;
  // The raw 0x7f byte cannot sit inside a raw string as an escape, so it stands as an ordinary
  // literal between two raw strings.
  EXPECT_NE(out.find(R"("title":"t\n\t\r\b\f\u0001\u001f\u0000)"
                     "\x7f"
                     R"(",)"),
            std::string::npos)
      << out;
  // What it writes reads back to the same record.
  auto back = WindowConfig::deserialize(out);
  ASSERT_TRUE(back) << back.error().message;
  // Whole-record equality checks that every escape reads back to the same text.
  EXPECT_EQ(*back, w);
}

TEST(ConfigWriter, FloatsInShortestFormThatReadsBack) {
  struct Case {
    double value;
    std::string text;
  };
  // Integral values keep ".0" so they read back as floats. 1e21 uses an exponent with an explicit
  // plus sign. The smallest subnormal survives as 5e-324. Infinities and NaN are written as null
  // because JSON has no literal for them.
  const Case cases[] = {
      {1280, "1280.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {860.5, "860.5"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    WindowConfig w;
    w.width = c.value;
    const std::string out = w.serialize();
    EXPECT_NE(out.find(R"("width":)" + c.text + ","), std::string::npos) << out;
    // Only finite values are read back. signbit separates -0.0 from 0.0, which EXPECT_EQ treats as
    // equal.
    if (std::isfinite(c.value)) {
      auto back = WindowConfig::deserialize(out);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(back->width, c.value) << c.text;
      EXPECT_EQ(std::signbit(back->width), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(ConfigWriter, IntegerWidthIsWrittenBackAsFloat) {
  // window() gives width 800 and height 600 as JSON integers, and the appended min_height is also
  // an integer.
  auto w = WindowConfig::deserialize(window(R"("min_height":0)", {}));
  ASSERT_TRUE(w);
  const std::string out = w->serialize();
  // Integers read into double fields come back with ".0".
  EXPECT_NE(out.find(R"("width":800.0,"height":600.0,)"), std::string::npos) << out;
  // zoom stays an integer.
  EXPECT_NE(out.find(R"("zoom":100,"min_width":0.0,"min_height":0.0,)"), std::string::npos) << out;
}

// ---- should_restore_last_url ----

TEST(ShouldRestoreLastUrl, OnlyWebWindowsThatAskAndKeepData) {
  struct Case {
    bool restore;
    std::string url_type;
    bool incognito;
    bool expected;
  };
  // A restore needs restore_last_url set, a url_type of exactly "web" (case and trailing spaces
  // count, and an empty type fails) and incognito off.
  const Case cases[] = {
      {true, "web", false, true},   {true, "local", false, false}, {true, "Web", false, false},
      {true, "web ", false, false}, {true, "", false, false},      {true, "web", true, false},
      {false, "web", false, false},
  };
  for (const auto& c : cases) {
    WindowConfig w;
    w.restore_last_url = c.restore;
    w.url_type = c.url_type;
    w.incognito = c.incognito;
    EXPECT_EQ(app::window::should_restore_last_url(w), c.expected)
        << c.restore << " '" << c.url_type << "' " << c.incognito;
  }
  // A window read without the key restores.
  auto read = WindowConfig::deserialize(window());
  ASSERT_TRUE(read);
  EXPECT_TRUE(app::window::should_restore_last_url(*read));
}

}  // namespace
