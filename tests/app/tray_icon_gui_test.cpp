// Which image the tray item shows, read back over the session bus as a panel reads it: the file
// at `system_tray_path` when it loads, the window icon when it does not.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "support/app_harness.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const test::TempHome& home = test::process_home();

struct Pixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// The newest tray item of this process on the bus.
std::string newest_item(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return "";
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  std::string newest;
  int newest_n = 0;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const char* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) {
    const std::string text = name;
    if (!text.starts_with(prefix)) continue;
    const int n = std::stoi(text.substr(prefix.size()));
    if (n > newest_n) newest_n = n, newest = text;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return newest;
}

class TrayIcon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started =
        yarl_test::start_app(yarl_test::shipped_app_config(), yarl_test::shipped_shell_config());
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
  }
  static void TearDownTestSuite() { harness.reset(); }

  // Builds the tray with this icon path and reads back its pixmaps. The item is served by this
  // very loop, so the call waits with the loop running.
  static std::vector<Pixmap> tray_pixmaps(const std::string& icon_path) {
    auto revealed = std::make_shared<std::atomic<bool>>(false);
    auto built = app::setup::set_system_tray(harness->app(), false, icon_path, revealed, false);
    EXPECT_TRUE(built) << built.error().message;
    std::string name;
    harness->run_until([&] { return !(name = newest_item(bus)).empty(); }, 5s);
    EXPECT_FALSE(name.empty()) << "no tray item on the bus";
    GVariant* reply = nullptr;
    g_dbus_connection_call(
        bus, name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          *static_cast<GVariant**>(data) =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        },
        &reply);
    harness->run_until([&] { return reply != nullptr; }, 5s);
    std::vector<Pixmap> out;
    if (!reply) return out;
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* list = g_variant_get_variant(boxed);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* item = g_variant_get_child_value(list, i);
      Pixmap pixmap;
      g_variant_get_child(item, 0, "i", &pixmap.width);
      g_variant_get_child(item, 1, "i", &pixmap.height);
      GVariant* bytes = g_variant_get_child_value(item, 2);
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(
          g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
      pixmap.argb.assign(data, data + size);
      out.push_back(std::move(pixmap));
      g_variant_unref(bytes);
      g_variant_unref(item);
    }
    g_variant_unref(list);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
  }

  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline GDBusConnection* bus = nullptr;
};

TEST_F(TrayIcon, ConfiguredImageWhenItLoadsElseTheWindowIcon) {
  // A 24 by 24 opaque red picture.
  const fs::path red = home.path() / "red.png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 24, 24);
  gdk_pixbuf_fill(pixbuf, 0xff0000ffu);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, red.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  const fs::path not_an_image = home.path() / "icon.png";
  std::ofstream(not_an_image) << "not a picture";

  const auto loaded = tray_pixmaps(red.string());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].width, 24);
  EXPECT_EQ(loaded[0].height, 24);
  ASSERT_EQ(loaded[0].argb.size(), 24u * 24u * 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(loaded[0].argb.begin(), loaded[0].argb.begin() + 4),
            (std::vector<std::uint8_t>{0xff, 0xff, 0x00, 0x00}))
      << "ARGB in network byte order";

  // The 512 px window icon, in the sizes a panel picks from.
  for (const std::string& path :
       {(home.path() / "missing.png").string(), not_an_image.string(), std::string()}) {
    const auto fallback = tray_pixmaps(path);
    std::vector<int> sizes;
    for (const auto& pixmap : fallback) sizes.push_back(pixmap.width);
    EXPECT_EQ(sizes, (std::vector<int>{128, 64, 32})) << "path '" << path << "'";
  }
}

}  // namespace
