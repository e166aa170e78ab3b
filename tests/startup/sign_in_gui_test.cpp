// The sign-in dialog of a whole app build whose start origin asks for HTTP Basic, as the user
// meets it: whichever way the main window comes up (its first reveal, the reveal fallback, the
// activation shortcut, the tray, a second launch), the dialog is above it and has the keyboard.
// What the user sees is read from the window manager (its stacking order and active window) and
// the X server (the input focus), and the credentials are typed with no window activated first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/tray_watcher.hpp"
#include "support/x_windows.hpp"

namespace {

namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::bin;

constexpr std::uint16_t kSignInPort = 47886;                     // yarl-test-sign-in
constexpr const char* kGoodAuth = "Basic cmVhZGVyOnMzY3JldA==";  // reader:s3cret
constexpr const char* kDialogTitle = "Sign In to 127.0.0.1";

test::HttpResponse html(std::string body) {
  return test::HttpResponse::text(200, "<!doctype html>" + std::move(body),
                                  "text/html; charset=utf-8");
}

// `path` wants reader:s3cret.
void route_protected(test::HttpServer& server, const std::string& path) {
  server.route(path, [](const test::HttpRequest& request) {
    if (request.header("Authorization") == kGoodAuth)
      return html("<title>Library</title><p>shelves</p>");
    auto denied = test::HttpResponse::text(401, "<title>Denied</title>denied", "text/html");
    denied.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Staff\"");
    return denied;
  });
}

bool authorized(const test::HttpServer& server, const std::string& path) {
  for (const auto& request : server.requests_for(path))
    if (request.header("Authorization") == kGoodAuth) return true;
  return false;
}

// The app's visible windows: its sign-in dialog and its main window.
struct AppWindows {
  std::optional<xwin::WindowId> dialog, main;
};

AppWindows app_windows(int pid) {
  AppWindows out;
  for (xwin::WindowId id : xwin::visible_windows(pid)) {
    if (xwin::text_property(id, "_NET_WM_NAME") == kDialogTitle)
      out.dialog = id;
    else
      out.main = id;
  }
  return out;
}

// How the dialog stands against its window, in the user's words; empty when it is as it must be.
std::string what_is_wrong(int pid) {
  const AppWindows windows = app_windows(pid);
  if (!windows.dialog) return "no sign-in dialog shows";
  if (!windows.main) return "the main window does not show";
  std::ostringstream out;
  const auto stack = xwin::stacking();
  const auto at = [&](xwin::WindowId id) { return std::find(stack.begin(), stack.end(), id); };
  if (at(*windows.dialog) == stack.end() || at(*windows.main) == stack.end())
    out << "the window manager does not list both windows; ";
  else if (at(*windows.dialog) < at(*windows.main))
    out << "the dialog is below the main window; ";
  if (xwin::active_window() != windows.dialog) out << "the dialog is not the active window; ";
  if (xwin::focused_window() != windows.dialog) out << "the dialog does not have the keyboard; ";
  return out.str();
}

// Waits for the dialog to be above its window with the keyboard, then checks that it stays so:
// the fault this guards against is the window coming up over its dialog a moment later.
void expect_dialog_on_top(int pid, const char* after) {
  SCOPED_TRACE(after);
  const bool settled = xwin::wait_until([&] { return what_is_wrong(pid).empty(); });
  EXPECT_TRUE(settled) << what_is_wrong(pid);
  if (!settled) return;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(what_is_wrong(pid), "");
}

bool main_window_visible(int pid) { return app_windows(pid).main.has_value(); }

void xdotool(const std::string& args) {
  const std::string command = "xdotool " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A click on the main window where the dialog does not cover it: near its top left corner,
// inside its frame.
void click_beside_dialog(int pid) {
  const AppWindows windows = app_windows(pid);
  ASSERT_TRUE(windows.main && windows.dialog);
  const auto main = xwin::framed_geometry(*windows.main);
  const auto dialog = xwin::framed_geometry(*windows.dialog);
  ASSERT_TRUE(main && dialog);
  const int x = main->x + 40, y = main->y + 80;
  ASSERT_FALSE(x >= dialog->x && x < dialog->x + dialog->width && y >= dialog->y &&
               y < dialog->y + dialog->height)
      << "the dialog covers the place of the click";
  xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Types the credentials into whatever has the keyboard, as the user does.
void type_credentials() {
  xdotool("type --delay 15 reader");
  xdotool("key Tab");
  xdotool("type --delay 15 s3cret");
  xdotool("key Return");
}

std::map<std::string, std::optional<std::string>> english(const test::TempHome& home) {
  auto env = home.env();
  env["LANGUAGE"] = "en";
  env["LC_ALL"] = std::nullopt;
  env["LC_MESSAGES"] = std::nullopt;
  env["LANG"] = std::nullopt;
  return env;
}

// The start page itself asks: its load cannot finish before the user answers, so the reveal
// fallback shows the main window, after the dialog came up over a window still hidden.
TEST(SignInDialog, StaysAboveItsWindowWithTheKeyboardWheneverTheWindowComesUp) {
  test::Watcher& watcher = test::watcher();
  ASSERT_TRUE(watcher.owned()) << "the test's StatusNotifierWatcher did not get its bus name";
  test::HttpServer server(kSignInPort);
  route_protected(server, "/");
  test::TempHome home;
  test::Child app(bin("yarl-test-sign-in"), {.env = english(home)});
  const int pid = app.pid();

  ASSERT_TRUE(xwin::wait_until([&] { return main_window_visible(pid); }))
      << "the reveal fallback did not show the main window";
  expect_dialog_on_top(pid, "after the reveal fallback");

  // A click on the part of the window beside the dialog leaves the dialog on top.
  click_beside_dialog(pid);
  expect_dialog_on_top(pid, "after a click on the main window");

  // The activation shortcut hides the window, then shows it again. The app takes presses within
  // 300 ms of each other for one; the second comes well after the first was handled.
  xdotool("key ctrl+alt+k");
  ASSERT_TRUE(xwin::wait_until([&] { return !main_window_visible(pid); }));
  std::this_thread::sleep_for(1s);
  xdotool("key ctrl+alt+k");
  ASSERT_TRUE(xwin::wait_until([&] { return main_window_visible(pid); }));
  expect_dialog_on_top(pid, "after the activation shortcut showed the window");

  // The tray's Hide, then its Show.
  const auto item = watcher.wait_for_item(pid, 30s);
  ASSERT_TRUE(item) << "no tray item registered with the watcher";
  const auto menu = test::read_menu(watcher.bus(), *item);
  test::click_menu(watcher.bus(), *item, test::id_of(menu, "Hide"));
  ASSERT_TRUE(xwin::wait_until([&] { return !main_window_visible(pid); }));
  test::click_menu(watcher.bus(), *item, test::id_of(menu, "Show"));
  ASSERT_TRUE(xwin::wait_until([&] { return main_window_visible(pid); }));
  expect_dialog_on_top(pid, "after the tray's Show");

  // Hidden to the tray, then a second launch brings it back.
  test::click_menu(watcher.bus(), *item, test::id_of(menu, "Hide"));
  ASSERT_TRUE(xwin::wait_until([&] { return !main_window_visible(pid); }));
  const auto launch = test::run_process(bin("yarl-test-sign-in"), {.env = english(home)});
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  ASSERT_TRUE(xwin::wait_until([&] { return main_window_visible(pid); }))
      << "the second launch did not show the main window";
  expect_dialog_on_top(pid, "after a second launch");

  // What the user types goes into the dialog, and the page loads with it.
  type_credentials();
  EXPECT_TRUE(xwin::wait_until([&] { return authorized(server, "/"); }))
      << "the typed credentials did not reach the server";
  EXPECT_TRUE(xwin::wait_until([&] { return !app_windows(pid).dialog; }));
  EXPECT_TRUE(xwin::wait_until([&] { return xwin::active_window() == app_windows(pid).main; }));
}

// The start page loads and then asks for more: the page's load reveals the window, and the
// dialog that follows comes up over it.
TEST(SignInDialog, ComesUpAboveTheWindowThatThePagesLoadRevealed) {
  test::HttpServer server(kSignInPort);
  server.route("/", html("<title>Open</title><p>open</p><script>"
                         "fetch('/shelf').then((r) => r.text());</script>"));
  route_protected(server, "/shelf");
  test::TempHome home;
  test::Child app(bin("yarl-test-sign-in"), {.env = english(home)});
  const int pid = app.pid();

  ASSERT_TRUE(xwin::wait_until([&] { return main_window_visible(pid); }));
  expect_dialog_on_top(pid, "after the first reveal");
  type_credentials();
  EXPECT_TRUE(xwin::wait_until([&] { return authorized(server, "/shelf"); }))
      << "the typed credentials did not reach the server";
}

}  // namespace
