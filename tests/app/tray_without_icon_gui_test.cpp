// The tray of an app that has neither a configured tray image nor a window icon: the message once,
// then an item without a picture whose menu still works.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/setup.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"
#include "support/tray_bus.hpp"

namespace {

using namespace std::chrono_literals;

// Without the accessibility bus: this program is over so quickly that the accessibility
// registry, started on its behalf, would come up after the session bus is gone and linger,
// holding the test runner's output open.
const bool no_accessibility_bus = g_setenv("NO_AT_BRIDGE", "1", TRUE);

const test::TempHome& home = test::process_home();

TEST(TrayWithoutIcon, SaysSoOnceAndTheItemWorksWithoutAPicture) {
  yarl_test::ShellHarness::Setup setup;
  setup.context = yarl_test::test_context({}, {}, {});
  auto started = yarl_test::ShellHarness::start(std::move(setup));
  ASSERT_TRUE(started) << started.error().message;
  yarl_test::ShellHarness& harness = **started;
  ASSERT_FALSE(harness.app().default_window_icon()) << "this app must have no window icon";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_setenv("LANGUAGE", "en", TRUE);

  auto revealed = std::make_shared<std::atomic<bool>>(false);
  testing::internal::CaptureStderr();
  auto built = app::setup::set_system_tray(harness.app(), false, "", revealed, false);
  std::fflush(stderr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built) << built.error().message;
  const std::string message = "[Yarl] No tray icon available; tray will build without an icon.\n";
  const auto first = err.find(message);
  EXPECT_NE(first, std::string::npos) << err;
  if (first != std::string::npos) {
    EXPECT_EQ(err.find(message, first + 1), std::string::npos) << "printed more than once: " << err;
  }

  std::string name;
  ASSERT_TRUE(harness.run_until([&] { return !(name = test::newest_tray_item(bus)).empty(); }))
      << "no tray item on the bus";

  // No picture...
  if (GVariant* reply = test::call_tray_item(
          harness, bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"))) {
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* list = g_variant_get_variant(boxed);
    EXPECT_STREQ(g_variant_get_type_string(list), "a(iiay)");
    EXPECT_EQ(g_variant_n_children(list), 0u);
    g_variant_unref(list);
    g_variant_unref(boxed);
    g_variant_unref(reply);
  }
  // ...and a menu that acts: its first item is Hide for a single-window app.
  if (GVariant* reply =
          test::call_tray_item(harness, bus, name, "/MenuBar", "com.canonical.dbusmenu",
                               "GetProperty", g_variant_new("(is)", 1, "label"))) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    EXPECT_STREQ(g_variant_get_string(value, nullptr), "Hide");
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (GVariant* reply =
          test::call_tray_item(harness, bus, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", 1, "clicked", g_variant_new_string(""), 0u)))
    g_variant_unref(reply);
  EXPECT_TRUE(harness.run_until([&] { return revealed->load(); }))
      << "Hide on the icon-less tray did not run its handler";
  g_object_unref(bus);
}

}  // namespace
