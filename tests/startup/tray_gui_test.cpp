// The tray and the activation shortcut of whole app builds, through the protocols a desktop
// speaks: a StatusNotifierWatcher of the test's own on the session bus sees the item register,
// the menu is read and clicked over com.canonical.dbusmenu, the primary click is the item's
// Activate, and the shortcut is pressed with xdotool on the X server.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/tray_bus.hpp"
#include "support/tray_watcher.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::bin;
using test::Clock;

constexpr std::uint16_t kTrayPort = 47883;            // yarl-test-tray
constexpr std::uint16_t kTrayFullscreenPort = 47884;  // yarl-test-tray-fullscreen

const std::string kPage = test::fixture_page("Quillmere tray test");

using test::activate;
using test::call;
using test::click_menu;
using test::id_of;
using test::labels;
using test::MenuEntry;
using test::read_menu;
using test::watcher;
using test::Watcher;

// The sizes of the item's icon pixmaps, as a panel reads them.
std::vector<std::pair<int, int>> icon_sizes(GDBusConnection* bus, const std::string& name) {
  std::vector<std::pair<int, int>> sizes;
  GVariant* reply = call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  if (!reply) return sizes;
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  GVariant* list = g_variant_get_variant(boxed);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* pixmap = g_variant_get_child_value(list, i);
    gint32 w = 0, h = 0;
    g_variant_get_child(pixmap, 0, "i", &w);
    g_variant_get_child(pixmap, 1, "i", &h);
    GVariant* bytes = g_variant_get_child_value(pixmap, 2);
    if (g_variant_n_children(bytes) == static_cast<gsize>(w) * h * 4) sizes.emplace_back(w, h);
    g_variant_unref(bytes);
    g_variant_unref(pixmap);
  }
  g_variant_unref(list);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return sizes;
}

void press_shortcut(const std::string& keys) {
  const std::string command = "xdotool " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::map<std::string, std::optional<std::string>> env_with(const test::TempHome& home,
                                                           const char* language) {
  auto env = home.env();
  env["LANGUAGE"] = language;
  env["LC_ALL"] = std::nullopt;
  env["LC_MESSAGES"] = std::nullopt;
  env["LANG"] = std::nullopt;
  return env;
}

nlohmann::json window_state(const test::TempHome& home) {
  const auto text = test::file_content(test::window_state_file(home));
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

TEST(Tray, RegistersWithThePanelAndItsMenuActivationAndShortcutDriveTheWindows) {
  Watcher& watcher = ::watcher();
  ASSERT_TRUE(watcher.owned()) << "the test's StatusNotifierWatcher did not get its bus name";
  test::TestSite site(kTrayPort, kPage);
  test::TempHome home;
  test::Child app(bin("yarl-test-tray"), {.env = env_with(home, "zh_HK")});
  auto visible = [&] { return xwin::visible_windows(app.pid()).size(); };
  auto wait_visible = [&](std::size_t count, std::chrono::milliseconds limit = 30s) {
    return xwin::wait_until([&] { return visible() == count; }, limit);
  };

  const auto item = watcher.wait_for_item(app.pid(), 30s);
  ASSERT_TRUE(item) << "no tray item registered with the watcher";
  const std::string name = *item;

  // The menu in the tray language of LANGUAGE=zh_HK, New Window first for a multi-window app.
  const auto menu = read_menu(watcher.bus(), name);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"新增視窗", "隱藏", "顯示", "結束"}));
  // The configured icon file does not exist: the 512 px window icon stands in.
  EXPECT_EQ(icon_sizes(watcher.bus(), name),
            (std::vector<std::pair<int, int>>{{128, 128}, {64, 64}, {32, 32}}));

  // Started to the tray: hidden after its page has loaded and past the 3 s fallback.
  ASSERT_TRUE(site.wait_loaded()) << "the main page never loaded";
  const auto built = test::wait_for_first_window_build(home);
  ASSERT_TRUE(built);
  while (Clock::now() < *built + 3500ms) {
    ASSERT_EQ(visible(), 0u) << "a window showed although the app starts in the tray";
    std::this_thread::sleep_for(100ms);
  }

  // The primary click toggles.
  activate(watcher.bus(), name);
  ASSERT_TRUE(wait_visible(1)) << "the primary activation did not show the window";
  activate(watcher.bus(), name);
  ASSERT_TRUE(wait_visible(0)) << "the second primary activation did not hide the window";
  // A secondary activation (middle click) and a context-menu request are not the left click.
  for (const char* method : {"SecondaryActivate", "ContextMenu"})
    if (GVariant* reply = call(watcher.bus(), name, "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10)))
      g_variant_unref(reply);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visible(), 0u) << "a click other than the primary one toggled the windows";

  // The shortcut toggles once for presses within 300 ms of each other: the app takes their time
  // when it handles them, so the presses lie well inside and well outside that time, as a loaded
  // machine may handle them a little closer together or further apart than they came. A press
  // shows; a second press right after it is ignored...
  press_shortcut("key ctrl+alt+k key ctrl+alt+k");
  ASSERT_TRUE(wait_visible(1)) << "the shortcut did not show the window";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visible(), 1u) << "two presses right after each other toggled twice";
  // ...and two presses a second apart toggle twice: hidden in between, shown at the end.
  bool hidden_between = false;
  std::thread presses([] { press_shortcut("key ctrl+alt+k sleep 1 key ctrl+alt+k"); });
  xwin::wait_until([&] {
    if (visible() == 0) hidden_between = true;
    return hidden_between && visible() == 1;
  });
  presses.join();
  EXPECT_TRUE(hidden_between) << "the first of two presses a second apart did not hide";
  EXPECT_TRUE(wait_visible(1)) << "the second of two presses a second apart did not show";

  // New Window, then Hide and Show act on both windows. The new window shows itself 3 s after it
  // opened unless it is visible then: Hide comes once that timer task has run, which on a loaded
  // machine can be after Hide would otherwise have come.
  const auto opened = Clock::now();
  click_menu(watcher.bus(), name, id_of(menu, "新增視窗"));
  std::unique_ptr<test::TaskThreadWatch> reveal;
  ASSERT_TRUE(xwin::wait_until([&] {
    if (!reveal) reveal = test::TaskThreadWatch::find(app.pid(), opened - 20ms);
    const bool revealed = reveal ? !reveal->running() : Clock::now() > opened + 4s;
    return revealed && visible() == 2;
  })) << "New Window did not open a second window";
  click_menu(watcher.bus(), name, id_of(menu, "隱藏"));
  EXPECT_TRUE(wait_visible(0)) << "Hide left windows shown";
  click_menu(watcher.bus(), name, id_of(menu, "顯示"));
  EXPECT_TRUE(wait_visible(2)) << "Show did not show both windows";

  // Quit saves both windows' state without fullscreen and ends with status 0.
  click_menu(watcher.bus(), name, id_of(menu, "結束"));
  const auto result = app.wait(30s);
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  EXPECT_EQ(result.err.find("No tray icon available"), std::string::npos) << result.err;
  const auto state = window_state(home);
  ASSERT_TRUE(state.is_object()) << "no window state saved";
  for (const char* label : {"yarl", "yarl-1"}) {
    ASSERT_TRUE(state.contains(label)) << state.dump();
    const auto& entry = state[label];
    for (const char* key : {"width", "x", "maximized", "visible", "decorated"})
      EXPECT_TRUE(entry.contains(key)) << label << " lacks " << key << ": " << entry.dump();
    EXPECT_FALSE(entry.contains("fullscreen")) << entry.dump();
    EXPECT_EQ(entry.value("visible", false), true) << entry.dump();
  }
}

TEST(Tray, FullscreenAppQuitsWithAllSixPropertiesAndABadShortcutLeavesTheAppRunning) {
  Watcher& watcher = ::watcher();
  ASSERT_TRUE(watcher.owned());
  test::TestSite site(kTrayFullscreenPort, kPage);
  site.hold();
  test::TempHome home;
  test::Child app(bin("yarl-test-tray-fullscreen"), {.env = env_with(home, "en_US")});
  auto visible = [&] { return xwin::visible_windows(app.pid()).size(); };
  const auto item = watcher.wait_for_item(app.pid(), 30s);
  ASSERT_TRUE(item) << "no tray item registered with the watcher";
  const auto menu = read_menu(watcher.bus(), *item);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Hide", "Show", "Quit"}));

  // Hide while the page is still loading: neither the load nor the fallback shows it later.
  const auto built = test::wait_for_first_window_build(home);
  ASSERT_TRUE(built);
  click_menu(watcher.bus(), *item, id_of(menu, "Hide"));
  std::this_thread::sleep_for(200ms);
  site.release();
  ASSERT_TRUE(site.wait_loaded()) << "the main page never loaded";
  while (Clock::now() < *built + 3500ms) {
    ASSERT_EQ(visible(), 0u) << "the window showed after the tray had hidden it";
    std::this_thread::sleep_for(100ms);
  }
  // The app ran on past the shortcut it cannot parse: Show shows its window.
  click_menu(watcher.bus(), *item, id_of(menu, "Show"));
  ASSERT_TRUE(xwin::wait_until([&] { return visible() == 1; })) << "Show showed no window";

  click_menu(watcher.bus(), *item, id_of(menu, "Quit"));
  const auto result = app.wait(30s);
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  EXPECT_NE(result.err.find("[Yarl] Invalid activation shortcut 'Ctrl+Bogus+K': unknown "
                            "modifier 'Bogus'\n"),
            std::string::npos)
      << result.err;
  const auto state = window_state(home);
  ASSERT_TRUE(state.is_object() && state.contains("yarl")) << "no window state saved";
  for (const char* key : {"maximized", "visible", "decorated", "fullscreen"})
    EXPECT_TRUE(state["yarl"].contains(key)) << key << ": " << state.dump();
}

}  // namespace
