// The activation shortcut when its key is taken: another X client holds the grab, so binding
// fails with its message, the app runs on and the key does nothing for it; a free key binds
// without a word.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "app/setup.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"

// Last: X11 defines names (None, Bool) that the test framework uses.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

// Without the accessibility bus: this program is over so quickly that the accessibility
// registry, started on its behalf, would come up after the session bus is gone and linger,
// holding the test runner's output open.
const bool no_accessibility_bus = g_setenv("NO_AT_BRIDGE", "1", TRUE);

const test::TempHome& home = test::process_home();

// Another client of the X server, holding a key grab on the root window.
class OtherClientGrab {
 public:
  OtherClientGrab(KeySym key, unsigned modifiers) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    code_ = XKeysymToKeycode(display_, key);
    modifiers_ = modifiers;
    XGrabKey(display_, code_, modifiers_, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
  }
  ~OtherClientGrab() {
    if (!display_) return;
    XUngrabKey(display_, code_, modifiers_, DefaultRootWindow(display_));
    XCloseDisplay(display_);
  }
  bool holds() const { return display_ && code_ != 0; }

 private:
  Display* display_;
  KeyCode code_ = 0;
  unsigned modifiers_ = 0;
};

TEST(ActivationShortcut, AKeyTakenByAnotherProgramFailsToBindAndTheAppRunsOn) {
  yarl_test::ShellHarness::Setup setup;
  setup.context = yarl_test::test_context({}, {}, {});
  auto started = yarl_test::ShellHarness::start(std::move(setup));
  ASSERT_TRUE(started) << started.error().message;
  yarl_test::ShellHarness& harness = **started;

  OtherClientGrab grab(XK_j, ControlMask | Mod1Mask);
  ASSERT_TRUE(grab.holds());
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  testing::internal::CaptureStderr();
  app::setup::set_global_shortcut(harness.app(), "Ctrl+Alt+J", revealed);
  std::fflush(stderr);
  const std::string taken = testing::internal::GetCapturedStderr();
  // keybinder warns on its own as well; the app's message is one line of its own.
  const std::string message = "\n[Yarl] Failed to bind global shortcut 'Ctrl+Alt+J': ";
  const auto at = ("\n" + taken).find(message);
  ASSERT_NE(at, std::string::npos) << taken;
  const std::string line = taken.substr(at, taken.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("taken by another program)")) << line;

  // A free key binds silently.
  testing::internal::CaptureStderr();
  app::setup::set_global_shortcut(harness.app(), "Ctrl+Alt+L", revealed);
  std::fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Past the start-up debounce, the taken key does nothing for the app; the free one acts.
  harness.pump(400ms);
  auto press = [&](const std::string& keys) {
    auto done = std::async(std::launch::async,
                           [keys] { return std::system(("xdotool key " + keys).c_str()); });
    harness.run_until([&] { return done.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(done.get(), 0) << keys;
  };
  press("ctrl+alt+j");
  harness.pump(300ms);
  EXPECT_FALSE(revealed->load()) << "the taken key reached the app";
  press("ctrl+alt+l");
  EXPECT_TRUE(harness.run_until([&] { return revealed->load(); }))
      << "the free key did not reach the app";
}

}  // namespace
