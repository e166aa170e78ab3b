// The app's URL parser and the web engine's own `URL` read every address of the case table
// alike: the same text, the same host, the same origin for web addresses.
#include <gtest/gtest.h>

#include <string>

#include "shell/app.hpp"
#include "shell/url.hpp"
#include "support/shell_harness.hpp"
#include "url_cases.hpp"

namespace {

using nlohmann::json;
using yarl_test::ShellHarness;

TEST(UrlInTheEngine, ReadsEveryCaseAsTheAppDoes) {
  ShellHarness::Setup setup;
  setup.context = yarl_test::test_context({}, {}, {});
  auto harness = ShellHarness::start(std::move(setup));
  ASSERT_TRUE(harness) << harness.error().message;
  shell::WindowOptions options;
  options.label = "yarl";
  options.url = "about:blank";
  auto window = (*harness)->open(options);
  ASSERT_TRUE(window) << window.error().message;

  json inputs = json::array();
  for (const auto& c : url_cases::kCases) inputs.push_back({{"input", c.input}, {"base", c.base}});
  auto read = (*harness)->eval_json(*window, "(" + inputs.dump() + R"().map(({input, base}) => {
      try {
        const u = base === '' ? new URL(input) : new URL(input, base);
        return {href: u.href, host: u.hostname, origin: u.origin};
      } catch (e) {
        return null;
      }
    }))");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), std::size(url_cases::kCases));

  std::size_t i = 0;
  for (const auto& c : url_cases::kCases) {
    const json& engine = (*read)[i++];
    SCOPED_TRACE(std::string(c.input) + " against \"" + std::string(c.base) + "\"");
    shell::Result<shell::Url> app = c.base.empty() ? shell::parse_url(c.input) : [&] {
      auto base = shell::parse_url(c.base);
      return base ? shell::parse_url(c.input, *base) : base;
    }();
    if (engine.is_null()) {
      EXPECT_FALSE(app) << app->serialize();
      continue;
    }
    ASSERT_TRUE(app) << app.error().message << "; the engine reads " << engine.dump();
    EXPECT_EQ(app->serialize(), engine["href"].get<std::string>());
    EXPECT_EQ(app->host, engine["host"].get<std::string>());
    if (app->scheme == "http" || app->scheme == "https" || app->scheme == "blob") {
      EXPECT_EQ(app->origin(), engine["origin"].get<std::string>());
    }
  }
}

}  // namespace
