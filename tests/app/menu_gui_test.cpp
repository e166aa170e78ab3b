// The application menu in real windows: its structure read back from the built widgets, its
// accelerators and clicks through the X server, and what its items do to the focused window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>

#include "inject/page_test_env.hpp"
#include "shell/internal.hpp"
#include "support/x_windows.hpp"

namespace {

using inject_test::json;
using inject_test::PageEnvironment;
using namespace std::chrono_literals;

// One line per entry: the label, the accelerator in GTK's syntax, the item's name, and whether
// it is disabled; "-" for a separator.
std::vector<std::string> entries_of(GtkWidget* shell) {
  // Each line is built from the item's label, then " [accel]" for each accelerator found for it,
  // then " #name" and " (disabled)" when they apply. For example, the Hide item gives "Hide
  // [<Primary>h] #system:hide". A separator gives "-". Children are read in container order, so
  // the vector's order matches the order shown in the menu.
  std::vector<std::string> out;
  // gtk_container_get_children returns a new list that only this function owns, so it is freed
  // with g_list_free once the loop has finished.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back("-");
      continue;
    }
    // The label is copied into a std::string, so the line no longer depends on the widget once the
    // item changes or goes away.
    std::string line = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    // The accelerators the item is installed under (and which its accel label shows).
    GList* closures = gtk_widget_list_accel_closures(item);
    // Each closure is mapped back to its accel group, and then to the key entry whose closure is
    // this exact pointer. A closure that belongs to no group yields a null key and adds nothing to
    // the line.
    for (GList* l = closures; l; l = l->next) {
      auto* closure = static_cast<GClosure*>(l->data);
      GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
      // gtk_accel_group_find needs a plain C function pointer; the lambda captures nothing, so it
      // converts to one. The closure is passed through the user data argument and compared by
      // address.
      GtkAccelKey* key =
          group
              ? gtk_accel_group_find(
                    group,
                    [](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; },
                    closure)
              : nullptr;
      if (key) {
        // gtk_accelerator_name writes Control as "<Primary>", which is the form used by every
        // expected string in these tests. g_autofree frees the returned string when the scope
        // ends.
        g_autofree char* accel = gtk_accelerator_name(key->accel_key, key->accel_mods);
        line += " [" + std::string(accel) + "]";
      }
    }
    g_list_free(closures);
    const char* name = gtk_widget_get_name(item);
    // A widget that was never given a name reports its GTK type name, such as "GtkMenuItem".
    // Skipping names that start with "Gtk" leaves only the ids the app assigned, like "reload" or
    // "system:quit".
    if (name && !std::string_view(name).starts_with("Gtk")) line += " #" + std::string(name);
    // Insensitive items are marked, so a disabled entry can be told apart from an enabled one in a
    // plain string comparison.
    if (!gtk_widget_get_sensitive(item)) line += " (disabled)";
    out.push_back(line);
  }
  g_list_free(children);
  return out;
}

// The bar's submenus by label, each with its entries.
std::vector<std::pair<std::string, std::vector<std::string>>> menu_of(const shell::Window& w) {
  // Each top-level bar item becomes a pair of its label and its submenu's entries, kept in bar
  // order. A top item without a submenu is given an empty list, so the whole bar can be compared
  // with one EXPECT_EQ.
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  GtkWidget* bar = w.impl()->menu_bar;
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* c = children; c; c = c->next) {
    GtkMenuItem* item = GTK_MENU_ITEM(c->data);
    GtkWidget* submenu = gtk_menu_item_get_submenu(item);
    out.emplace_back(gtk_menu_item_get_label(item),
                     submenu ? entries_of(submenu) : std::vector<std::string>{});
  }
  g_list_free(children);
  return out;
}

// A single PageEnvironment is created for the whole suite and shared by all the tests in it. For
// that reason SetUp and TearDown return the shared state to a known baseline around every test.
class AppMenu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<PageEnvironment>(
        PageEnvironment::Options{.system_launcher = true, .app_identity = true});
  }
  static void TearDownTestSuite() { env_.reset(); }

  void SetUp() override {
    // The menu is rebuilt with both flags on before every test, because
    // StructureForEachFlagCombination leaves the flags it tried last. take_calls and
    // clear_launched then drop the records from earlier tests, so calls_of and launched only show
    // what this test caused.
    ASSERT_TRUE(app_lib::build_app_menu(env_->app(), true, true));
    env_->take_calls();
    env_->clear_launched();
  }
  // Closing every window lets the next test reuse labels such as "yarl" and start with a count of
  // zero from app().windows().
  void TearDown() override { env_->close_all(); }

  static std::pair<shell::Window, PageEnvironment::Screen> open_visible(
      app::config::WindowConfig config, const std::string& label,
      std::optional<std::string> url = std::nullopt) {
    // "Menu test" is always passed as the title argument; the on-screen title "Menu test yarl"
    // that later tests give to env_->screen follows from it.
    return env_->open_visible(std::move(config), label, "Menu test", std::move(url));
  }

  // What reaches the app's menu handler, instead of acting on it.
  static std::vector<std::string> record_menu_events() {
    // The vector is shared between the handler stored by the app and recorded_, so ids pushed by
    // the handler can be read later through recorded(). The return value is always empty; results
    // are read only through recorded().
    auto ids = std::make_shared<std::vector<std::string>>();
    recorded_ = ids;
    env_->app().on_menu_event(
        [ids](shell::AppHandle, const shell::MenuEvent& event) { ids->push_back(event.id); });
    return {};
  }
  static std::vector<std::string> recorded() {
    // The result is a copy, and it is empty until record_menu_events has run at least once.
    return recorded_ ? *recorded_ : std::vector<std::string>{};
  }

  // A real click on a menu bar entry, then on an entry of its submenu, by their labels.
  static bool click_menu(const shell::Window& window, const PageEnvironment::Screen& screen,
                         const std::string& submenu, const std::string& entry) {
    // The top item is found by exact label. If two top items had the same label, the last one
    // would win.
    GtkWidget* bar = window.impl()->menu_bar;
    GtkWidget* top = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* c = children; c; c = c->next)
      if (submenu == gtk_menu_item_get_label(GTK_MENU_ITEM(c->data))) top = GTK_WIDGET(c->data);
    g_list_free(children);
    // An unknown submenu label makes the function return false before anything is clicked.
    if (!top) return false;
    // The centre of the top item is translated into the coordinates of the GTK window. xdotool's
    // mousemove --window takes coordinates relative to the X window with that id. For example, a
    // 60×24 item gives the point (30,12) plus the item's offset in the window.
    GtkAllocation a;
    gtk_widget_get_allocation(top, &a);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(top, GTK_WIDGET(window.impl()->window), a.width / 2,
                                     a.height / 2, &x, &y);
    env_->run("xdotool mousemove --window " + screen.xid + " " + std::to_string(x) + " " +
              std::to_string(y) + " click 1");
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
    // The click must map the submenu; if it never appears within wait_for's limit, the function
    // returns false.
    if (!env_->wait_for([&] { return gtk_widget_get_mapped(menu); })) return false;
    GtkWidget* target = nullptr;
    children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c; c = c->next)
      if (!GTK_IS_SEPARATOR_MENU_ITEM(c->data) &&
          entry == gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)))
        target = GTK_WIDGET(c->data);
    g_list_free(children);
    if (!target) return false;
    // The popup is given time to be placed and allocated before its geometry is read, so the
    // target's centre can be computed from it.
    env_->harness().pump(100ms);
    gtk_widget_get_allocation(target, &a);
    GdkWindow* popup = gtk_widget_get_window(target);
    int ox = 0, oy = 0;
    gdk_window_get_origin(popup, &ox, &oy);
    // The submenu lives in its own popup toplevel. The target's centre is therefore translated
    // into that toplevel's coordinates and added to the toplevel's screen origin, which gives root
    // coordinates for a plain mousemove. For example, origin (400,300) plus centre (50,40) gives
    // (450,340).
    int tx = 0, ty = 0;
    gtk_widget_translate_coordinates(target, gtk_widget_get_toplevel(target), a.width / 2,
                                     a.height / 2, &tx, &ty);
    GdkWindow* top_window = gtk_widget_get_window(gtk_widget_get_toplevel(target));
    gdk_window_get_origin(top_window, &ox, &oy);
    env_->run("xdotool mousemove " + std::to_string(ox + tx) + " " + std::to_string(oy + ty) +
              " click 1");
    // Success means the submenu closed after the second click, which happens once the entry is
    // activated.
    return env_->wait_for([&] { return !gtk_widget_get_mapped(menu); });
  }

  // Both members are static inline, so a single instance of each is shared by all tests of the
  // suite and needs no definition outside the class.
  static inline std::unique_ptr<PageEnvironment> env_;
  static inline std::shared_ptr<std::vector<std::string>> recorded_;
};

TEST_F(AppMenu, StructureForEachFlagCombination) {
  // The window is opened without being shown; only its widget tree is read here. The title is what
  // its own entry in the Window submenu shows ("Menu window #window:yarl").
  shell::Window window = env_->open(env_->window_config(), "yarl");
  (void)window.set_title("Menu window");
  // The predicate is always false, so this is only a 50 ms wait that lets the new title reach the
  // window list.
  env_->wait_for([] { return false; }, 50ms);

  const std::vector<std::string> yarl = {"Yarl #system:about", "-",
                                         "Hide [<Primary>h] #system:hide", "-",
                                         "Quit [<Primary>q] #system:quit"};
  const std::vector<std::string> view = {
      "Reload [<Primary>r] #reload",
      "-",
      "Zoom In [<Primary>equal] #zoom_in",
      "Zoom Out [<Primary>minus] #zoom_out",
      "Actual Size [<Primary>0] #zoom_reset",
      "-",
      "Full Screen #system:full-screen",
      "-",
      "Toggle Developer Tools [<Primary><Alt>i] #toggle_devtools (disabled)"};
  const std::vector<std::string> navigation = {"Back [<Primary>bracketleft] #go_back",
                                               "Forward [<Primary>bracketright] #go_forward",
                                               "Go Home [<Primary><Shift>h] #go_home"};
  const std::vector<std::string> window_menu = {"Minimize [<Primary>m] #system:minimize",
                                                "Maximize #system:maximize",
                                                "-",
                                                "Toggle Always on Top #always_on_top",
                                                "-",
                                                "Close Window [<Primary>w] #system:close-window",
                                                "-",
                                                "Menu window #window:yarl"};
  const std::vector<std::string> help = {"Built with Yarl V3.17.8 #yarl_github_link"};

  // New Window is present only when multi_window is set. file_single is the same list without it
  // and without the separator that follows it.
  const std::vector<std::string> file_multi = {
      "New Window [<Primary>n] #new_window", "-", "Close Window [<Primary>w] #system:close-window",
      "-", "Clear Cache & Restart [<Primary><Shift>BackSpace] #clear_cache_restart"};
  const std::vector<std::string> file_single = {
      "Close Window [<Primary>w] #system:close-window", "-",
      "Clear Cache & Restart [<Primary><Shift>BackSpace] #clear_cache_restart"};
  const std::vector<std::string> edit_head = {
      "Undo [<Primary>z] #system:undo",
      "Redo [<Primary><Shift>z] #system:redo",
      "-",
      "Cut [<Primary>x] #system:cut",
      "Copy [<Primary>c] #system:copy",
      "Paste [<Primary>v] #system:paste",
      "Paste and Match Style [<Primary><Shift><Alt>v] #paste_and_match_style",
      "Select All [<Primary>a] #system:select-all",
      "-"};
  const std::vector<std::string> find = {"Find [<Primary>f] #find",
                                         "Find Next [<Primary>g] #find_next",
                                         "Find Previous [<Primary><Shift>g] #find_previous", "-"};
  const std::string copy_url = "Copy URL [<Primary>l] #copy_url";
  // The Find block, which ends in its own separator, goes between the edit head and Copy URL only
  // when find is enabled.
  auto edit = [&](bool with_find) {
    std::vector<std::string> out = edit_head;
    if (with_find) out.insert(out.end(), find.begin(), find.end());
    out.push_back(copy_url);
    return out;
  };

  struct Case {
    bool multi_window, enable_find;
    std::vector<std::string> file, edit;
  };
  // All four flag combinations rebuild the menu on a window that is already open. Exact equality
  // therefore also shows that a rebuild replaces the previous bar contents, instead of adding to
  // them, in existing windows.
  for (const Case& c :
       {Case{true, true, file_multi, edit(true)}, Case{true, false, file_multi, edit(false)},
        Case{false, true, file_single, edit(true)}, Case{false, false, file_single, edit(false)}}) {
    SCOPED_TRACE(testing::Message()
                 << "multi_window " << c.multi_window << ", enable_find " << c.enable_find);
    ASSERT_TRUE(app_lib::build_app_menu(env_->app(), c.multi_window, c.enable_find));
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Yarl", yarl}, {"File", c.file},           {"Edit", c.edit},
        {"View", view}, {"Navigation", navigation}, {"Window", window_menu},
        {"Help", help}};
    EXPECT_EQ(menu_of(window), expected);
  }
  // Every submenu can be opened.
  GList* children = gtk_container_get_children(GTK_CONTAINER(window.impl()->menu_bar));
  for (GList* c = children; c; c = c->next)
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(c->data)));
  g_list_free(children);
}

TEST_F(AppMenu, WindowSubmenuListsTheOpenWindowsInEveryWindow) {
  shell::Window main = env_->open(env_->window_config(), "yarl");
  (void)main.set_title("First");
  shell::Window extra = env_->open(env_->window_config(), "yarl-1");
  (void)extra.set_title("Second");
  // The open windows are the last entries of the Window submenu, after its final separator, so the
  // last two entries are taken. This needs at least two entries in the list.
  auto listed = [](const shell::Window& w) {
    auto entries = entries_of(w.impl()->windows_menu);
    return std::vector<std::string>(entries.end() - 2, entries.end());
  };
  const std::vector<std::string> both = {"First #window:yarl", "Second #window:yarl-1"};
  EXPECT_EQ(listed(main), both);
  EXPECT_EQ(listed(extra), both);
  // An entry brings its window up.
  ASSERT_FALSE(extra.is_visible().value_or(true));
  GList* entries = gtk_container_get_children(GTK_CONTAINER(main.impl()->windows_menu));
  // The last entry of main's list is "Second", so activating it from the first window's menu has
  // to bring up the other window.
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_last(entries)->data));
  g_list_free(entries);
  EXPECT_TRUE(env_->wait_for([&] { return extra.is_visible().value_or(false); }));
  ASSERT_TRUE(extra.destroy());
  // The window count is awaited before main's list is checked. With "Second" removed, back() is
  // main's own entry.
  env_->wait_for([&] { return env_->app().windows().size() == 1; });
  EXPECT_EQ(entries_of(main.impl()->windows_menu).back(), "First #window:yarl");
}

TEST_F(AppMenu, AWindowWithoutATitleOfItsOwnIsListedUnderTheProductName) {
  const std::string product = env_->app().context().config.product_name.value_or("");
  // An empty product name would make the expected entry only " #window:yarl", so the test refuses
  // to run without one.
  ASSERT_FALSE(product.empty());
  shell::Window main = env_->open(env_->window_config(), "yarl");
  app::config::WindowConfig titled = env_->window_config();
  titled.title = "Reading room";
  shell::Window extra = env_->open(titled, "yarl-1");
  // A window with no configured title takes the product name as its title, and that title is the
  // text its list entry shows.
  EXPECT_EQ(main.title().value_or(""), product);
  const auto entries = entries_of(main.impl()->windows_menu);
  const std::vector<std::string> listed(entries.end() - 2, entries.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{product + " #window:yarl", "Reading room #window:yarl-1"}));
  (void)extra;
}

TEST_F(AppMenu, EveryAcceleratorReachesItsItemOnce) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // Clicking the page gives it keyboard focus, so the keys that follow are sent to this window.
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  record_menu_events();
  struct Case {
    std::string keys, id;
  };
  for (const Case& c :
       {Case{"ctrl+n", "new_window"}, Case{"ctrl+shift+BackSpace", "clear_cache_restart"},
        Case{"ctrl+shift+alt+v", "paste_and_match_style"}, Case{"ctrl+f", "find"},
        Case{"ctrl+g", "find_next"}, Case{"ctrl+shift+g", "find_previous"},
        Case{"ctrl+l", "copy_url"}, Case{"ctrl+r", "reload"}, Case{"ctrl+equal", "zoom_in"},
        Case{"ctrl+minus", "zoom_out"}, Case{"ctrl+0", "zoom_reset"},
        Case{"ctrl+bracketleft", "go_back"}, Case{"ctrl+bracketright", "go_forward"},
        Case{"ctrl+shift+h", "go_home"}}) {
    SCOPED_TRACE(c.keys);
    // The list is cleared before each key, so every case sees only the events that its own key
    // caused.
    recorded_->clear();
    env_->key(screen, c.keys);
    // The test waits for the first event, then pumps 100 ms so that a second activation of the
    // same item would also have arrived. Exactly one id is then required.
    EXPECT_TRUE(env_->wait_for([&] { return !recorded().empty(); }));
    env_->harness().pump(100ms);
    EXPECT_EQ(recorded(), std::vector<std::string>{c.id});
  }
  // The disabled item takes no key.
  recorded_->clear();
  // ctrl+alt+i is the accelerator of the disabled Toggle Developer Tools item. Since nothing is
  // expected to arrive, a fixed pump is used instead of wait_for.
  env_->key(screen, "ctrl+alt+i");
  env_->harness().pump(300ms);
  EXPECT_TRUE(recorded().empty());
  // Nor did any of these keys reach the page's own shortcuts.
  EXPECT_TRUE(env_->calls_of("set_zoom").empty());
  EXPECT_TRUE(env_->calls_of("webview_navigate").empty());
}

TEST_F(AppMenu, PageShortcutKeysActOnceWithTheMenu) {
  auto config = env_->window_config();
  config.incognito = true;  // no zoom level stored from elsewhere
  auto [window, screen] = open_visible(config, "yarl");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  // Calls made while opening the window and clicking it are dropped, so the zoom list starts
  // empty.
  env_->take_calls();
  auto zoom_calls = [] {
    std::vector<double> out;
    // The percent argument of each recorded set_zoom call is collected in call order.
    for (const auto& call : env_->calls_of("set_zoom")) out.push_back(call.args["percent"]);
    return out;
  };
  struct Step {
    std::string keys;
    double percent;
  };
  std::vector<double> expected;
  // Zoom moves in steps of 10 percent from 100: 110, 100, 110, then reset to 100. window.zoom()
  // reports a factor, so a step of 110 is checked against 1.1 within 1e-6.
  for (const Step& s : {Step{"ctrl+equal", 110}, Step{"ctrl+minus", 100}, Step{"ctrl+equal", 110},
                        Step{"ctrl+0", 100}}) {
    SCOPED_TRACE(s.keys);
    env_->key(screen, s.keys);
    expected.push_back(s.percent);
    // The wait uses >= so that an extra call still ends it and is then caught by the exact
    // comparison below.
    EXPECT_TRUE(env_->wait_for([&] { return zoom_calls().size() >= expected.size(); }));
    env_->harness().pump(300ms);  // a second action would come with the key's release
    EXPECT_EQ(zoom_calls(), expected);
    EXPECT_TRUE(env_->wait_for(
        [&] { return std::abs(window.zoom().value_or(0) - s.percent / 100) < 1e-6; }, 30s));
  }

  // A modifier pressed while the key is still down is no new key: the release stays the menu's.
  env_->run("xdotool keydown ctrl keydown equal keydown shift keyup equal keyup shift keyup ctrl");
  expected.push_back(110);
  EXPECT_TRUE(env_->wait_for([&] { return zoom_calls().size() >= expected.size(); }));
  env_->harness().pump(300ms);
  EXPECT_EQ(zoom_calls(), expected);
  // ctrl+0 brings zoom back to 100 before the reload and history checks.
  env_->key(screen, "ctrl+0");
  expected.push_back(100);
  EXPECT_TRUE(env_->wait_for([&] { return zoom_calls().size() >= expected.size(); }));

  // Reload: one more finished load, not two.
  const int loads = env_->harness().finished_loads("yarl");
  env_->key(screen, "ctrl+r");
  EXPECT_TRUE(env_->wait_for([&] { return env_->harness().finished_loads("yarl") > loads; }));
  env_->harness().pump(500ms);
  EXPECT_EQ(env_->harness().finished_loads("yarl"), loads + 1);

  // Back from the third page lands on the second, not the first.
  ASSERT_TRUE(env_->navigate(window, env_->page("second.html")));
  ASSERT_TRUE(env_->navigate(window, env_->page("find.html")));
  // The page is clicked again after navigating, so it holds focus before the history keys.
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+bracketleft");
  EXPECT_TRUE(env_->wait_for([&] { return env_->url_of(window) == env_->page("second.html"); }));
  env_->harness().pump(500ms);
  EXPECT_EQ(env_->url_of(window), env_->page("second.html"));
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+bracketright");
  EXPECT_TRUE(env_->wait_for([&] { return env_->url_of(window) == env_->page("find.html"); }));
  // Back and Forward have to work through the page's history, not through an explicit navigation
  // call.
  EXPECT_TRUE(env_->calls_of("webview_navigate").empty());
}

TEST_F(AppMenu, GoHomeReturnsToTheFirstConfiguredAddress) {
  // links.html is the address of the first configured window, which env_->window_config() gives by
  // default.
  const std::string home = env_->page("links.html");
  shell::Window main = env_->open(env_->window_config(), "yarl");
  auto [extra, screen] = open_visible(env_->window_config(), "yarl-2", env_->page("second.html"));
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(extra, screen, "#pad"));
  env_->key(screen, "ctrl+shift+h");
  EXPECT_TRUE(env_->wait_loaded(extra, home));
  // main is already at home. The second half of the test moves main away first, to show that going
  // home from extra leaves main alone.
  EXPECT_EQ(env_->url_of(main), home);
  // The same through the additional window's own menu, with the mouse.
  ASSERT_TRUE(env_->navigate(extra, env_->page("second.html?again")));
  ASSERT_TRUE(env_->navigate(main, env_->page("second.html?main")));
  // This time Go Home is clicked through extra's own menu, so the action has to follow the window
  // whose menu was used.
  ASSERT_TRUE(click_menu(extra, screen, "Navigation", "Go Home"));
  EXPECT_TRUE(env_->wait_loaded(extra, home));
  EXPECT_EQ(env_->url_of(main), env_->page("second.html?main"));

  // Without a configured address that parses, the page goes to its own configured address.
  auto state = env_->app().state<app::window::MultiWindowState>();
  ASSERT_TRUE(state);
  // The first window's URL is copied and replaced with text that cannot be parsed. manage then
  // makes the app use this state until it is restored below.
  auto broken = state->app_config;
  broken.windows[0].url = "not an address";
  env_->app().manage(std::make_shared<app::window::MultiWindowState>(state->shell_config, broken));
  auto config = env_->window_config("links.html?configured");
  // yarl-3 is configured with links.html?configured but opened at second.html. With no usable
  // first address, Go Home has to fall back to the window's own configured address.
  auto [window, s2] = open_visible(config, "yarl-3", env_->page("second.html"));
  ASSERT_FALSE(s2.xid.empty());
  ASSERT_TRUE(env_->click(window, s2, "#pad"));
  env_->key(s2, "ctrl+shift+h");
  EXPECT_TRUE(env_->wait_loaded(window, env_->page("links.html?configured")));

  // A local first window: the app's local content at that path.
  auto local = state->app_config;
  local.windows[0].url_type = "local";
  local.windows[0].url = "index.html";
  env_->app().manage(std::make_shared<app::window::MultiWindowState>(state->shell_config, local));
  app_lib::handle_menu_event(env_->app(), {"go_home"});
  EXPECT_TRUE(env_->wait_for(
      [&] {
        return env_->url_of(window) == std::string(shell::local_content_origin()) + "/index.html";
      },
      30s))
      << env_->url_of(window);
  // The original state is restored, because the environment and its managed state are shared with
  // the later tests.
  env_->app().manage(state);
}

TEST_F(AppMenu, NewWindowOpensAnAdditionalWindowOfTheFirstConfiguration) {
  // The current window is at second.html, yet the new window must load links.html, the first
  // configuration's address, and not a copy of the current page.
  auto [window, screen] = open_visible(env_->window_config(), "yarl", env_->page("second.html"));
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+n");
  ASSERT_TRUE(env_->wait_for([] { return env_->app().windows().size() == 2; }));
  // The newest window is last in app().windows(). Its label is derived from "yarl" with a suffix.
  shell::Window extra = env_->app().windows().back();
  EXPECT_TRUE(extra.label().starts_with("yarl-"));
  EXPECT_TRUE(env_->wait_loaded(extra, env_->page("links.html")));
}

TEST_F(AppMenu, CopyUrlPutsTheExactAddressOnTheClipboard) {
  // The address contains an encoded space, a query and a fragment. The comparison is exact, so any
  // decoding or normalisation on the way to the clipboard would fail it.
  const std::string url = env_->page("second.html?q=a%20b&x=1#part-2");
  auto [window, screen] = open_visible(env_->window_config(), "yarl", url);
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_EQ(env_->url_of(window), url);
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+l");
  // Read by another X client while this one serves the selection.
  EXPECT_EQ(env_->run("xclip -o -selection clipboard"), url);
}

TEST_F(AppMenu, AlwaysOnTopTwiceRestoresTheWindowManagersState) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // The X window id is read as a decimal string and parsed to look up _NET_WM_STATE for that
  // window.
  const auto xid = std::stoul(screen.xid);
  auto above = [&] { return test::xwin::state(xid).has("_NET_WM_STATE_ABOVE"); };
  ASSERT_FALSE(above());
  // Each toggle goes through a real click in the menu. After each one, the window manager's ABOVE
  // state and the window's own is_always_on_top must agree.
  ASSERT_TRUE(click_menu(window, screen, "Window", "Toggle Always on Top"));
  EXPECT_TRUE(env_->wait_for(above));
  EXPECT_EQ(window.is_always_on_top(), true);
  ASSERT_TRUE(click_menu(window, screen, "Window", "Toggle Always on Top"));
  EXPECT_TRUE(env_->wait_for([&] { return !above(); }));
  EXPECT_EQ(window.is_always_on_top(), false);
}

TEST_F(AppMenu, ProjectPageOpensWithTheSystemHandler) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(click_menu(window, screen, "Help", "Built with Yarl V3.17.8"));
  EXPECT_TRUE(env_->wait_for([] { return !env_->launched().empty(); }));
  // Exactly one launch is expected, and it must be the project page constant passed to the system
  // handler.
  EXPECT_EQ(env_->launched(), std::vector<std::string>{std::string(app_lib::PROJECT_PAGE)});
}

TEST_F(AppMenu, PasteAndMatchStylePastesRichTextAsPlainText) {
  auto [window, screen] = open_visible(env_->window_config("find.html"), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // The script selects the contents of #rich and returns the selection's text, which is the text
  // the copy then puts on the clipboard.
  const std::string select_rich = R"((() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('rich'));
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      return String(selection); })())";
  // The pause: whether the click into the target still counts as the page's user activation
  // when the keys come.
  auto paste_with = [&](const std::string& keys, std::chrono::milliseconds pause) {
    // Each paste starts fresh: select the rich text, copy it with ctrl+c, empty the target, click
    // into it, wait out the pause, then send the keys. The wait ends once "link" shows up in the
    // target.
    ASSERT_TRUE(env_->click(window, screen, "#pad"));
    EXPECT_EQ(env_->eval(window, select_rich), "Bold words and a link");
    env_->key(screen, "ctrl+c");
    // The script ends in ", true" so that it returns a plain value after clearing the target.
    env_->eval(window, "document.getElementById('paste-target').textContent = '', true");
    ASSERT_TRUE(env_->click(window, screen, "#paste-target"));
    env_->harness().pump(pause);
    env_->key(screen, keys);
    EXPECT_TRUE(env_->wait_for_page(
        window, "document.getElementById('paste-target').textContent.includes('link')", 30s));
  };
  const std::string target_html = "document.getElementById('paste-target').innerHTML";

  // The clipboard holds rich text: a plain paste keeps the bold and the link.
  paste_with("ctrl+v", 0ms);
  const std::string rich = env_->eval(window, target_html).get<std::string>();
  EXPECT_NE(rich.find("<b"), std::string::npos) << rich;
  EXPECT_NE(rich.find("<a"), std::string::npos) << rich;

  // Native code's evaluation may paste here at any time; where the engine refuses the page's
  // paste command, the engine's plain-text paste does it.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "page paste refused" : "page paste allowed");
    if (refused)
      env_->eval(window, R"((() => {
        const own = document.execCommand.bind(document);
        document.execCommand =
            (command, ...rest) => command === 'paste' ? false : own(command, ...rest);
        return true; })())");
    paste_with("ctrl+shift+alt+v", 0ms);
    // After a 300 ms pump, a doubled paste would make the text "Bold words and a linkBold words
    // and a link" and fail the exact match.
    env_->harness().pump(300ms);
    EXPECT_EQ(env_->eval(window, "document.getElementById('paste-target').textContent"),
              "Bold words and a link");
    const std::string plain = env_->eval(window, target_html).get<std::string>();
    // If innerHTML has no '<', then no tag, not even a bold or a link, survived the paste.
    EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
  }
}

TEST_F(AppMenu, ClearingTheBrowsingDataRemovesCookiesAndLocalStorage) {
  shell::Window window = env_->open(env_->window_config(), "yarl");
  // The comma expression sets a cookie that lives for an hour and a localStorage key, then returns
  // true.
  env_->eval(window,
             "document.cookie = 'menu-test=1; max-age=3600', localStorage.setItem('kept', 'yes'),"
             " true");
  // value_or of an empty list turns a failed query into a failed assertion, so the test cannot
  // start without the cookie in place.
  ASSERT_FALSE(window.cookies_for_url(env_->page("links.html"))
                   .value_or(std::vector<shell::Cookie>{})
                   .empty());
  std::optional<shell::Result<void>> outcome;
  window.clear_browsing_data([&](shell::Result<void> r) { outcome = r; });
  ASSERT_TRUE(env_->wait_for([&] { return outcome.has_value(); }));
  EXPECT_TRUE(*outcome) << outcome->error().message;
  // Here value_or of a one-element list makes an error count as non-empty, so only a successful
  // empty answer passes.
  EXPECT_TRUE(window.cookies_for_url(env_->page("links.html"))
                  .value_or(std::vector<shell::Cookie>(1))
                  .empty());
  ASSERT_TRUE(env_->navigate(window, env_->page("second.html")));
  // localStorage is read on another page after the navigation. A missing key comes back as JSON
  // null.
  EXPECT_EQ(env_->eval(window, "localStorage.getItem('kept')"), nullptr);
  EXPECT_EQ(env_->eval(window, "document.cookie"), "");
}

TEST_F(AppMenu, IdsOfNoItemAndTheDeveloperToolsDoNothing) {
  shell::Window window = env_->open(env_->window_config(), "yarl");
  const int loads = env_->harness().finished_loads("yarl");
  // None of these matches an item id exactly: "Reload" differs in case, "reload " has a trailing
  // space, and "quit" lacks the "system:" prefix. toggle_devtools belongs to the disabled item.
  // The checks that follow show that no reload, navigation, new window or launch happened.
  for (const char* id : {"toggle_devtools", "", "Reload", "reload ", "services", "quit"})
    app_lib::handle_menu_event(env_->app(), {id});
  env_->harness().pump(300ms);
  EXPECT_EQ(env_->harness().finished_loads("yarl"), loads);
  EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
  EXPECT_EQ(env_->app().windows().size(), 1u);
  EXPECT_TRUE(env_->launched().empty());
}

// The entry of the window's menu bar with this widget name.
GtkWidget* entry_named(const shell::Window& window, const std::string& name) {
  // Every submenu is searched in bar order; both loops stop at the first item whose widget name
  // equals name. The result is null when there is no match.
  GList* tops = gtk_container_get_children(GTK_CONTAINER(window.impl()->menu_bar));
  GtkWidget* found = nullptr;
  for (GList* t = tops; t && !found; t = t->next) {
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i && !found; i = i->next)
      if (name == gtk_widget_get_name(GTK_WIDGET(i->data))) found = GTK_WIDGET(i->data);
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

TEST_F(AppMenu, SystemItemsActOnTheirWindow) {
  auto [window, screen] = open_visible(env_->window_config("find.html"), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  const auto xid = std::stoul(screen.xid);
  // The item is activated directly, without the pointer. A failed ASSERT_NE inside the lambda
  // returns only from the lambda.
  auto activate = [&](const std::string& name) {
    GtkWidget* item = entry_named(window, name);
    ASSERT_NE(item, nullptr) << name;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
  };

  // Editing: select all in an editable region, cut, undo, redo, paste.
  env_->eval(window, "document.getElementById('paste-target').textContent = 'cut me', true");
  ASSERT_TRUE(env_->click(window, screen, "#paste-target"));
  const std::string text = "document.getElementById('paste-target').textContent";
  activate("system:select-all");
  EXPECT_TRUE(env_->wait_for_page(window, "String(getSelection()) === 'cut me'"));
  activate("system:cut");
  EXPECT_TRUE(env_->wait_for_page(window, text + " === ''"));
  activate("system:undo");
  EXPECT_TRUE(env_->wait_for_page(window, text + " === 'cut me'"));
  activate("system:redo");
  EXPECT_TRUE(env_->wait_for_page(window, text + " === ''"));
  // Cut and redo put "cut me" on the clipboard, so two pastes into the empty target give "cut
  // mecut me".
  activate("system:paste");
  activate("system:paste");
  EXPECT_TRUE(env_->wait_for_page(window, text + " === 'cut mecut me'"));
  activate("system:select-all");
  activate("system:copy");
  // The web process hands the copied text to the clipboard some time after the item ran.
  std::string copied;
  // The clipboard is read up to 50 times, 100 ms apart, which is about five seconds, and reading
  // stops as soon as the expected text arrives.
  for (int tries = 0; tries < 50 && copied != "cut mecut me"; ++tries) {
    if (tries > 0) env_->wait_for([] { return false; }, 100ms);
    copied = env_->run("xclip -o -selection clipboard");
  }
  EXPECT_EQ(copied, "cut mecut me");

  // The window itself. Each step waits until the window manager's state is back in the window,
  // as the next toggle reads it there.
  auto reaches = [&](const char* atom, bool on) {
    return env_->wait_for(
        [&] {
          const bool mine = std::string_view(atom) == "_NET_WM_STATE_FULLSCREEN"
                                ? window.impl()->fullscreen
                                : window.impl()->maximized;
          return test::xwin::state(xid).has(atom) == on && mine == on;
        },
        30s);
  };
  // Maximize is a toggle, so two activations go on and then off. Only the vertical maximized atom
  // is checked.
  activate("system:maximize");
  EXPECT_TRUE(reaches("_NET_WM_STATE_MAXIMIZED_VERT", true));
  activate("system:maximize");
  EXPECT_TRUE(reaches("_NET_WM_STATE_MAXIMIZED_VERT", false));
  activate("system:full-screen");
  EXPECT_TRUE(reaches("_NET_WM_STATE_FULLSCREEN", true));
  activate("system:full-screen");
  EXPECT_TRUE(reaches("_NET_WM_STATE_FULLSCREEN", false));
  activate("system:minimize");
  EXPECT_TRUE(env_->wait_for([&] { return test::xwin::state(xid).minimized(); }));
  (void)window.unminimize();
  (void)window.set_focus();
  EXPECT_TRUE(env_->wait_for([&] { return !test::xwin::state(xid).minimized(); }));

  // Hide hides every window; Close Window asks the window to close, as a user's close does.
  shell::Window other = env_->open(env_->window_config(), "yarl-9", std::nullopt, true);
  // Hide is activated from the first window's menu, yet both windows have to become hidden.
  // value_or(true) counts a failed query as still visible.
  activate("system:hide");
  EXPECT_TRUE(env_->wait_for(
      [&] { return !window.is_visible().value_or(true) && !other.is_visible().value_or(true); },
      30s));
  // The event count before the close is recorded, so the first event after it can be checked.
  const auto before = env_->harness().window_events("yarl-9").size();
  GtkWidget* close = entry_named(other, "system:close-window");
  ASSERT_NE(close, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(close));
  EXPECT_TRUE(env_->wait_for([&] { return env_->app().windows().size() == 1; }));
  const auto events = env_->harness().window_events("yarl-9");
  ASSERT_GT(events.size(), before);
  // The first new event must be CloseRequested, which shows the item asked the window to close
  // instead of destroying it.
  EXPECT_EQ(events[before], shell::WindowEvent::Kind::CloseRequested);
}

// The dialogs of the app that are showing.
std::vector<GtkWidget*> about_dialogs() {
  std::vector<GtkWidget*> out;
  // gtk_window_list_toplevels returns a list that has to be freed, but the caller does not own its
  // windows. Only visible about dialogs are kept.
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (GTK_IS_ABOUT_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
      out.push_back(GTK_WIDGET(t->data));
  g_list_free(tops);
  return out;
}

void collect_widgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  // The walk is depth first and puts a widget before its children, recursing only into containers.
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) collect_widgets(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

// About, chosen with the mouse from the app's submenu, names the app as a desktop shows it, with
// the shell configuration's version and the app's icon (drawn, not the missing-image one), over
// the window it was chosen in; Escape closes it.
TEST_F(AppMenu, AboutShowsTheProductNameVersionAndIcon) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // The app submenu and its first entry share the same label, so both arguments are that label.
  ASSERT_TRUE(click_menu(window, screen, "Yarl", "Yarl"));
  ASSERT_TRUE(env_->wait_for([] { return about_dialogs().size() == 1; }));
  GtkWidget* about = about_dialogs().front();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  // The test waits for the dialog to become active, so the Escape at the end reaches the dialog.
  EXPECT_TRUE(env_->wait_for([&] { return gtk_window_is_active(GTK_WINDOW(about)) != FALSE; }));

  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), window.impl()->window);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(about)), "About Quillmere");
  EXPECT_STREQ(gtk_about_dialog_get_program_name(dialog), "Quillmere");
  EXPECT_STREQ(gtk_about_dialog_get_version(dialog), "1.0.3");
  EXPECT_EQ(gtk_about_dialog_get_authors(dialog), nullptr) << "nothing the app does not have";

  // What the dialog draws: its labels, and a logo image made from the app's icon.
  std::vector<GtkWidget*> widgets;
  collect_widgets(about, widgets);
  std::vector<std::string> labels;
  GtkImage* logo = nullptr;
  for (GtkWidget* w : widgets) {
    // pango_layout_get_text gives the text as drawn, with any markup removed, so names and version
    // numbers compare as plain text.
    if (GTK_IS_LABEL(w) && gtk_widget_get_visible(w))
      labels.push_back(pango_layout_get_text(gtk_label_get_layout(GTK_LABEL(w))));
    // The first visible image found in the walk is taken as the logo.
    if (GTK_IS_IMAGE(w) && gtk_widget_get_visible(w) && !logo) logo = GTK_IMAGE(w);
  }
  EXPECT_THAT(labels, testing::Contains("Quillmere"));
  EXPECT_THAT(labels, testing::Contains("1.0.3"));
  ASSERT_NE(logo, nullptr);
  // GTK_IMAGE_PIXBUF means the image holds real pixel data and not an icon name that depends on
  // the theme.
  ASSERT_EQ(gtk_image_get_storage_type(logo), GTK_IMAGE_PIXBUF)
      << "the logo is a themed icon that may not exist";
  GdkPixbuf* pixbuf = gtk_image_get_pixbuf(logo);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(pixbuf, gtk_about_dialog_get_logo(dialog));
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 128);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  // The app's icon: a blue book (#2f4a7a) and an amber quill (#d9a441) on a transparent ground.
  int book = 0, quill = 0, clear = 0;
  // Rows can be padded, so the row stride is used. x*4 relies on four channels with alpha last, as
  // asserted above. The counts are compared against 128×128 = 16384 pixels in total.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      // Only fully transparent pixels and fully opaque pixels of exactly these colours are
      // counted, so edge pixels mixed by antialiasing count as none of the three.
      if (p[3] == 0) ++clear;
      if (p[3] == 255 && p[0] == 0x2f && p[1] == 0x4a && p[2] == 0x7a) ++book;
      if (p[3] == 255 && p[0] == 0xd9 && p[1] == 0xa4 && p[2] == 0x41) ++quill;
    }
  EXPECT_GT(book, 1000);
  EXPECT_GT(quill, 200);
  EXPECT_GT(clear, 5000);

  env_->key(screen, "Escape");
  EXPECT_TRUE(env_->wait_for([] { return about_dialogs().empty(); }));
}

TEST_F(AppMenu, AMenuThatCannotBeBuiltIsRefused) {
  shell::Window window = env_->open(env_->window_config(), "yarl");
  // The built menu has one submenu "Test" holding one item with id "test" and the given
  // accelerator text.
  auto with_accelerator = [](const std::string& accelerator) {
    shell::Menu menu;
    menu.items = {
        shell::MenuItem::submenu("Test", {shell::MenuItem::item("test", "Test", accelerator)})};
    return menu;
  };
  struct Case {
    std::string accelerator;
    std::string installed;  // empty: refused
  };
  // "CmdOrCtrl++" reads its last plus as the key, giving "<Primary>plus", and "A" alone gives the
  // lowercase "a". These are refused: a missing key, the unknown modifier Hyper, F25, an unknown
  // key name, a leading "+", and the empty string.
  for (const Case& c :
       {Case{"CmdOrCtrl+Shift+Option+V", "<Primary><Shift><Alt>v"},
        Case{"Ctrl+Alt+Delete", "<Primary><Alt>Delete"}, Case{"CmdOrCtrl++", "<Primary>plus"},
        Case{"Shift+F11", "<Shift>F11"}, Case{"CmdOrCtrl+Backspace", "<Primary>BackSpace"},
        Case{"A", "a"}, Case{"CmdOrCtrl+", ""}, Case{"CmdOrCtrl+Hyper+K", ""},
        Case{"CmdOrCtrl+F25", ""}, Case{"CmdOrCtrl+NoSuchKey", ""}, Case{"+K", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.accelerator);
    auto set = env_->app().set_menu(with_accelerator(c.accelerator));
    // An accepted menu is installed on windows that are already open; a refused one returns an
    // error whose message quotes the accelerator text.
    EXPECT_EQ(set.has_value(), !c.installed.empty());
    if (!set) {
      EXPECT_EQ(set.error().message, "cannot read the accelerator \"" + c.accelerator + "\"");
      continue;
    }
    const auto menu = menu_of(window);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].second, std::vector<std::string>{"Test [" + c.installed + "] #test"});
  }
  shell::Menu no_window_list = with_accelerator("CmdOrCtrl+T");
  no_window_list.windows_submenu = "Window";
  // windows_submenu names a submenu the menu does not have, since the only submenu is "Test", so
  // the whole menu is refused.
  auto set = env_->app().set_menu(no_window_list);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "the menu has no submenu \"Window\"");
}

TEST_F(AppMenu, SystemAcceleratorsReachTheirItems) {
  auto [window, screen] = open_visible(env_->window_config("find.html"), "yarl");
  ASSERT_FALSE(screen.xid.empty());
  // A keydown listener in the capture phase records every key the page receives. It is installed
  // before the target is filled with 'cut me'.
  env_->eval(window, R"((window.__keys = [], document.addEventListener('keydown',
      (e) => window.__keys.push(e.key), true),
      document.getElementById('paste-target').textContent = 'cut me', true))");
  ASSERT_TRUE(env_->click(window, screen, "#paste-target"));
  const std::string text = "document.getElementById('paste-target').textContent";
  struct Step {
    std::string keys, condition;
  };
  // The sequence goes: select all, cut to empty, undo back to 'cut me', redo to empty, paste 'cut
  // me' once, then select all again. Each step waits for its page condition before the next key.
  for (const Step& s :
       {Step{"ctrl+a", "String(getSelection()) === 'cut me'"}, Step{"ctrl+x", text + " === ''"},
        Step{"ctrl+z", text + " === 'cut me'"}, Step{"ctrl+shift+z", text + " === ''"},
        Step{"ctrl+v", text + " === 'cut me'"},
        Step{"ctrl+a", "String(getSelection()) === 'cut me'"}}) {
    SCOPED_TRACE(s.keys);
    env_->key(screen, s.keys);
    EXPECT_TRUE(env_->wait_for_page(window, s.condition));
  }
  // The selection is cleared and then set to the contents of #fruit, so ctrl+c copies exactly that
  // text.
  env_->eval(window, "getSelection().removeAllRanges(), true");
  env_->eval(window, R"((() => {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('fruit'));
    getSelection().addRange(range);
    return true; })())");
  env_->key(screen, "ctrl+c");
  EXPECT_EQ(env_->run("xclip -o -selection clipboard"), "Apple pie, apple tart and an APPLE.");
  // The page saw none of these keys: the menu's editing commands did the work.
  EXPECT_EQ(env_->eval(window, "window.__keys.filter((k) => k !== 'Control' && k !== 'Shift')"),
            json::array());

  const auto xid = std::stoul(screen.xid);
  // ctrl+m minimises the window, which is then restored through the API as in the menu-item test.
  env_->key(screen, "ctrl+m");
  EXPECT_TRUE(env_->wait_for([&] { return test::xwin::state(xid).minimized(); }));
  (void)window.unminimize();
  (void)window.set_focus();
  ASSERT_TRUE(env_->wait_for([&] { return !test::xwin::state(xid).minimized(); }));

  auto [other, other_screen] = open_visible(env_->window_config(), "yarl-8");
  ASSERT_FALSE(other_screen.xid.empty());
  ASSERT_TRUE(env_->click(other, other_screen, "#pad"));
  // ctrl+w closes only the focused second window, which brings the window count back to one.
  env_->key(other_screen, "ctrl+w");
  EXPECT_TRUE(env_->wait_for([&] { return env_->app().windows().size() == 1; }));
  // The test checks that the first window is back on screen under its title before ctrl+h hides
  // it.
  ASSERT_TRUE(env_->screen(window, "Menu test yarl"));
  env_->key(screen, "ctrl+h");
  EXPECT_TRUE(env_->wait_for([&] { return !window.is_visible().value_or(true); }));
}

// A shortcut's key let go in another window: its next release in the first one reaches the page.
TEST_F(AppMenu, AReleaseElsewhereHoldsNoLaterKeyBack) {
  // Recording is turned on first, so ctrl+l only produces an event and does not copy anything.
  record_menu_events();
  auto [first, screen] = open_visible(env_->window_config(), "yarl");
  auto [second, second_screen] = open_visible(env_->window_config(), "yarl-7");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_FALSE(second_screen.xid.empty());
  ASSERT_TRUE(env_->screen(first, "Menu test yarl"));
  ASSERT_TRUE(env_->click(first, screen, "#pad"));
  // ctrl and l are held down until the menu event arrives, which shows the accelerator fired in
  // the first window.
  env_->run("xdotool keydown ctrl keydown l");
  ASSERT_TRUE(env_->wait_for([] { return !recorded().empty(); }));
  // The keys are released only after the second window is active, so the first window never sees
  // the release of its own shortcut.
  env_->run("xdotool windowactivate --sync " + second_screen.xid);
  env_->run("xdotool keyup l keyup ctrl");
  ASSERT_TRUE(env_->screen(first, "Menu test yarl"));
  // A keyup listener is installed in the first window after it is back on screen. A plain press of
  // l must then deliver its release to the page.
  env_->eval(first, R"((window.__released = [], document.addEventListener('keyup',
      (e) => window.__released.push(e.key)), true))");
  ASSERT_TRUE(env_->click(first, screen, "#pad"));
  env_->key(screen, "l");
  EXPECT_TRUE(env_->wait_for_page(first, "window.__released.includes('l')"));
}

}  // namespace
