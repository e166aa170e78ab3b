// What start-up derives from the configuration, and the origin patterns setup grants.
#include <gtest/gtest.h>

#include "lib.hpp"

namespace {

using app::config::WindowConfig;
using app::config::YarlConfig;

// Builds a window whose url_type is "web"; local and typed start from it and overwrite only the
// type, so every test window differs from the default config in the URL and type alone.
WindowConfig web(std::string url) {
  WindowConfig w;
  w.url = std::move(url);
  w.url_type = "web";
  return w;
}

// A case expects either an error or a pattern list: when error is set the patterns are ignored,
// and an empty pattern list with no error means success with nothing granted.
struct PatternCase {
  const char* name;
  std::vector<WindowConfig> windows;
  std::vector<std::string> patterns;  // expected, when no error
  // Only the start of the message is checked, so the underlying parser's wording after this prefix
  // may vary.
  const char* error = nullptr;        // expected error text (prefix)
};

class OriginPatterns : public ::testing::TestWithParam<PatternCase> {};

// Only the windows are set, so every other configuration field stays at its default and cannot
// affect the patterns.
TEST_P(OriginPatterns, MatchTheConfiguredWebOrigins) {
  const auto& c = GetParam();
  YarlConfig config;
  config.windows = c.windows;
  auto patterns = app_lib::origin_patterns(config);
  if (c.error) {
    ASSERT_FALSE(patterns) << "expected an error";
    // rfind with a start position of 0 can only match at the beginning, so a result of 0 means the
    // message starts with the expected text.
    EXPECT_EQ(patterns.error().message.rfind(c.error, 0), 0u) << patterns.error().message;
  } else {
    ASSERT_TRUE(patterns) << patterns.error().message;
    // Compared as whole vectors, so both order and count matter; the OrderKeptAndRepeatsDropped
    // case relies on this.
    EXPECT_EQ(*patterns, c.patterns);
  }
}

WindowConfig local(std::string url) {
  WindowConfig w = web(std::move(url));
  w.url_type = "local";
  return w;
}

WindowConfig typed(std::string url, std::string type) {
  WindowConfig w = web(std::move(url));
  w.url_type = std::move(type);
  return w;
}

// The name generator turns each case's name into its test name, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OriginPatterns,
    ::testing::Values(
        PatternCase{"TwoWindowsOneOrigin",
                    {web("https://library.example.org/a?x=1#f"), web("https://library.example.org/b")},
                    {"https://library.example.org/*"}},
        PatternCase{"AllLocal", {local("index.html"), local("other.html")}, {}},
        PatternCase{"DefaultPortDropped", {web("https://a.example:443/")}, {"https://a.example/*"}},
        PatternCase{"OtherPortKept", {web("https://a.example:8443/x")}, {"https://a.example:8443/*"}},
        PatternCase{"Ipv6ColonsEscaped", {web("http://[::1]:8080/")}, {"http://[\\:\\:1]:8080/*"}},
        // Written as the engine writes its origins, so that they match them.
        PatternCase{"Ipv6Compressed", {web("http://[0:0::1]:8080/")}, {"http://[\\:\\:1]:8080/*"}},
        PatternCase{"Ipv4NumberForms", {web("https://0x7f.1/")}, {"https://127.0.0.1/*"}},
        PatternCase{"InternationalName", {web("https://bücher.example/")},
                    {"https://xn--bcher-kva.example/*"}},
        PatternCase{"SchemeWithoutSlashes", {web("https:example.com")}, {"https://example.com/*"}},
        PatternCase{"BackslashEndsTheHost", {web("https://a.example\\path")},
                    {"https://a.example/*"}},
        PatternCase{"HostWithAsterisk", {web("https://*.example.com/")}, {},
                    "Remote IPC requires a literal HTTP or HTTPS origin"},
        PatternCase{"Ftp", {web("ftp://files.example.com/")}, {},
                    "Remote IPC requires a literal HTTP or HTTPS origin"},
        PatternCase{"NoHost", {web("mailto:someone@example.com")}, {},
                    "Remote IPC requires a hostname"},
        PatternCase{"RelativeUrl", {web("/library")}, {}, "relative URL without a base"},
        PatternCase{"UrlTypeComparedExactly", {typed("https://a.example/", "Web")}, {}},
        PatternCase{"OrderKeptAndRepeatsDropped",
                    {web("http://b.example/"), web("https://a.example/"), web("http://b.example/x")},
                    {"http://b.example/*", "https://a.example/*"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only windows[0] is read by derive here; the flags are rebuilt after each change to show which
// fields each flag depends on.
TEST(StartupFlags, DerivedFromTheFirstWindow) {
  YarlConfig config;
  config.windows = {web("https://a.example/")};
  auto& w0 = config.windows[0];
  w0.hide_on_close = true;
  w0.enable_find = true;
  w0.restore_last_url = false;

  auto flags = app_lib::StartupFlags::derive(config);
  EXPECT_EQ(flags.window_state_flags(), 23u);
  EXPECT_TRUE(flags.hide_on_close);
  EXPECT_TRUE(flags.enable_find);
  EXPECT_FALSE(flags.restore_last_url);
  EXPECT_FALSE(flags.starts_in_tray);

  w0.fullscreen = true;
  // Fullscreen alone moves the packed value from 23 to 32, so the value is not just the earlier
  // bits plus one more.
  EXPECT_EQ(app_lib::StartupFlags::derive(config).window_state_flags(), 32u);

  // The tray of this platform must be on for the window to start in it.
  w0.start_to_tray = true;
  // start_to_tray alone is not enough: starts_in_tray turns on only once the Linux tray is enabled
  // too.
  EXPECT_FALSE(app_lib::StartupFlags::derive(config).starts_in_tray);
  config.system_tray.linux = true;
  EXPECT_TRUE(app_lib::StartupFlags::derive(config).starts_in_tray);

  w0.restore_last_url = true;
  EXPECT_TRUE(app_lib::StartupFlags::derive(config).restore_last_url);
  w0.incognito = true;
  // Incognito overrides restore_last_url even when the window asks for it.
  EXPECT_FALSE(app_lib::StartupFlags::derive(config).restore_last_url);
}

}  // namespace
