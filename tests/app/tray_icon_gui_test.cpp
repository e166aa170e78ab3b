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
#include "support/tray_bus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Image files the test writes are placed under this temporary home.
const test::TempHome& home = test::process_home();

// One entry of the item's IconPixmap property: width, height and the pixel bytes exactly as
// received.
struct Pixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// The app and the bus connection are shared by every test of the suite; each test builds another
// tray on the same app, which is why build_tray looks for the newest item.
class TrayIcon : public ::testing::Test {
 protected:
  // The app is started once; g_bus_get_sync hands back the process's session connection, used for
  // reading the tray item.
  static void SetUpTestSuite() {
    auto started =
        yarl_test::start_app(yarl_test::shipped_app_config(), yarl_test::shipped_shell_config());
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
  }
  static void TearDownTestSuite() { harness.reset(); }

  // Builds the tray and answers its bus name, once it is on the bus.
  static std::string build_tray(
      const std::string& icon_path, bool multi_window = false,
      app_lib::RevealFlag revealed = std::make_shared<std::atomic<bool>>(false)) {
    // A failed build is recorded without stopping, so the wait below still runs and an empty name
    // comes back.
    auto built =
        app::setup::set_system_tray(harness->app(), multi_window, icon_path, revealed, false);
    EXPECT_TRUE(built) << built.error().message;
    std::string name;
    // The assignment inside the predicate keeps the latest lookup; if the wait times out, `name`
    // stays empty.
    harness->run_until([&] { return !(name = test::newest_tray_item(bus)).empty(); });
    EXPECT_FALSE(name.empty()) << "no tray item on the bus";
    return name;
  }

  // Forwards to the support helper with this suite's harness and connection; callers treat a null
  // reply as a failed call.
  static GVariant* call_item(const std::string& name, const char* path, const char* interface,
                             const char* method, GVariant* args) {
    return test::call_tray_item(*harness, bus, name, path, interface, method, args);
  }

  // Builds the tray with this icon path and reads back its pixmaps.
  static std::vector<Pixmap> tray_pixmaps(const std::string& icon_path) {
    const std::string name = build_tray(icon_path);
    // Properties.Get answers a tuple holding one variant, which in turn holds the array of (width,
    // height, bytes).
    GVariant* reply =
        call_item(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    std::vector<Pixmap> out;
    // With no reply the result is empty, so the caller's size check fails instead of the parsing
    // below dereferencing null.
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
      // The pointer refers into the variant's own data, so the bytes are copied into the Pixmap
      // before `bytes` is released.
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
  // 24 by 24 with an alpha channel, 8 bits per sample.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 24, 24);
  // The fill value is packed as red, green, blue, alpha from the high byte down: full red, no
  // green or blue, full alpha.
  gdk_pixbuf_fill(pixbuf, 0xff0000ffu);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, red.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  // Named .png but holding text, so it cannot load as an image despite its extension.
  const fs::path not_an_image = home.path() / "icon.png";
  std::ofstream(not_an_image) << "not a picture";

  const auto loaded = tray_pixmaps(red.string());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].width, 24);
  EXPECT_EQ(loaded[0].height, 24);
  // 24 × 24 pixels × 4 bytes = 2304 bytes.
  ASSERT_EQ(loaded[0].argb.size(), 24u * 24u * 4u);
  // The first pixel arrives with alpha first: 0xff alpha, 0xff red, then zero green and blue.
  EXPECT_EQ(std::vector<std::uint8_t>(loaded[0].argb.begin(), loaded[0].argb.begin() + 4),
            (std::vector<std::uint8_t>{0xff, 0xff, 0x00, 0x00}))
      << "ARGB in network byte order";

  // The 512 px window icon, in the sizes a panel picks from.
  for (const std::string& path :
       {(home.path() / "missing.png").string(), not_an_image.string(), std::string()}) {
    // A missing file, a file that is not an image, and an empty path each lead to the window icon.
    const auto fallback = tray_pixmaps(path);
    std::vector<int> sizes;
    for (const auto& pixmap : fallback) sizes.push_back(pixmap.width);
    // The widths are compared in order, so the panel sees the largest size first.
    EXPECT_EQ(sizes, (std::vector<int>{128, 64, 32})) << "path '" << path << "'";
  }
}

// The labels of the menu as a panel reads them over dbusmenu, in its order.
std::vector<std::string> menu_labels(GVariant* reply) {
  // Keeps only the labels, in the order the layout lists its entries.
  std::vector<std::string> out;
  for (const auto& entry : test::tray_menu_entries(reply)) out.push_back(entry.label);
  return out;
}

TEST_F(TrayIcon, MenuReadOverDbusmenuIsInTheFirstPreferredLanguage) {
  const std::vector<std::string> traditional{"新增視窗", "隱藏", "顯示", "結束"};
  const std::vector<std::string> simplified{"新建窗口", "隐藏", "显示", "退出"};
  const std::vector<std::string> english{"New Window", "Hide", "Show", "Quit"};
  // Each case holds a reference to one of the label vectors above, which outlive the loop.
  const struct {
    const char* language;
    const std::vector<std::string>& labels;
  } cases[] = {
      {"zh-Hant-TW", traditional}, {"zh-Hans-CN", simplified},
      {"zh_HK", traditional},      {"zht", english},
      {"en-US", english},
  };
  // The old value is copied into `kept` at once, because GLib may overwrite the string g_getenv
  // returns on a later g_setenv or g_unsetenv.
  const char* before = g_getenv("LANGUAGE");
  const std::string kept = before ? before : "";
  // "zh_HK" gets the traditional labels and "zht" falls back to English.
  for (const auto& c : cases) {
    // The first preferred language is the first of LANGUAGE's list.
    g_setenv("LANGUAGE", (std::string(c.language) + ":en").c_str(), TRUE);
    // multi_window set, so the menu starts with the new-window entry, giving four labels per
    // language.
    const std::string name = build_tray("", true);
    // GetLayout from the root item (0) with depth -1, so every level of the menu comes back.
    const auto labels =
        menu_labels(call_item(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
    EXPECT_EQ(labels, c.labels) << c.language;
  }
  if (before)
    g_setenv("LANGUAGE", kept.c_str(), TRUE);
  else
    g_unsetenv("LANGUAGE");
}

// org.kde.StatusNotifierWatcher as a panel runs it, on a connection of its own: a panel that
// starts (or restarts) after the app.
struct LateWatcher {
  GDBusConnection* connection = nullptr;
  guint object = 0, owner = 0;
  bool owned = false;
  std::vector<std::string> registered;  // the services that registered

  // A connection of its own makes the watcher a separate bus peer that takes and releases the
  // watcher's name apart from the app's connection.
  LateWatcher() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return;
    // Closing this connection in the destructor must not end the test process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    // Records the registered service and answers with an empty reply.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const char* service = nullptr;
          // "&s" borrows the string from `params`; emplace_back copies it before `params` goes.
          g_variant_get(params, "(&s)", &service);
          static_cast<LateWatcher*>(data)->registered.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object = g_dbus_connection_register_object(
        connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // `owned` turns true in the name-acquired callback, which the test waits for before expecting
    // a registration.
    owner = g_bus_own_name_on_connection(
        connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<LateWatcher*>(data)->owned = true;
        },
        nullptr, this, nullptr);
  }
  // Each step is guarded, so a constructor that stopped early leaves only what it made to undo.
  ~LateWatcher() {
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(connection, object);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
  bool has(const std::string& service) const {
    return std::find(registered.begin(), registered.end(), service) != registered.end();
  }
};

TEST_F(TrayIcon, RegistersWithAWatcherThatAppearsLaterAndWithEachNewOne) {
  // The tray is built while no watcher owns the name.
  const std::string name = build_tray("");
  harness->pump(200ms);  // no watcher on the bus yet: nothing to register with

  // Two watchers in turn; the first one's destructor releases the name before the second takes it,
  // as a restarting panel would, and the item has to register again with each.
  for (int panel = 1; panel <= 2; ++panel) {
    LateWatcher watcher;
    ASSERT_TRUE(harness->run_until([&] { return watcher.owned; })) << "panel " << panel;
    EXPECT_TRUE(harness->run_until([&] { return watcher.has(name); }))
        << "the item did not register with panel " << panel;
  }
}

// Prints without type annotations, so replies can be compared as plain text.
std::string printed(GVariant* value) {
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

// The menu calls a panel makes besides GetLayout: properties of a group of items, the
// about-to-show question, and a group of events.
TEST_F(TrayIcon, MenuAnswersTheOtherDbusmenuCallsOfAPanel) {
  // English labels, so the expected strings below hold.
  g_setenv("LANGUAGE", "en", TRUE);
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  const std::string name = build_tray("", false, revealed);
  // Returns each id found together with its printed properties.
  auto props_of = [&](GVariant* ids, GVariant* names) {
    std::vector<std::pair<int, std::string>> out;  // id and its properties, printed
    GVariant* reply = call_item(name, "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
                                g_variant_new("(@ai@as)", ids, names));
    if (!reply) return out;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(list, i, "(i@a{sv})", &id, &props);
      out.emplace_back(id, printed(props));
      g_variant_unref(props);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  };
  // Id 99 does not exist; the expected reply simply leaves it out rather than failing.
  const gint32 some[] = {1, 3, 99};
  // The list ends with null, so g_variant_new_strv is given -1 as the length.
  const char* label[] = {"label", nullptr};
  EXPECT_EQ(props_of(g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, some, 3, sizeof(gint32)),
                     g_variant_new_strv(label, -1)),
            (std::vector<std::pair<int, std::string>>{{1, "{'label': <'Hide'>}"},
                                                      {3, "{'label': <'Quit'>}"}}));
  // An empty list of property names gets every property of item 2.
  const gint32 show[] = {2};
  EXPECT_EQ(props_of(g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, show, 1, sizeof(gint32)),
                     g_variant_new_strv(nullptr, 0)),
            (std::vector<std::pair<int, std::string>>{
                {2, "{'label': <'Show'>, 'enabled': <true>, 'visible': <true>}"}}));

  if (GVariant* reply = call_item(name, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow",
                                  g_variant_new("(i)", 0))) {
    EXPECT_EQ(printed(reply), "(false,)") << "the menu never changes: no update needed";
    g_variant_unref(reply);
  }

  // Show clicked in a group with an item that does not exist: that one is the error.
  GVariantBuilder events;
  // Each event is (item id, event name, data, timestamp).
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 2, "clicked", g_variant_new_string(""), 0u);
  g_variant_builder_add(&events, "(isvu)", 99, "clicked", g_variant_new_string(""), 0u);
  if (GVariant* reply = call_item(name, "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                                  g_variant_new("(@a(isvu))", g_variant_builder_end(&events)))) {
    // The reply lists only the ids that failed: 99, while the click on item 2 still goes through.
    EXPECT_EQ(printed(reply), "([99],)");
    g_variant_unref(reply);
  }
  // Item 2 is Show; its click sets the shared `revealed` flag.
  EXPECT_TRUE(harness->run_until([&] { return revealed->load(); }))
      << "Show clicked through EventGroup did not reach its handler";
}

// What a panel reads of the item before it shows anything: every property at once, and the
// menu found at the path the item names.
TEST_F(TrayIcon, ItemPropertiesAreWhatAPanelReadsAndLeadToTheMenu) {
  g_setenv("LANGUAGE", "en", TRUE);
  const std::string name = build_tray("");
  GVariant* reply = call_item(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                              "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(reply, nullptr);
  GVariant* props = g_variant_get_child_value(reply, 0);
  // Gives "(absent)" when the key is missing or is not a string, so the comparisons below report
  // missing keys by that text.
  auto text = [&](const char* key) {
    const char* value = nullptr;
    return g_variant_lookup(props, key, "&s", &value) ? std::string(value) : "(absent)";
  };
  // The item's Id and Title are compared against the shell configuration the app runs with.
  const shell::ShellConfig& shell_config = harness->app().context().config;
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Id"), shell_config.identifier);
  EXPECT_EQ(text("Title"), shell_config.product_name.value_or(""));
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("IconName"), "") << "the picture is the pixmap";
  // Starts as TRUE, so the FALSE check below cannot pass for a key that was never read; the lookup
  // is checked on its own line.
  gboolean is_menu = TRUE;
  EXPECT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu) << "a primary click must come as Activate";
  const char* menu_path = nullptr;
  // "&o" borrows from `props`, so the path is copied before `props` is released.
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu_path));
  const std::string menu = menu_path;
  g_variant_unref(props);
  g_variant_unref(reply);

  // The layout is read from the path the item names, not from a fixed one.
  const auto labels =
      menu_labels(call_item(name, menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
  // Built with multi_window false, so there is no new-window entry, only three labels.
  EXPECT_EQ(labels, (std::vector<std::string>{"Hide", "Show", "Quit"})) << "menu at " << menu;
}

}  // namespace
