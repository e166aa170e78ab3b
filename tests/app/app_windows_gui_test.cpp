// App windows in the real engine: the builder, the window helpers and the close handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/config.hpp"
#include "app/window.hpp"
#include "context.hpp"
#include "lib.hpp"
#include "shell/app.hpp"
#include "support/app_harness.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::config::YarlConfig;

// A private home for the whole program, set before the toolkit reads it.
const test::TempHome& home = test::process_home();

using test::read_file;

// The address that save_last_url writes and that window creation reads back, under the private
// home. TearDown removes it, so each test starts with no remembered address.
const fs::path LAST_URL_FILE =
    home.path() / "data" / "studio.brenwix.yarl.quillmere" / "last-url.txt";

// One app and one pair of local servers serve every test of the suite. The static flags at the
// bottom are read by the event callbacks each time they run, so a test changes how closing and
// loading behave by setting them before it acts, and TearDown sets them back to their defaults.
class AppWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // `server` is the configured start origin. `other` listens on another port and is therefore
    // another origin: pages from it must not count as the app's own.
    server = std::make_unique<test::HttpServer>();
    other = std::make_unique<test::HttpServer>();
    // Runs inside the frame and posts its own window.yarlConfig to the parent as a JSON string.
    // This lets the /framed page learn whether the configuration script also reached a
    // cross-origin frame.
    const std::string frame_report =
        "<script>parent.postMessage({config: JSON.stringify(window.yarlConfig)}, '*')</script>";
    other->route("/frame",
                 test::HttpResponse::text(200, "<p>frame</p>" + frame_report, "text/html"));
    server->route("/",
                  test::HttpResponse::text(200, "<title>Start</title><p>start</p>", "text/html"));
    server->route("/page2", test::HttpResponse::text(200, "<p>second</p>", "text/html"));
    // The top page starts window.frameConfig at null and stores whatever the frame posts. A test
    // can then wait until the value is neither null nor undefined, which means the message has
    // arrived.
    server->route("/framed", test::HttpResponse::text(
                                 200,
                                 "<script>window.frameConfig = null; addEventListener('message', "
                                 "e => { window.frameConfig = e.data.config; });</script>"
                                 "<iframe src='" +
                                     other->url("/frame") + "'></iframe>",
                                 "text/html"));

    // The shipped configuration is copied as it stands, except that the first window's address is
    // pointed at the local server.
    config = yarl_test::shipped_app_config();
    config.windows[0].url = server->url("/");
    config.windows[0].restore_last_url = true;  // remembered unless a test turns it off
    shell_config = yarl_test::shipped_shell_config();

    // Shared with handle_window_event. CloseHidesTheMainWindowAndSavesItsAddress expects it to be
    // true after the main window has been shown and closed.
    revealed = std::make_shared<std::atomic<bool>>(false);
    auto started = yarl_test::start_app(
        config, shell_config,
        {.on_window_event =
             [](shell::Window window, shell::WindowEvent& event) {
               // The lambdas capture nothing, so they read the static members at call time. A
               // test's change to restore_last_url or hide_on_close therefore applies to the next
               // event without restarting the app.
               app_lib::handle_window_event(window, event, revealed, restore_last_url,
                                            hide_on_close);
             },
         .on_page_load =
             [](shell::Window window, const shell::PageLoadEvent& event) {
               // Only the tests of the first reveal let a load reveal the main window.
               if (reveal_on_load) app_lib::handle_page_load(window, event, reveal_on_load, false);
             }});
    // A failed start stops the suite's setup here, and `harness` stays empty.
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
  }
  static void TearDownTestSuite() { harness.reset(); }

  void TearDown() override {
    // Every window is destroyed and the result ignored. The pump lets the destruction finish, so
    // the next test can reuse the same labels.
    for (auto& window : harness->app().windows()) (void)window.destroy();
    harness->pump(100ms);
    std::error_code ignored;
    fs::remove(LAST_URL_FILE, ignored);
    restore_last_url = true;
    hide_on_close = true;
    reveal_on_load = nullptr;
  }

  // Builds an app window and waits for its page.
  shell::Window open(const std::string& label, YarlConfig cfg = config) {
    // finished_loads counts per label. Taking the count before creation and waiting for it to rise
    // means the wait is for this window's own load, not for the load of an earlier window with the
    // same label.
    const int before = harness->finished_loads(label);
    auto window = app::window::create_app_window(harness->app(), cfg, shell_config, label);
    EXPECT_TRUE(window) << window.error().message;
    EXPECT_TRUE(harness->run_until([&] { return harness->finished_loads(label) > before; }));
    return *window;
  }

  nlohmann::json eval(const shell::Window& window, const std::string& js) {
    // On failure it records a failed expectation and returns a null JSON value, so the test goes
    // on and fails its later comparisons instead of crashing.
    auto value = harness->eval_json(window, js);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : nlohmann::json();
  }

  static inline std::unique_ptr<test::HttpServer> server, other;
  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline YarlConfig config;
  static inline shell::ShellConfig shell_config;
  static inline app_lib::RevealFlag revealed;
  static inline bool restore_last_url = true;
  static inline bool hide_on_close = true;
  static inline app_lib::RevealFlag reveal_on_load;
};

// The web view of an app window, found among the toolkit's windows by its title.
WebKitWebView* web_view_titled(const std::string& title) {
  // A depth-first search that returns the first web view found below `widget`. It uses
  // std::function because a lambda cannot call itself by name. Each children list is freed once
  // its loop stops, whether or not a view was found.
  std::function<WebKitWebView*(GtkWidget*)> find = [&](GtkWidget* widget) -> WebKitWebView* {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    WebKitWebView* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
  };
  // Only toplevels whose title equals `title` exactly are searched. The function returns null when
  // no title matches or when the matching window holds no web view.
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* t = toplevels; t && !found; t = t->next) {
    const char* own = gtk_window_get_title(GTK_WINDOW(t->data));
    if (own && title == own) found = find(GTK_WIDGET(t->data));
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(AppWindows, MainWindowStartsHiddenWithTheConfigurationFirstInEveryFrame) {
  auto window = open("yarl");
  EXPECT_FALSE(window.is_visible().value());
  // Building the main window also creates its data folder under the private home.
  EXPECT_TRUE(fs::is_directory(home.path() / "data" / "Quillmere"));

  // The expected value is the first window's own serialized configuration. The frame posts a
  // string, so that string is parsed again before it is compared.
  const auto expected = nlohmann::json::parse(config.windows[0].serialize());
  EXPECT_EQ(eval(window, "window.yarlConfig"), expected);

  ASSERT_TRUE(window.navigate(server->url("/framed")));
  ASSERT_TRUE(harness->run_until([&] {
    return eval(window, "window.frameConfig !== null && window.frameConfig !== undefined") == true;
  }));
  EXPECT_EQ(nlohmann::json::parse(eval(window, "window.frameConfig").get<std::string>()), expected);
}

// The Web Inspector is a developer's tool: only a debug build has it.
TEST_F(AppWindows, DeveloperExtrasOnlyInADebugBuild) {
  // A distinct title lets web_view_titled pick this window's view out of all the toolkit's
  // toplevels.
  YarlConfig titled = config;
  titled.windows[0].title = "Developer extras";
  auto window = open("yarl", titled);
  WebKitWebView* view = web_view_titled("Developer extras");
  ASSERT_NE(view, nullptr);
#ifdef NDEBUG
  const bool debug_build = false;
#else
  const bool debug_build = true;
#endif
  EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)) != 0,
            debug_build);
}

// An about: page never reveals the main window; the first page that is not one does.
TEST_F(AppWindows, AnAboutLoadNeverRevealsTheMainWindow) {
  // A non-null flag makes on_page_load forward loads to handle_page_load. The flag starts false
  // and should turn true only on the first load that is not an about: page.
  reveal_on_load = std::make_shared<std::atomic<bool>>(false);
  YarlConfig blank = config;
  blank.windows[0].url = "about:blank";
  auto window = open("yarl", blank);
  EXPECT_EQ(window.url().value_or(""), "about:blank");
  // The pause gives a late reveal the time to happen before the test asserts that it did not.
  harness->pump(500ms);
  EXPECT_FALSE(reveal_on_load->load());
  EXPECT_FALSE(window.is_visible().value_or(true));

  const int before = harness->finished_loads("yarl");
  ASSERT_TRUE(window.navigate(server->url("/page2")));
  ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads("yarl") > before; }));
  EXPECT_TRUE(reveal_on_load->load());
  EXPECT_TRUE(harness->run_until([&] { return window.is_visible().value_or(false); }));
}

TEST_F(AppWindows, TheConfigurationScriptPrecedesThePageScriptsInTheirOrder) {
  auto scripts = app::window::page_scripts(config, config.windows[0]);
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts[0].source, "window.yarlConfig = " + config.windows[0].serialize());
  EXPECT_FALSE(scripts[0].main_frame_only);
  // Scripts that serve every frame come right after it; the rest are for the top document.
  bool seen_main_only = false;
  // Once a main-frame-only script has appeared, any later script that serves every frame fails the
  // check. For example, the flags false, true, false flag the third script.
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    if (scripts[i].main_frame_only) seen_main_only = true;
    EXPECT_FALSE(seen_main_only && !scripts[i].main_frame_only) << "script " << i;
  }
}

TEST_F(AppWindows, OnlyTheConfiguredOriginCallsPageCommands) {
  // The harness holds the configured-origins capability, as setup leaves it.
  auto window = open("yarl");
  // Both outcomes settle to plain data, {ok: value} or {err: message}, so a rejection reaches eval
  // as JSON instead of being thrown.
  const std::string call =
      "window.__YARL__.core.invoke('set_zoom', {percent: 150}).then(v => ({ok: v}), e => ({err: "
      "String(e)}))";
  // set_zoom resolves to null. A percent of 150 becomes a zoom factor of 1.5.
  EXPECT_EQ(eval(window, call), nlohmann::json({{"ok", nullptr}}));
  EXPECT_DOUBLE_EQ(window.zoom().value(), 1.5);

  // Same window, page of another origin.
  const int before = harness->finished_loads("yarl");
  // The same window now shows a page from `other`. Its calls are expected to be refused with a
  // message that contains "not allowed".
  ASSERT_TRUE(window.navigate(other->url("/frame")));
  ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads("yarl") > before; }));
  auto refused = eval(window, call);
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("not allowed"), std::string::npos);
}

TEST_F(AppWindows, CloseHidesTheMainWindowAndSavesItsAddress) {
  auto window = open("yarl");
  // The main window starts hidden, so it is shown first. That makes the later wait for it to hide
  // meaningful.
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(harness->run_until([&] { return window.is_visible().value_or(false); }));
  const int before = harness->finished_loads("yarl");
  ASSERT_TRUE(window.navigate(server->url("/page2")));
  ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads("yarl") > before; }));

  // With hide_on_close left true, the handler hides the window instead of destroying it, and
  // stores its current address in LAST_URL_FILE.
  ASSERT_TRUE(window.close());
  EXPECT_TRUE(harness->run_until([&] { return !window.is_visible().value_or(true); }));
  EXPECT_TRUE(harness->app().get_window("yarl").has_value()) << "hidden, not destroyed";
  EXPECT_EQ(read_file(LAST_URL_FILE), server->url("/page2"));
  EXPECT_TRUE(revealed->load());
}

TEST_F(AppWindows, CloseFromFullscreenLeavesFullscreenThenHides) {
  auto window = open("yarl");
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(window.set_fullscreen(true));
  ASSERT_TRUE(harness->run_until([&] { return window.is_fullscreen().value_or(false); }));
  ASSERT_TRUE(window.close());
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> left_fullscreen;
  bool hidden_while_fullscreen = false;
  EXPECT_TRUE(harness->run_until(
      [&] {
        // value_or(true) treats a failed query as fullscreen and visible. The loop then keeps
        // waiting instead of passing on an error.
        const bool fullscreen = window.is_fullscreen().value_or(true);
        const bool visible = window.is_visible().value_or(true);
        if (!fullscreen && !left_fullscreen) left_fullscreen = std::chrono::steady_clock::now();
        if (fullscreen && !visible) hidden_while_fullscreen = true;
        return !visible;
      },
      30s));
  EXPECT_FALSE(hidden_while_fullscreen);
  EXPECT_TRUE(left_fullscreen.has_value());
  // The window must stay up for at least 850 ms after the close, which shows that the handler
  // waits before it hides.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 850ms) << "hidden before the wait";
  EXPECT_TRUE(harness->app().get_window("yarl").has_value());
}

TEST_F(AppWindows, WithoutHideOnCloseTheMainWindowCloses) {
  // With hiding turned off, the close really destroys the window, so its label disappears from
  // get_window.
  hide_on_close = false;
  auto window = open("yarl");
  ASSERT_TRUE(window.close());
  EXPECT_TRUE(harness->run_until([&] { return !harness->app().get_window("yarl"); }));
}

// The address is written beside the file and renamed over it: a write that fails (here, the file
// size limit) leaves the former address whole and no temporary file behind.
TEST_F(AppWindows, AFailedSaveKeepsTheFormerLastUrl) {
  const std::string former = server->url("/");
  fs::create_directories(LAST_URL_FILE.parent_path());
  // The former address is written by hand before the window opens.
  std::ofstream(LAST_URL_FILE, std::ios::binary) << former;
  auto window = open("yarl");
  const int before = harness->finished_loads("yarl");
  ASSERT_TRUE(window.navigate(server->url("/page2")));
  ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads("yarl") > before; }));

  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // A limit of 4 bytes is smaller than any address. SIGXFSZ is ignored, so exceeding the limit
  // makes the write fail with an error instead of killing the test process. Both the limit and the
  // signal are restored right after the save.
  const struct rlimit small { 4, limit.rlim_max };
  auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  app::window::save_last_url(harness->app());  // prints its failure
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(read_file(LAST_URL_FILE), former);
  // Every entry whose name starts with "last-url" is listed. This proves that no temporary file
  // was left beside the kept one.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(LAST_URL_FILE.parent_path()))
    if (entry.path().filename().string().starts_with("last-url"))
      names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"last-url.txt"});

  // Without the limit the same save replaces it.
  app::window::save_last_url(harness->app());
  EXPECT_EQ(read_file(LAST_URL_FILE), server->url("/page2"));
}

TEST_F(AppWindows, AboutBlankIsNeverRemembered) {
  auto window = open("yarl");
  const int before = harness->finished_loads("yarl");
  ASSERT_TRUE(window.navigate("about:blank"));
  ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads("yarl") > before; }));
  // TearDown removed the file, so its absence shows that an about:blank page wrote nothing.
  app::window::save_last_url(harness->app());
  EXPECT_FALSE(fs::exists(LAST_URL_FILE));
}

struct LastUrlCase {
  const char* name;
  const char* content;
  bool restored;  // the window starts at /page2 rather than the configured address
};

TEST_F(AppWindows, LastUrlIsReadBackOnlyWhenItIsAWebAddress) {
  // Each "{}" is replaced by the /page2 address. Plain and TrailingNewline thus hold a real web
  // address, and the newline must be tolerated. The other cases hold a file URL, text that is not
  // an address, or invalid UTF-8, and fall back to the configured "/".
  const LastUrlCase cases[] = {{"Plain", "{}", true},
                               {"TrailingNewline", "{}\n", true},
                               {"FileScheme", "file:///etc/passwd", false},
                               {"Garbage", "not a url at all", false},
                               {"NotUtf8", "\xff\xfe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = c.content;
    if (auto at = content.find("{}"); at != std::string::npos)
      content.replace(at, 2, server->url("/page2"));
    fs::create_directories(LAST_URL_FILE.parent_path());
    std::ofstream(LAST_URL_FILE, std::ios::binary) << content;
    auto window = open("yarl");
    EXPECT_EQ(window.url().value(), c.restored ? server->url("/page2") : server->url("/"));
    // Each case destroys its window and pumps the loop, so the next case can build "yarl" again.
    ASSERT_TRUE(window.destroy());
    harness->pump(100ms);
  }
}

TEST_F(AppWindows, LastUrlIsOnlyForTheMainWindowThatRemembers) {
  fs::create_directories(LAST_URL_FILE.parent_path());
  std::ofstream(LAST_URL_FILE, std::ios::binary) << server->url("/page2");
  // An additional window ignores the remembered address, and so does a main window whose
  // restore_last_url is false.
  EXPECT_EQ(open("yarl-1").url().value(), server->url("/"));

  auto forgetful = config;
  forgetful.windows[0].restore_last_url = false;
  EXPECT_EQ(open("yarl", forgetful).url().value(), server->url("/"));
}

TEST_F(AppWindows, ToggleShowAndHideActOnEveryWindow) {
  auto app = harness->app();
  auto main = open("yarl");
  auto first = open("yarl-1");
  auto second = open("yarl-2");
  for (auto* w : {&main, &first, &second}) ASSERT_TRUE(w->show());
  // With second only minimized, the setup covers a visible window, a hidden window and a minimized
  // window.
  ASSERT_TRUE(second.minimize());
  ASSERT_TRUE(harness->run_until([&] { return second.is_minimized().value_or(false); }));

  // One visible window is enough to hide them all.
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(first.hide());
  ASSERT_TRUE(harness->run_until([&] { return !first.is_visible().value_or(true); }));
  // show_all_windows first makes every window visible. The toggle that follows then sees visible
  // windows and hides all three.
  app::window::show_all_windows(app);
  harness->pump(300ms);
  app::window::toggle_windows(app);
  EXPECT_TRUE(harness->run_until([&] {
    return !main.is_visible().value_or(true) && !first.is_visible().value_or(true) &&
           !second.is_visible().value_or(true);
  }));

  // Hidden or minimized only: toggling shows and unminimizes all, and focuses the main window.
  app::window::toggle_windows(app);
  EXPECT_TRUE(harness->run_until(
      [&] {
        return main.is_visible().value_or(false) && first.is_visible().value_or(false) &&
               second.is_visible().value_or(false) && !second.is_minimized().value_or(true);
      },
      30s));
  EXPECT_TRUE(harness->run_until([&] { return main.is_focused().value_or(false); }));

  // Without a main window, the first window of the map takes the focus.
  ASSERT_TRUE(main.destroy());
  ASSERT_TRUE(first.hide());
  // Second holds the focus before show_all_windows, so first ending up focused shows that the
  // focus really moved.
  ASSERT_TRUE(second.set_focus());
  app::window::show_all_windows(app);
  EXPECT_TRUE(harness->run_until([&] { return first.is_focused().value_or(false); }));
}

TEST_F(AppWindows, ToggleWithOnlyAMinimizedMainWindowShowsIt) {
  auto app = harness->app();
  auto main = open("yarl");
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(harness->run_until([&] { return main.is_visible().value_or(false); }));
  ASSERT_TRUE(main.minimize());
  ASSERT_TRUE(harness->run_until([&] { return main.is_minimized().value_or(false); }));
  app::window::toggle_windows(app);
  EXPECT_TRUE(harness->run_until(
      [&] { return main.is_visible().value_or(false) && !main.is_minimized().value_or(true); },
      30s));
}

TEST_F(AppWindows, FocusedOrMainWindow) {
  auto app = harness->app();
  // With no windows there is no result. An unfocused additional window alone gives none either.
  // The main window is chosen once it exists, and a focused additional window wins over it.
  EXPECT_FALSE(app::window::focused_or_main_window(app).has_value());
  auto extra = open("yarl-1");
  EXPECT_FALSE(app::window::focused_or_main_window(app).has_value()) << "nothing focused, no main";
  auto main = open("yarl");
  EXPECT_EQ(app::window::focused_or_main_window(app)->label(), "yarl");
  ASSERT_TRUE(extra.show());
  ASSERT_TRUE(extra.set_focus());
  ASSERT_TRUE(harness->run_until([&] { return extra.is_focused().value_or(false); }));
  EXPECT_EQ(app::window::focused_or_main_window(app)->label(), "yarl-1");
}

TEST_F(AppWindows, AdditionalWindowLabelsCountUpFromOneAndAreNeverReused) {
  // A state built fresh counts from 1 by itself, separate from the app's own state.
  app::window::MultiWindowState fresh(shell_config, config);
  EXPECT_EQ(app::window::next_window_label(fresh), "yarl-1");
  EXPECT_EQ(app::window::next_window_label(fresh), "yarl-2");

  // The labels of closed windows are not handed out again.
  auto state = harness->app().state<app::window::MultiWindowState>();
  // The app's state has already been advanced by other tests, so the label is read from it rather
  // than assumed.
  const auto label = app::window::next_window_label(*state);
  auto window = open(label);
  ASSERT_TRUE(window.destroy());
  harness->pump(100ms);
  // substr(5) skips "yarl-". For example, "yarl-7" gives 7, and "yarl-8" is expected next even
  // though yarl-7 has been destroyed.
  const auto n = std::stoul(label.substr(5));
  EXPECT_EQ(app::window::next_window_label(*state), "yarl-" + std::to_string(n + 1));
}

TEST_F(AppWindows, UrlTypeMustBeWebOrLocal) {
  auto odd = config;
  // url_type is compared case-sensitively, so "Web" is refused. An empty window list is refused
  // with a message of its own.
  odd.windows[0].url_type = "Web";
  auto window = app::window::create_app_window(harness->app(), odd, shell_config, "yarl");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message, "url_type must be 'web' or 'local', got 'Web'");
  odd.windows.clear();
  window = app::window::create_app_window(harness->app(), odd, shell_config, "yarl");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message, "yarl.json must define at least one window configuration");
}

}  // namespace
