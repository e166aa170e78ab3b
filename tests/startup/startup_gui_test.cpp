// Start-up of whole app builds, as processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::bin;

TEST(Startup, ShippedBuildRunsItsEventLoop) {
  test::TempHome home;
  test::Child app(bin("yarl-quillmere"), {.env = home.env()});
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(app.running()) << app.wait(1s).err;
  auto result = app.stop(SIGTERM);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err.find("Fatal"), std::string::npos) << result.err;
}

struct FatalCase {
  const char* program;
  const char* location;  // where the report says the stop happened
  const char* message;
};

class FatalStop : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalStop, ReportsThreadLocationAndMessageThenAborts) {
  const auto& c = GetParam();
  test::TempHome home;
  auto result = test::run_process(bin(c.program), {.env = home.env()});
  ASSERT_TRUE(result.signalled) << result.err;
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.err.rfind(std::string("thread 'main' stopped at ") + c.location, 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  // Nothing of the shell was set up: no plugin made its files.
  const fs::path cache = home.path() / "cache" / "studio.brenwix.yarl.quillmere";
  EXPECT_FALSE(fs::exists(cache)) << "a plugin ran before the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, FatalStop,
    ::testing::Values(
        // The app document fails first, so the shell document is never reached.
        FatalCase{"yarl-test-broken-config", "src/util.cpp:",
                  "Failed to parse yarl config: missing field `proxy_url` at line 6 column 1"},
        FatalCase{"yarl-test-empty-windows", "src/lib.cpp:", "index out of range"}));

// Setup's own wiring: the configured page may call the app's page commands and gets their
// answers (a command outside the grant is refused with the shell's text).
TEST(Startup, TheConfiguredPageCallsAPageCommandAndGetsItsAnswer) {
  constexpr std::uint16_t kPort = 47857;  // yarl-test-setup-page-command
  test::TestSite site(kPort, test::fixture_page("Commands", R"(
    const report = (name, promise) => promise.then(
        (value) => fetch('/answer/' + name + '?ok=' + JSON.stringify(value === undefined ? null : value)),
        (error) => fetch('/answer/' + name + '?error=' + encodeURIComponent(String(error))));
    report('zoom', window.__YARL__.core.invoke('set_zoom', {percent: 100}));
    report('unknown', window.__YARL__.core.invoke('no_such_command', {}));
  )"));
  test::TempHome home;
  test::AppRun app(bin("yarl-test-setup-page-command"), home);
  auto answer = [&](const std::string& name) -> std::string {
    const auto requests = site.server().requests_for("/answer/" + name);
    return requests.empty() ? "" : requests.front().target;
  };
  ASSERT_TRUE(test::xwin::wait_until(
      [&] { return !answer("zoom").empty() && !answer("unknown").empty(); }, 30s))
      << "the page did not report its answers";
  EXPECT_EQ(answer("zoom"), "/answer/zoom?ok=null");
  EXPECT_TRUE(answer("unknown").starts_with("/answer/unknown?error=")) << answer("unknown");
  EXPECT_TRUE(app.child().running());
}

// With no title in its configuration, the window goes by the product's name wherever the desktop
// names it (window list, task switcher), a hidden title-bar text included.
TEST(Startup, AWindowWithoutAConfiguredTitleGoesByTheProductName) {
  for (const char* build : {"yarl-quillmere", "yarl-test-title-bar"}) {
    SCOPED_TRACE(build);
    test::TempHome home;
    test::AppRun app(bin(build), home);
    // No site answers here: the start-up fallback shows the window.
    const auto windows = app.wait_for_visible(1);
    ASSERT_TRUE(windows) << "no window showed";
    EXPECT_EQ(test::xwin::text_property(windows->front(), "_NET_WM_NAME"), "Quillmere");
    EXPECT_EQ(test::xwin::text_property(windows->front(), "WM_NAME"), "Quillmere");
  }
}

TEST(Startup, BrokenAppDocumentNeverNamesTheShellDocument) {
  test::TempHome home;
  auto result = test::run_process(bin("yarl-test-broken-config"), {.env = home.env()});
  EXPECT_EQ(result.err.find("shell config"), std::string::npos) << result.err;
}

TEST(Startup, ShellThatCannotBuildPrintsOneLineAndExitsWithOne) {
  test::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  auto result = test::run_process(bin("yarl-quillmere"), {.env = env});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("[Yarl] ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
}

}  // namespace
