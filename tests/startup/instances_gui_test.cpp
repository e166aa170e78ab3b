// Several launches of one build in the same home, seen from outside: with `multi_instance` every
// launch runs on its own; with `multi_window` every later launch opens one more window in the
// first instance.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::Clock;

fs::path bin(const char* name) { return fs::path(YARL_BIN_DIR) / name; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::uint16_t kMultiInstancePort = 47855;  // yarl-test-lifecycle-multi-instance
constexpr std::uint16_t kMultiWindowPort = 47856;    // yarl-test-lifecycle-multi-window

const std::string kPage = test::fixture_page("Quillmere test page");

TEST(MultiInstance, EveryLaunchRunsAsAnInstanceOfItsOwn) {
  test::TestSite site(kMultiInstancePort, kPage);
  test::TempHome home;  // shared: without the flag the second launch would hand over
  test::AppRun first(bin("yarl-test-lifecycle-multi-instance"), home);
  ASSERT_TRUE(first.wait_for_visible(1));
  test::AppRun second(bin("yarl-test-lifecycle-multi-instance"), home);
  ASSERT_TRUE(second.wait_for_visible(1)) << "the second instance showed no window of its own";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(first.child().running());
  EXPECT_TRUE(second.child().running());
  EXPECT_EQ(first.visible_windows().size(), 1u);
  EXPECT_EQ(second.visible_windows().size(), 1u);
}

TEST(MultiWindow, EveryLaterLaunchOpensOneMoreWindowInTheFirstInstance) {
  test::TestSite site(kMultiWindowPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-multi-window"), home);
  const auto first = app.wait_for_visible(1);
  ASSERT_TRUE(first);
  const xwin::WindowId main = first->front();

  // yarl-1: its page loads, which shows it.
  auto launch = test::run_process(bin("yarl-test-lifecycle-multi-window"), {.env = home.env()});
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  ASSERT_TRUE(app.wait_for_visible(2, 8s)) << "the second launch opened no window";

  // yarl-2: its page never finishes, so its own timer shows it about 3 s after it was opened.
  site.hold();
  launch = test::run_process(bin("yarl-test-lifecycle-multi-window"), {.env = home.env()});
  const auto handed_over = Clock::now();
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  const auto windows = app.wait_for_visible(3, 8s);
  ASSERT_TRUE(windows) << "the third launch opened no window";
  const auto shown = Clock::now();
  std::printf("[ timing ] the third window showed %.2f s after the launch handed over\n",
              seconds(shown - handed_over));
  EXPECT_GE(shown - handed_over, 2500ms);
  EXPECT_LE(shown - handed_over, 5000ms);

  site.release();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.visible_windows().size(), 3u);
  EXPECT_TRUE(xwin::state(main).viewable) << "the main window was changed by a later launch";
  EXPECT_TRUE(app.child().running());
}

}  // namespace
