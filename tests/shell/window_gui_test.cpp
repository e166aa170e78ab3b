// Windows in the real engine under a window manager (openbox, when installed): state changes,
// close requests, the registry, scripts and their frames, local content, main-thread dispatch
// and the window-state plugin.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "support/shell_harness.hpp"
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using yarl_test::ShellHarness;

constexpr const char* kFramePage = R"(<!doctype html><html><body><script>
parent.postMessage({yarlFrame: {order: window.__order || [], api: typeof window.__YARL__}}, '*');
</script></body></html>)";

// The toolkit window with this title (the shell keeps its GTK objects to itself).
GtkWindow* toplevel_titled(const std::string& title) {
  // Stays nullptr when no toplevel has the title. If several share it, the last one in the list
  // wins.
  GtkWindow* found = nullptr;
  // The list is newly allocated but its windows are not referenced, so only the list itself is
  // freed below.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // Untitled windows give a null title, and comparing a std::string with a null char pointer is
    // undefined, so the null check comes first.
    if (t && title == t) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// One harness, HTTP server and window manager serve every test in the suite. Windows a test leaves
// open stay registered for later tests, so each test uses labels of its own.
class WindowTest : public ::testing::Test {
 protected:
  // The XDG variables are set and the saved state is written before the harness starts, so the app
  // reads and writes only under root_ and finds the state when "restored" is built.
  static void SetUpTestSuite() {
    // Every file the app writes goes under a directory of this run.
    root_ =
        std::filesystem::temp_directory_path() / ("yarl-window-test-" + std::to_string(::getpid()));
    // Overwrite is on (the 1), so directories inherited from the environment never receive the
    // app's files.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      auto dir = root_ / var;
      std::filesystem::create_directories(dir);
      ::setenv(var, dir.c_str(), 1);
    }

    server_ = std::make_unique<yarl_test::LocalHttpServer>();
    server_->route("/frame.html", kFramePage);

    // Saved state for the window "restored", as an earlier run would have left it.
    std::string identifier = "studio.brenwix.yarl.windowtest";
    // This path only matches the plugin's file because the same identifier goes into test_context
    // below.
    auto state_dir = root_ / "XDG_CONFIG_HOME" / identifier;
    std::filesystem::create_directories(state_dir);
    // The state the restore test expects back: 432 by 321 and no decorations. x and y are kept to
    // show that fields the plugin was not asked for survive a save.
    std::ofstream(state_dir / "window-state.json")
        << R"({"restored": {"width": 432, "height": 321, "x": 40, "y": 50, "decorated": false}})";

    ShellHarness::Setup setup;
    setup.context = yarl_test::test_context(
        {{"/index.html", "<!doctype html><html><body><h1>local</h1></body></html>"},
         {"/second.html", "<!doctype html><html><body><h1>second</h1></body></html>"},
         {"/data.json", R"({"answer": 42})"}},
        {}, {}, identifier);
    // Only size and decorations are restored and saved, not position.
    setup.plugins.push_back(shell::plugins::window_state(shell::plugins::STATE_SIZE |
                                                         shell::plugins::STATE_DECORATIONS));
    // Cancels the close only for the window labelled "keep"; every other close request goes
    // through.
    setup.on_window_event = [](shell::Window window, shell::WindowEvent& event) {
      if (event.kind == shell::WindowEvent::Kind::CloseRequested && window.label() == "keep")
        event.prevent_close();
    };
    auto harness = ShellHarness::start(std::move(setup));
    ASSERT_TRUE(harness) << harness.error().message;
    harness_ = std::move(*harness);

    // Fullscreen, minimize and focus need a window manager, as on a desktop.
    if (gchar* openbox = g_find_program_in_path("openbox")) {
      gchar* argv[] = {openbox, nullptr};
      if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &wm_pid_,
                        nullptr))
        harness_->pump(700ms);
      g_free(openbox);
    }
  }

  // The window manager is signalled first, then the harness and its windows go, then the server.
  // remove_all takes an error_code so a leftover file cannot throw during teardown.
  static void TearDownTestSuite() {
    if (wm_pid_ > 0) ::kill(wm_pid_, SIGTERM);
    harness_.reset();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static shell::Window open(const std::string& label, bool visible = true,
                            std::vector<shell::InitScript> scripts = {}) {
    shell::WindowOptions options;
    options.label = label;
    options.url = "/index.html";
    options.local = true;
    options.visible = visible;
    options.scripts = std::move(scripts);
    auto window = harness_->open(options);
    EXPECT_TRUE(window) << window.error().message;
    return window ? *window : shell::Window();
  }

  static bool wait_for(const std::function<bool()>& done) { return harness_->run_until(done); }

  // True only when openbox was spawned and gave back a positive pid.
  static bool have_wm() { return wm_pid_ > 0; }

  static inline std::unique_ptr<ShellHarness> harness_;
  static inline std::unique_ptr<yarl_test::LocalHttpServer> server_;
  static inline std::filesystem::path root_;
  static inline GPid wm_pid_ = 0;
};

TEST_F(WindowTest, ShowAndHideChangeVisibility) {
  shell::Window window = open("visibility", /*visible=*/false);
  EXPECT_EQ(window.is_visible(), false);
  ASSERT_TRUE(window.show());
  EXPECT_EQ(window.is_visible(), true);
  ASSERT_TRUE(window.hide());
  EXPECT_EQ(window.is_visible(), false);
  // A relative URL with local set resolves against the app's own scheme and host.
  EXPECT_EQ(window.url(), std::string("yarl://localhost/index.html"));
}

// A window that another client unmapped comes back on show; a minimized one stays minimized.
TEST_F(WindowTest, ShowMapsAWindowThatAnotherClientUnmapped) {
  if (!have_wm()) GTEST_SKIP() << "no window manager (openbox) installed";
  shell::Window window = open("withdrawn");
  // The wait holds only when exactly one window of this process is visible, which is why the other
  // tests build hidden windows or close theirs.
  std::vector<test::xwin::WindowId> shown;
  ASSERT_TRUE(
      wait_for([&] { return (shown = test::xwin::visible_windows(::getpid())).size() == 1; }));
  const test::xwin::WindowId xid = shown.front();
  // Unmapped directly on the X server, behind the shell's back, so show has to notice the window
  // is no longer viewable.
  ASSERT_TRUE(test::xwin::unmap(xid));
  ASSERT_TRUE(wait_for([&] { return !test::xwin::state(xid).viewable; }));
  ASSERT_TRUE(window.show());
  EXPECT_TRUE(wait_for([&] { return test::xwin::state(xid).viewable; }));

  ASSERT_TRUE(window.minimize());
  ASSERT_TRUE(wait_for([&] { return window.is_minimized().value_or(false); }));
  // Show on a minimized window must not map it again. The pump gives any wrongly sent map time to
  // land before the checks below.
  ASSERT_TRUE(window.show());
  harness_->pump(500ms);
  EXPECT_TRUE(window.is_minimized().value_or(false));
  EXPECT_FALSE(test::xwin::state(xid).viewable);
}

TEST_F(WindowTest, FullscreenAndMinimizeFollowTheWindowManager) {
  if (!have_wm()) GTEST_SKIP() << "no window manager (openbox) installed";
  shell::Window window = open("states");
  ASSERT_TRUE(window.set_fullscreen(true));
  // Each value_or picks the answer that keeps waiting while the state is unknown: false when
  // waiting for true, true when waiting for false.
  EXPECT_TRUE(wait_for([&] { return window.is_fullscreen().value_or(false); }));
  ASSERT_TRUE(window.set_fullscreen(false));
  EXPECT_TRUE(wait_for([&] { return !window.is_fullscreen().value_or(true); }));

  ASSERT_TRUE(window.minimize());
  EXPECT_TRUE(wait_for([&] { return window.is_minimized().value_or(false); }));
  ASSERT_TRUE(window.unminimize());
  EXPECT_TRUE(wait_for([&] { return !window.is_minimized().value_or(true); }));

  ASSERT_TRUE(window.set_focus());
  EXPECT_TRUE(wait_for([&] { return window.is_focused().value_or(false); }));
}

TEST_F(WindowTest, PageCanAskForFullscreenThroughItsWindowHandle) {
  if (!have_wm()) GTEST_SKIP() << "no window manager (openbox) installed";
  // The page API is granted by nothing in this test's capability: a refusal is the answer.
  shell::Window window = open("page-fullscreen");
  // Both outcomes resolve to a string, so a refusal comes back as the rejection's text rather than
  // an evaluation error.
  auto refused = harness_->eval_json(
      window,
      "window.__YARL__.window.getCurrentWindow().setFullscreen(true).then(() => 'done', "
      "(e) => String(e))");
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(*refused, shell::not_allowed("plugin:window|set_fullscreen"));
  // Gives a late state change time to show up before checking that the window stayed windowed.
  harness_->pump(200ms);
  EXPECT_EQ(window.is_fullscreen(), false);
}

TEST_F(WindowTest, CloseRequestCanBePreventedAndDestroyRemovesTheWindow) {
  shell::Window kept = open("keep");
  // close succeeds as a request even though the event hook cancels it for "keep", so the window
  // stays registered and shown.
  ASSERT_TRUE(kept.close());
  EXPECT_TRUE(harness_->app().get_window("keep").has_value());
  EXPECT_EQ(kept.is_visible(), true);

  shell::Window closed = open("closing");
  ASSERT_TRUE(closed.close());
  EXPECT_FALSE(harness_->app().get_window("closing").has_value());
  auto events = harness_->window_events("closing");
  // The last two events must be the close request followed by the destruction, in that order.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], shell::WindowEvent::Kind::CloseRequested);
  EXPECT_EQ(events.back(), shell::WindowEvent::Kind::Destroyed);
  EXPECT_FALSE(closed.show());  // a destroyed window answers errors, not crashes

  // destroy removes "keep" even though its close requests are cancelled by the hook.
  ASSERT_TRUE(kept.destroy());
  EXPECT_FALSE(harness_->app().get_window("keep").has_value());
}

TEST_F(WindowTest, LabelsAreUniqueAndWindowsKeepCreationOrder) {
  shell::Window first = open("order-1", false);
  shell::Window second = open("order-2", false);
  shell::WindowOptions again;
  again.label = "order-1";
  auto duplicate = harness_->app().build_window(again);
  // A second window with a taken label is refused, and the message names the label.
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("order-1"), std::string::npos);

  std::vector<std::string> labels;
  for (const auto& w : harness_->app().windows()) labels.push_back(w.label());
  auto a = std::find(labels.begin(), labels.end(), "order-1");
  auto b = std::find(labels.begin(), labels.end(), "order-2");
  ASSERT_NE(a, labels.end());
  // Windows are listed in creation order, so order-2 directly follows order-1.
  EXPECT_EQ(std::next(a), b);
  EXPECT_EQ(harness_->app().get_window("order-2"), second);
  first.destroy();
  second.destroy();
}

TEST_F(WindowTest, WorkFromAnotherThreadRunsOnTheMainThread) {
  shell::Window window = open("threads", false);
  std::atomic<bool> done{false};
  std::atomic<bool> worker_is_main{true}, dispatched_is_main{false};
  shell::Result<json> evaluated = shell::fail("not run");
  shell::Result<void> titled = shell::fail("not run");
  // set_title and eval_json are called from a worker thread and must still succeed. The dispatched
  // closure is posted last, so once done is seen, the worker has already stored titled and
  // evaluated.
  shell::async::spawn([&] {
    worker_is_main = shell::AppHandle::is_main_thread();
    titled = window.set_title("from a worker");
    evaluated = window.eval_json("Promise.resolve(6 * 7)");
    (void)harness_->app().run_on_main_thread([&] {
      dispatched_is_main = shell::AppHandle::is_main_thread();
      done = true;
    });
  });
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
  EXPECT_FALSE(worker_is_main);
  EXPECT_TRUE(dispatched_is_main);
  EXPECT_TRUE(titled);
  ASSERT_TRUE(evaluated) << evaluated.error().message;
  EXPECT_EQ(*evaluated, 42);
  // Checks that the title really reached the toolkit window, not only the shell's record of it.
  EXPECT_NE(toplevel_titled("from a worker"), nullptr);
  EXPECT_TRUE(shell::AppHandle::is_main_thread());
}

TEST_F(WindowTest, MainThreadWorkIsQueuedInOrder) {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(harness_->app().run_on_main_thread([&order, i] { order.push_back(i); }));
  // Even when called from the main thread, run_on_main_thread only queues; the closures run while
  // wait_for pumps the loop.
  EXPECT_TRUE(order.empty());  // queued, never run inline
  ASSERT_TRUE(wait_for([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(WindowTest, EvalJsonAnswersValuesAndErrors) {
  shell::Window window = open("eval", false);
  struct Case {
    const char* expression;
    // Values are compared as JSON: undefined arrives as null, and promises are awaited before
    // answering.
    std::optional<json> value;  // nullopt: an error is expected
  } cases[] = {
      {"1 + 1", 2},
      {"({a: [1, 'x', null]})", json({{"a", {1, "x", nullptr}}})},
      {"undefined", nullptr},
      {"new Promise((r) => setTimeout(() => r('late'), 50))", "late"},
      {"Promise.reject(new Error('nope'))", std::nullopt},
      {"(() => { throw new Error('thrown'); })()", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto result = window.eval_json(c.expression);
    if (c.value) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.value);
    } else {
      EXPECT_FALSE(result);
    }
  }
  // A promise that never settles ends with an error after the given 300ms rather than blocking.
  auto never = window.eval_json("new Promise(() => {})", 300ms);
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().message.find("did not answer"), std::string::npos);
}

TEST_F(WindowTest, InitScriptsRunInOrderAndInTheirFrames) {
  // Each script appends its name and the type of the page API at the moment it runs, so the order
  // list shows both the running order and whether the API was there yet.
  auto record = [](const char* name) {
    return std::string("window.__order = (window.__order || []).concat(['") + name +
           "', typeof window.__YARL__]);";
  };
  shell::Window window =
      open("scripts", false,
           {{record("all-1"), false}, {record("main"), true}, {record("all-2"), false}});
  auto top = harness_->eval_json(window, "window.__order");
  ASSERT_TRUE(top) << top.error().message;
  // The page API comes first in the main frame, then the app's scripts in their order.
  EXPECT_EQ(*top, json({"all-1", "object", "main", "object", "all-2", "object"}));

  // The listener is added before the iframe is appended, so the frame's message cannot arrive
  // unheard. It resolves on the first message carrying yarlFrame.
  std::string expr = R"(new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.data && e.data.yarlFrame) resolve(e.data.yarlFrame); });
    const frame = document.createElement('iframe');
    frame.src = )" + json(server_->origin() + "/frame.html").dump() +
                     R"(;
    document.body.appendChild(frame);
  }))";
  auto frame = harness_->eval_json(window, expr);
  ASSERT_TRUE(frame) << frame.error().message;
  // In a frame from another origin the all-frames scripts still run in order, but the page API is
  // absent there.
  EXPECT_EQ(*frame,
            json({{"order", {"all-1", "undefined", "all-2", "undefined"}}, {"api", "undefined"}}));
}

TEST_F(WindowTest, LocalContentServesItsAssetsOnly) {
  shell::Window window = open("assets", false);
  auto data = harness_->eval_json(window, "fetch('/data.json').then((r) => r.json())");
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, json({{"answer", 42}}));
  auto missing =
      harness_->eval_json(window, "fetch('/missing.txt').then(() => 'loaded', () => 'failed')");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, "failed");

  // Counting from the current total keeps loads finished earlier from ending the wait.
  int before = harness_->finished_loads("assets");
  ASSERT_TRUE(window.navigate("yarl://localhost/second.html"));
  ASSERT_TRUE(wait_for([&] { return harness_->finished_loads("assets") > before; }));
  EXPECT_EQ(window.url(), std::string("yarl://localhost/second.html"));
}

TEST_F(WindowTest, TrayPlaceholderIsRemovedOnce) {
  // Only the placeholder tray from setup carries this id, so the second removal and an unknown id
  // both report false.
  EXPECT_TRUE(harness_->app().remove_tray_by_id("yarl-tray"));
  EXPECT_FALSE(harness_->app().remove_tray_by_id("yarl-tray"));
  EXPECT_FALSE(harness_->app().remove_tray_by_id("another"));
}

TEST_F(WindowTest, WindowStateIsRestoredOnBuildAndSavedOnClose) {
  shell::Window window = open("restored");
  // The new title is what lets toplevel_titled find this window's GTK object.
  ASSERT_TRUE(window.set_title("restored-marker"));
  GtkWindow* gtk = toplevel_titled("restored-marker");
  ASSERT_NE(gtk, nullptr);
  EXPECT_TRUE(wait_for([&] {
    int w = 0, h = 0;
    gtk_window_get_size(gtk, &w, &h);
    return w == 432 && h == 321;
  }));
  EXPECT_FALSE(gtk_window_get_decorated(gtk));

  gtk_window_resize(gtk, 555, 333);
  // The result is not asserted; if the resize never settles, the saved size checks below report
  // it.
  wait_for([&] {
    int w = 0, h = 0;
    gtk_window_get_size(gtk, &w, &h);
    return w == 555 && h == 333;
  });
  ASSERT_TRUE(window.close());
  std::ifstream in(shell::plugins::window_state_file(harness_->app()));
  // Parsing without exceptions gives a discarded value on bad input, which the is_object check
  // turns into a failure.
  json saved = json::parse(in, nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["restored"]["width"], 555);
  EXPECT_EQ(saved["restored"]["height"], 333);
  EXPECT_EQ(saved["restored"]["decorated"], false);
  // Position was not asked for, so the old one stays as it was.
  EXPECT_EQ(saved["restored"]["x"], 40);
}

}  // namespace

namespace {

// The web-view hooks a window builder attaches: navigation decisions, document titles, windows a
// page asks for, engine downloads, and the cookie store behind a web view.

TEST_F(WindowTest, HookNavigationHookDecidesAndTitleHookHearsTitles) {
  auto titles = std::make_shared<std::vector<std::string>>();
  shell::WindowOptions options;
  options.label = "hooked";
  options.url = "/index.html";
  options.local = true;
  options.visible = false;
  // Refuses any navigation whose URL contains "blocked" and allows the rest.
  options.on_navigation = [](const std::string& url) {
    return url.find("blocked") == std::string::npos;
  };
  options.on_document_title_changed = [titles](const shell::Window&, const std::string& title) {
    titles->push_back(title);
  };
  auto window = harness_->open(options);
  ASSERT_TRUE(window) << window.error().message;

  ASSERT_TRUE(window->eval("document.title = 'Chapter one'"));
  EXPECT_TRUE(wait_for([&] { return !titles->empty() && titles->back() == "Chapter one"; }));

  // navigate succeeds as a request even when the hook refuses it; after the pump the page must
  // still be index.html.
  ASSERT_TRUE(window->navigate("yarl://localhost/second.html?blocked"));
  harness_->pump(500ms);
  EXPECT_EQ(window->url(), std::string("yarl://localhost/index.html"));
  int before = harness_->finished_loads("hooked");
  ASSERT_TRUE(window->navigate("yarl://localhost/second.html"));
  EXPECT_TRUE(wait_for([&] { return harness_->finished_loads("hooked") > before; }));
  EXPECT_EQ(window->url(), std::string("yarl://localhost/second.html"));
}

TEST_F(WindowTest, HookPageRequestedWindowKeepsItsOpenerAndCookiesAreReadable) {
  server_->route("/popup.html", "<!doctype html><title>popup</title><p>popup</p>");
  server_->route("/opener.html", "<!doctype html><p>opener</p>");
  shell::AppHandle app = harness_->app();
  shell::WindowOptions options;
  options.label = "opener";
  options.url = server_->origin() + "/opener.html";
  options.visible = false;
  // Builds the popup through a copied AppHandle and hands its web view back with Create, which
  // lets window.open return a live reference. When the build fails, an empty response is returned
  // instead.
  options.on_new_window = [app](const std::string& url, const shell::NewWindowFeatures& features) {
    shell::WindowOptions popup;
    popup.label = "popup";
    popup.url = url;
    popup.visible = false;
    popup.features = features;
    auto built = app.build_window(popup);
    if (!built) return shell::NewWindowResponse{};
    return shell::NewWindowResponse{shell::NewWindowResponse::Kind::Create, built->impl()};
  };
  auto window = harness_->open(options);
  ASSERT_TRUE(window) << window.error().message;

  // The reference is kept on the page so its document can be read after the popup loads.
  auto opened = harness_->eval_json(
      *window, "(window.__popup = window.open('/popup.html', '_blank')) !== null");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, true);
  ASSERT_TRUE(wait_for([&] { return harness_->finished_loads("popup") > 0; }));
  auto popup = app.get_window("popup");
  ASSERT_TRUE(popup.has_value());
  EXPECT_EQ(popup->url(), server_->origin() + "/popup.html");
  // The opener's reference reaches the new window's document (same origin).
  auto title = harness_->eval_json(*window, "window.__popup.document.title");
  ASSERT_TRUE(title) << title.error().message;
  EXPECT_EQ(*title, "popup");

  ASSERT_TRUE(window->eval("document.cookie = 'shelf=42; path=/'"));
  // The page sets it in a while, and the engine stores it in a while after that.
  shell::Result<std::vector<shell::Cookie>> cookies = shell::fail("not read");
  // Polls until the cookie store answers with at least one cookie, keeping the last answer for the
  // checks below.
  EXPECT_TRUE(wait_for([&] {
    cookies = window->cookies_for_url(server_->origin() + "/opener.html");
    return cookies && !cookies->empty();
  }));
  ASSERT_TRUE(cookies) << cookies.error().message;
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].name, "shelf");
  EXPECT_EQ((*cookies)[0].value, "42");
  popup->destroy();
}

TEST_F(WindowTest, HookDownloadHookChoosesTheDestinationAndHearsTheEnd) {
  // Served as application/octet-stream, a type the engine hands to the download hooks rather than
  // displaying.
  server_->route("/book.bin", std::string(4096, 'x'), "application/octet-stream");
  auto events = std::make_shared<std::vector<shell::DownloadEvent>>();
  auto target = root_ / "chosen.bin";
  shell::WindowOptions options;
  options.label = "downloads";
  options.url = server_->origin() + "/opener.html";
  options.visible = false;
  // On the request the hook sets the destination, and it records every event with a copy taken
  // after that change.
  options.on_download = [events, target](const shell::Window&, shell::DownloadEvent& event) {
    if (event.kind == shell::DownloadEvent::Kind::Requested) event.destination = target;
    events->push_back(event);
    return true;
  };
  // Registered here as well, so this test does not depend on the popup test having run first.
  server_->route("/opener.html", "<!doctype html><p>opener</p>");
  auto window = harness_->open(options);
  ASSERT_TRUE(window) << window.error().message;
  ASSERT_TRUE(window->navigate(server_->origin() + "/book.bin"));
  // Waits for both the request and the finish event. On timeout, the message shows how many events
  // came and where the window ended up.
  ASSERT_TRUE(harness_->run_until([&] { return events->size() >= 2; }))
      << events->size() << " " << window->url().value_or("?");
  EXPECT_EQ((*events)[0].kind, shell::DownloadEvent::Kind::Requested);
  EXPECT_EQ((*events)[0].url, server_->origin() + "/book.bin");
  EXPECT_EQ((*events)[1].kind, shell::DownloadEvent::Kind::Finished);
  EXPECT_TRUE((*events)[1].success);
  EXPECT_EQ((*events)[1].path, target);
  // All 4096 bytes landed at the path the hook chose.
  EXPECT_EQ(std::filesystem::file_size(target), 4096u);
}

}  // namespace
