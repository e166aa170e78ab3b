// The main window's first reveal and its close request, seen from outside: whole app builds with
// test configurations run as processes on a private X server with openbox, and the test reads
// their windows as a user's desktop shows them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/startup_notification.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::Clock;

using test::bin;
using test::seconds;

// The start URLs compiled into the builds these tests run.
constexpr std::uint16_t kShippedPort = 47851;     // yarl-test-lifecycle-shipped
constexpr std::uint16_t kNoHidePort = 47852;      // yarl-test-lifecycle-no-hide
constexpr std::uint16_t kFullscreenPort = 47853;  // yarl-test-lifecycle-fullscreen

const std::string kPage = test::fixture_page("Quillmere test page");

// The 3 s fallback's timer: a task thread of its own, started once the main window is built, that
// sleeps out the 3 s and ends once the fallback has acted. It is the only task of the app then
// that sleeps out a time.
class FallbackTimerWatch {
 public:
  FallbackTimerWatch(int pid, Clock::time_point built) : pid_(pid), built_(built) {}
  void look() {
    if (!timer_) timer_ = test::TaskThreadWatch::find(pid_, built_ - 20ms);
  }
  // None when it was not found in time.
  const test::TaskThreadWatch* timer() const { return timer_.get(); }
  // When it started; not found, the build's start stands in (earlier still).
  Clock::time_point started() const { return timer_ ? timer_->started() : built_; }
  // Whether the fallback can have acted: its timer has ended, or it was never found.
  bool may_have_fired() const { return !held() && (!timer_ || !timer_->running()); }
  // Holds the timer stopped, well before its time, so that the fallback cannot act meanwhile
  // however slow the machine is; answers whether it is held (the system may not let the test).
  bool hold() {
    look_until([&] { return timer_ != nullptr; });
    if (!timer_) return false;
    hold_.emplace(timer_->tid());
    if (!hold_->held() || Clock::now() > timer_->started() + 2500ms) hold_.reset();
    return held();
  }
  bool held() const { return hold_.has_value(); }
  // Lets it go: the fallback acts at once then, its time having come, and the timer ends.
  bool release() {
    hold_.reset();
    return timer_ && xwin::wait_until([&] { return !timer_->running(); });
  }
  // Waits until `done` answers true, looking for the timer meanwhile.
  bool look_until(const std::function<bool()>& done) {
    return xwin::wait_until([&] {
      look();
      return done();
    });
  }

 private:
  int pid_;
  Clock::time_point built_;
  std::unique_ptr<test::TaskThreadWatch> timer_;
  std::optional<test::ThreadHold> hold_;
};

// A timer task of the app ran for `time`, with room above it for a loaded machine's late wake-up.
void expect_timer_ran(const test::TaskThreadWatch* timer, std::chrono::milliseconds time,
                      const char* what) {
  if (!timer) {
    std::printf("[ note     ] %s was not found\n", what);
    return;
  }
  ASSERT_TRUE(xwin::wait_until([&] { return !timer->running(); })) << what << " never ended";
  const auto ran = *timer->ended() - timer->started();
  std::printf("[ timing ] %s ran %.2f s\n", what, seconds(ran));
  EXPECT_GE(ran, time - 100ms) << what;
  EXPECT_LE(ran, time + 2s) << what << " runs " << time.count() << " ms";
}

// ---- first reveal ------------------------------------------------------------------------------

TEST(FirstReveal, MainWindowStaysHiddenUntilItsPageHasLoaded) {
  // The page is held a while, then answered: the window must show for its load, not for the 3 s
  // fallback. So that a loaded machine's slow start cannot let the fallback come first, the
  // fallback's timer is held stopped, well before its time, until the window has shown, and let go
  // afterwards. Where the system does not let the test hold it, a window that shows while the
  // timer still runs was shown by the load, and a start in which the timer ran out first cannot
  // tell and is tried again with a fresh home.
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    test::TestSite site(kShippedPort, kPage);
    site.hold();
    test::TempHome home;
    test::AppRun app(bin("yarl-test-lifecycle-shipped"), home);

    const auto built = test::wait_for_first_window_build(home);
    ASSERT_TRUE(built) << "the main window was never built";
    FallbackTimerWatch timer(app.pid(), *built);
    const bool held = timer.hold();
    std::printf("[ timing ] the fallback's timer %s\n", held ? "is held" : "runs");
    ASSERT_TRUE(timer.look_until([&] { return site.root_requested().has_value(); }))
        << "the main window never asked for its page";
    const auto requested = *site.root_requested();
    std::printf("[ timing ] page requested %.2f s after the window's build began\n",
                seconds(requested - *built));
    // Held long enough to see the window stay hidden while nothing may show it.
    bool shown_early = false, unclear = false;
    while (Clock::now() < requested + 300ms) {
      timer.look();
      const bool shown = !app.visible_windows().empty();
      if (shown && !timer.may_have_fired()) shown_early = true;
      if (shown) unclear = true;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(shown_early) << "visible before its page had loaded";
    if (shown_early) return;
    site.release();

    std::vector<xwin::WindowId> windows;
    ASSERT_TRUE(timer.look_until([&] { return (windows = app.visible_windows()).size() == 1; }))
        << "the main window did not show after its page loaded";
    const bool fallback_may_have_shown = !held && (unclear || timer.may_have_fired());
    if (held) {
      ASSERT_TRUE(timer.release()) << "the fallback's timer did not end";
    }
    if (fallback_may_have_shown) {
      if (attempt == kAttempts)
        FAIL() << "in every start the window showed only once the fallback's timer had ended: "
                  "its page's load did not show it";
      std::printf("[ retry    ] shown after the fallback's timer had ended\n");
      continue;
    }

    // What the user sees is the page itself.
    const xwin::WindowId window = windows.front();
    ASSERT_TRUE(site.wait_loaded());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.visible_windows().size(), 1u);
    const fs::path shot = test::output_file("lifecycle-first-reveal.png");
    ASSERT_TRUE(xwin::screenshot(window, shot));
    std::printf("[ screenshot ] %s\n", shot.c_str());
    EXPECT_EQ(xwin::pixel(shot, 40, 700), std::string(test::kPageColour))
        << "the window does not show the test page's background";
    EXPECT_GT(xwin::colour_count(shot).value_or(0), 10) << "no heading drawn on the page";
    return;
  }
}

TEST(FirstReveal, FallbackShowsAWindowWhosePageNeverFinishesAndALaterLoadLeavesFocusAlone) {
  test::TestSite site(kShippedPort, kPage);
  site.hold();
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-shipped"), home);

  const auto built = test::wait_for_first_window_build(home);
  ASSERT_TRUE(built) << "the main window was never built";
  FallbackTimerWatch timer(app.pid(), *built);
  std::vector<xwin::WindowId> windows;
  bool shown_while_timing = false;
  ASSERT_TRUE(timer.look_until([&] {
    windows = app.visible_windows();
    if (!windows.empty() && !timer.may_have_fired()) shown_while_timing = true;
    return windows.size() == 1;
  })) << "the fallback did not show the main window";
  const auto shown = Clock::now();
  const auto timer_started = timer.started();
  std::printf(
      "[ timing ] fallback showed the window %.2f s after the build began, %.2f s after "
      "its timer started\n",
      seconds(shown - *built), seconds(shown - timer_started));
  EXPECT_FALSE(shown_while_timing) << "shown while the fallback's timer still ran";
  EXPECT_GE(shown - *built, 2500ms);
  EXPECT_GE(shown - timer_started, 2900ms) << "shown before the fallback's 3 s were up";
  expect_timer_ran(timer.timer(), 3s, "the fallback's timer");
  EXPECT_FALSE(site.loaded()) << "the page finished although it was held";
  const xwin::WindowId main = windows.front();

  // Another window of the desktop takes the focus, the main window is unmapped from outside,
  // and the page then finishes: the first reveal is over, so the window stays as it is.
  test::Child other(
      fs::path("/usr/bin/xmessage"),
      {.args = {"-title", "yarl-focus-holder", "-geometry", "320x80+20+20", "another window"}});
  std::vector<xwin::WindowId> holders;
  ASSERT_TRUE(xwin::wait_until(
      [&] { return !(holders = xwin::visible_windows_titled("yarl-focus-holder")).empty(); }, 30s))
      << "the other window did not show";
  const xwin::WindowId holder = holders.front();
  ASSERT_TRUE(xwin::activate(holder));
  ASSERT_EQ(xwin::focused_window(), holder);
  ASSERT_TRUE(xwin::unmap(main));
  ASSERT_TRUE(xwin::wait_until([&] { return !xwin::state(main).viewable; }))
      << "the main window could not be unmapped";

  site.release();
  ASSERT_TRUE(site.wait_loaded()) << "the page never loaded";
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(xwin::focused_window(), holder) << "the finished load took the focus back";
  EXPECT_FALSE(xwin::state(main).viewable) << "the finished load revealed the window again";
  EXPECT_TRUE(app.visible_windows().empty());
  other.stop(SIGTERM);
}

// ---- close requests ----------------------------------------------------------------------------

TEST(CloseRequest, HidesTheMainWindowWithoutDestroyingIt) {
  test::TestSite site(kShippedPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-shipped"), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  const xwin::WindowId main = windows->front();

  ASSERT_TRUE(xwin::request_close(main));
  ASSERT_TRUE(xwin::wait_until([&] { return !xwin::state(main).viewable; }))
      << "the main window is still shown after the close request";
  const auto after = xwin::state(main);
  EXPECT_TRUE(after.exists) << "the window was destroyed";
  EXPECT_EQ(after.wm_state, "") << "hidden means withdrawn, not minimized";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.child().running());
  EXPECT_TRUE(app.visible_windows().empty());

  // The same window comes back on a second launch, so it was kept.
  auto second = test::run_process(bin("yarl-test-lifecycle-shipped"), {.env = home.env()});
  EXPECT_TRUE(second.exited && second.exit_code == 0) << second.err;
  EXPECT_TRUE(xwin::wait_until([&] { return xwin::state(main).viewable; }))
      << "the second launch did not bring the hidden window back";

  // The shipped configuration does not remember the page, neither on close nor on exit.
  auto ended = app.child().stop(SIGTERM);
  EXPECT_TRUE(ended.exited) << ended.err;
  EXPECT_FALSE(fs::exists(test::last_url_file(home)));
}

TEST(CloseRequest, WithoutHideOnCloseTheMainWindowClosesAndTheAppRunsOn) {
  test::TestSite site(kNoHidePort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-no-hide"), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  const xwin::WindowId main = windows->front();

  ASSERT_TRUE(xwin::request_close(main));
  ASSERT_TRUE(xwin::wait_until([&] { return !xwin::state(main).exists; }))
      << "the main window was not destroyed";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.child().running()) << "nothing should end the app when its window closes";
  EXPECT_TRUE(app.visible_windows().empty());

  // A second launch finds no main window and shows nothing.
  auto second = test::run_process(bin("yarl-test-lifecycle-no-hide"), {.env = home.env()});
  EXPECT_TRUE(second.exited && second.exit_code == 0) << second.err;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.visible_windows().empty());
  EXPECT_TRUE(app.child().running());
}

TEST(CloseRequest, FullscreenMainWindowLeavesFullscreenThenHidesAbout900msLater) {
  test::TestSite site(kFullscreenPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-fullscreen"), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  const xwin::WindowId main = windows->front();
  ASSERT_TRUE(xwin::wait_until([&] { return xwin::state(main).fullscreen(); }))
      << "the window did not start fullscreen";

  // The wait runs as a task of its own, whose thread ends when it hides the window.
  const auto asked = Clock::now();
  ASSERT_TRUE(xwin::request_close(main));
  std::unique_ptr<test::TaskThreadWatch> wait;
  std::optional<Clock::time_point> left_fullscreen, hidden;
  ASSERT_TRUE(xwin::wait_until(
      [&] {
        if (!wait) wait = test::TaskThreadWatch::find(app.pid(), asked - 20ms);
        const auto now = xwin::state(main);
        if (!left_fullscreen && now.viewable && !now.fullscreen()) left_fullscreen = Clock::now();
        if (!now.viewable) hidden = Clock::now();
        return hidden.has_value();
      },
      30s, 10ms))
      << "the window was not hidden";
  ASSERT_TRUE(left_fullscreen) << "the window was never seen shown and out of fullscreen";
  std::printf("[ timing ] out of fullscreen after %.2f s, hidden after %.2f s\n",
              seconds(*left_fullscreen - asked), seconds(*hidden - asked));
  EXPECT_GE(*hidden - asked, 850ms) << "hidden before the wait";
  expect_timer_ran(wait.get(), 900ms, "the wait before hiding");
  EXPECT_TRUE(xwin::state(main).exists) << "the window was destroyed";
  EXPECT_TRUE(app.child().running());
}

// ---- second launch and the last URL of the shipped configuration ------------------------------

TEST(SecondLaunch, BringsTheMinimizedMainWindowBackAndEndsAtOnce) {
  test::TestSite site(kShippedPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-shipped"), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  const xwin::WindowId main = windows->front();
  ASSERT_TRUE(xwin::minimize(main));
  ASSERT_TRUE(xwin::state(main).minimized());

  const auto launched = Clock::now();
  auto second = test::run_process(bin("yarl-test-lifecycle-shipped"), {.env = home.env()});
  const auto ended = Clock::now();
  std::printf("[ timing ] the second launch ended after %.2f s\n", seconds(ended - launched));
  EXPECT_TRUE(second.exited) << second.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;

  ASSERT_TRUE(xwin::wait_until([&] {
    const auto now = xwin::state(main);
    return now.viewable && !now.minimized();
  })) << "the main window is still minimized or hidden";
  EXPECT_TRUE(xwin::wait_until([&] { return xwin::focused_window() == main; }))
      << "the main window did not get the focus";
  EXPECT_EQ(app.visible_windows().size(), 1u) << "a second launch must not open a window";
  EXPECT_TRUE(app.child().running());
}

// ---- startup notification -----------------------------------------------------------------------

// A launch as a launcher makes it: with the id the launcher then waits to see removed.
std::map<std::string, std::optional<std::string>> launched_as(const std::string& id) {
  return {{"DESKTOP_STARTUP_ID", id}};
}

test::ProcessResult launch(const char* build, const test::TempHome& home, const std::string& id) {
  auto env = home.env();
  env["DESKTOP_STARTUP_ID"] = id;
  return test::run_process(bin(build), {.env = env});
}

TEST(StartupNotification, EveryLaunchEndsOnTheWindowItShows) {
  test::StartupMessages launcher;
  ASSERT_TRUE(launcher.listening());
  test::TestSite site(kShippedPort, kPage);
  site.hold();
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-shipped"), home, launched_as("first-launch"));
  ASSERT_TRUE(test::wait_for_first_window_build(home));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.visible_windows().empty());
  EXPECT_FALSE(launcher.removed("first-launch")) << "ended while no window was shown";

  // A second launch before the first reveal shows the window: both launches end with it.
  auto second = launch("yarl-test-lifecycle-shipped", home, "second launch \"2\"");
  EXPECT_TRUE(second.exited && second.exit_code == 0) << second.err;
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows) << "the second launch did not show the main window";
  const xwin::WindowId main = windows->front();
  EXPECT_TRUE(launcher.wait_for_removal("second launch \"2\"", 30s))
      << "the second launch was not ended";
  EXPECT_TRUE(launcher.wait_for_removal("first-launch", 30s))
      << "the first launch was not ended when its window showed";
  site.release();

  // Hidden by a close request, the window comes back for the next launch, which ends with it.
  ASSERT_TRUE(xwin::request_close(main));
  ASSERT_TRUE(xwin::wait_until([&] { return !xwin::state(main).viewable; }));
  auto third = launch("yarl-test-lifecycle-shipped", home, "third-launch");
  EXPECT_TRUE(third.exited && third.exit_code == 0) << third.err;
  EXPECT_TRUE(xwin::wait_until([&] { return xwin::state(main).viewable; }));
  EXPECT_TRUE(launcher.wait_for_removal("third-launch", 30s));

  // A launch while the window is shown ends at once.
  auto fourth = launch("yarl-test-lifecycle-shipped", home, "fourth-launch");
  EXPECT_TRUE(fourth.exited && fourth.exit_code == 0) << fourth.err;
  EXPECT_TRUE(launcher.wait_for_removal("fourth-launch", 30s));
  EXPECT_EQ(app.visible_windows().size(), 1u);
}

TEST(StartupNotification, TheFirstLaunchEndsWhenItsPageShowsAndOneThatShowsNothingAtOnce) {
  test::StartupMessages launcher;
  ASSERT_TRUE(launcher.listening());
  test::TestSite site(kNoHidePort, kPage);
  site.hold();
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-no-hide"), home, launched_as("own-launch"));
  const auto built = test::wait_for_first_window_build(home);
  ASSERT_TRUE(built) << "the main window was never built";
  FallbackTimerWatch timer(app.pid(), *built);
  timer.hold();
  ASSERT_TRUE(timer.look_until([&] { return site.root_requested().has_value(); }));
  std::this_thread::sleep_for(300ms);
  // While the page is held and the fallback's timer is held or runs, nothing can have shown the
  // window. Where the fallback has shown it by now, the launch has ended with it.
  const bool ended = launcher.removed("own-launch");
  if (!timer.may_have_fired())
    EXPECT_FALSE(ended) << "ended before the window showed";
  else
    std::printf("[ note     ] the fallback's timer had run out before the page was asked for\n");
  site.release();
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  timer.release();
  EXPECT_TRUE(launcher.wait_for_removal("own-launch", 30s))
      << "the toolkit did not end the launch when the first window showed";

  // Closed for good, the main window is gone: a later launch shows nothing and ends so.
  ASSERT_TRUE(xwin::request_close(windows->front()));
  ASSERT_TRUE(xwin::wait_until([&] { return !xwin::state(windows->front()).exists; }));
  auto later = launch("yarl-test-lifecycle-no-hide", home, "launch-without-a-window");
  EXPECT_TRUE(later.exited && later.exit_code == 0) << later.err;
  EXPECT_TRUE(launcher.wait_for_removal("launch-without-a-window", 30s));
  EXPECT_TRUE(app.visible_windows().empty());
}

TEST(ShippedLastUrl, AStoredAddressIsNeitherReadNorReplaced) {
  test::TestSite site(kShippedPort, kPage);
  test::TempHome home;
  const std::string stored = "http://127.0.0.1:47851/elsewhere";
  fs::create_directories(test::app_data_dir(home));
  { std::ofstream(test::last_url_file(home), std::ios::binary) << stored; }
  test::AppRun app(bin("yarl-test-lifecycle-shipped"), home);
  ASSERT_TRUE(site.server().wait_for_requests(1));
  EXPECT_EQ(site.server().requests().front().target, "/");
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  ASSERT_TRUE(xwin::request_close(windows->front()));
  ASSERT_TRUE(xwin::wait_until([&] { return app.visible_windows().empty(); }));
  auto ended = app.child().stop(SIGTERM);
  EXPECT_TRUE(ended.exited) << ended.err;
  EXPECT_EQ(test::file_content(test::last_url_file(home)), stored);
  EXPECT_TRUE(site.server().requests_for("/elsewhere").empty());
}

}  // namespace
