// The app's URL parser and the web engine's own `URL` read addresses alike: every address of the
// case table, and a few thousand made of the pieces that URL parsing turns on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/url.hpp"
#include "support/shell_harness.hpp"
#include "url_cases.hpp"

namespace {

using nlohmann::json;
using yarl_test::ShellHarness;

struct Input {
  std::string input, base;  // base empty: read as an absolute URL
};

shell::Result<shell::Url> app_reading(const Input& in) {
  if (in.base.empty()) return shell::parse_url(in.input);
  auto base = shell::parse_url(in.base);
  if (!base) return base;
  return shell::parse_url(in.input, *base);
}

class UrlInTheEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ShellHarness::Setup setup;
    setup.context = yarl_test::test_context({}, {}, {});
    auto harness = ShellHarness::start(std::move(setup));
    ASSERT_TRUE(harness) << harness.error().message;
    harness_ = std::move(*harness);
    shell::WindowOptions options;
    options.label = "yarl";
    options.url = "about:blank";
    auto window = harness_->open(options);
    ASSERT_TRUE(window) << window.error().message;
    window_ = *window;
  }
  static void TearDownTestSuite() { harness_.reset(); }

  // The engine's href, hostname and origin of each input; null where it is no URL.
  static json engine_reading(const std::vector<Input>& inputs) {
    json list = json::array();
    for (const auto& in : inputs) list.push_back({{"input", in.input}, {"base", in.base}});
    auto read = harness_->eval_json(window_, "(" + list.dump() + R"().map(({input, base}) => {
        try {
          const u = base === '' ? new URL(input) : new URL(input, base);
          return {href: u.href, host: u.hostname, origin: u.origin};
        } catch (e) {
          return null;
        }
      }))",
                                    std::chrono::seconds(30));
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : json::array();
  }

  // Both readings agree: both fail, or the same text and host (and origin for web addresses).
  static void expect_agreement(const std::vector<Input>& inputs) {
    const json engine = engine_reading(inputs);
    ASSERT_EQ(engine.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(json(inputs[i].input).dump() + " against \"" + inputs[i].base + "\"");
      auto app = app_reading(inputs[i]);
      if (engine[i].is_null()) {
        EXPECT_FALSE(app) << app->serialize();
        continue;
      }
      ASSERT_TRUE(app) << app.error().message << "; the engine reads " << engine[i].dump();
      EXPECT_EQ(app->serialize(), engine[i]["href"].get<std::string>());
      EXPECT_EQ(app->host, engine[i]["host"].get<std::string>());
      // Origins of the web (blob URLs of web pages included); the engine gives the origins of
      // other schemes by its own rules.
      const std::string origin = app->origin();
      if (app->scheme == "http" || app->scheme == "https" || origin.starts_with("http")) {
        EXPECT_EQ(origin, engine[i]["origin"].get<std::string>());
      }
    }
  }

  static inline std::unique_ptr<ShellHarness> harness_;
  static inline shell::Window window_;
};

TEST_F(UrlInTheEngine, ReadsEveryCaseAsTheAppDoes) {
  std::vector<Input> inputs;
  for (const auto& c : url_cases::kCases)
    inputs.push_back({std::string(c.input), std::string(c.base)});
  expect_agreement(inputs);
}

TEST_F(UrlInTheEngine, ReadsAddressesMadeOfRandomPiecesAsTheAppDoes) {
  // Schemes, delimiters, dot segments, escapes, IP forms, international and invisible
  // characters; the bases are special or opaque (the app resolves against web addresses only).
  static const std::vector<std::string> pieces = {"http:",       "https:", "file:",
                                                  "foo:",        "ws:",    "//",
                                                  "/",           "\\",     "@",
                                                  ":",           "?",      "#",
                                                  ".",           "..",     "%2e",
                                                  "%2E",         "%",      "%41",
                                                  "%zz",         "[",      "]",
                                                  "::",          "1",      "0x",
                                                  "127",         "255",    "256",
                                                  "a",           "B",      "xn--",
                                                  "ü",           "ß",      "\xe3\x80\x82",
                                                  " ",           "\t",     "|",
                                                  "^",           "`",      "{",
                                                  "'",           "\"",     "<",
                                                  "8080",        "65536",  "0",
                                                  "C:",          "C|",     "localhost",
                                                  "example.com", "-",      "_",
                                                  "~",           "*",      "=",
                                                  ";",           ",",      "\x7f",
                                                  "\x01",        "\u200d", "\u00ad",
                                                  "\ufb00",      "blob:",  "data:",
                                                  "mailto:"};
  static const std::vector<std::string> bases = {"",
                                                 "http://a.example/b/c?q#f",
                                                 "file:///C:/x/y",
                                                 "file://h/C:/x",
                                                 "https://u:p@[::1]:8/a/",
                                                 "mailto:x"};
  std::mt19937 random(20261215);
  std::vector<Input> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (unsigned n = 1 + random() % 8; n > 0; --n) text += pieces[random() % pieces.size()];
    inputs.push_back({std::move(text), bases[random() % bases.size()]});
  }
  expect_agreement(inputs);
}

}  // namespace
