// The web-view hooks in the real engine: windows that pages ask for, downloads that the engine
// starts itself, and the document title of app-built windows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/config.hpp"
#include "app/window.hpp"
#include "context.hpp"
#include "lib.hpp"
#include "shell/app.hpp"
#include "shell/core/acl.hpp"
#include "support/app_harness.hpp"
#include "support/fat_folder.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::config::YarlConfig;
using nlohmann::json;

// A private home for the whole program, set before the toolkit reads it.
const test::TempHome& home = []() -> const test::TempHome& {
  const test::TempHome& home = test::process_home();
  // The engine's download messages follow the environment's language.
  setenv("LANG", "C.UTF-8", 1);
  return home;
}();

const fs::path DOWNLOADS = home.path() / "Downloads";
constexpr const char* SUCCESS_TOAST = "Download successful, saved to download directory~";
constexpr const char* CANNOT_SAVE_TOAST = "Cannot save to the download directory~";
constexpr const char* FAILURE_TOAST = "Download failed~";

using test::read_file;

test::HttpResponse html(std::string body) {
  return test::HttpResponse::text(200, "<!doctype html>" + std::move(body),
                                  "text/html; charset=utf-8");
}

test::HttpResponse attachment(std::string name, std::string body) {
  auto response = test::HttpResponse::text(200, std::move(body), "application/pdf");
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return response;
}

class Hooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<test::HttpServer>();
    const std::string port = std::to_string(server->port());
    server->route("/", html("<title>Start</title><p>start</p>"));
    server->route("/popup", html("<title>Popup</title><p>popup</p><script>"
                                 "addEventListener('message', (e) => "
                                 "e.source.postMessage('pong:' + e.data, '*'));</script>"));
    // The same server under a second host name, so that a title shows which part is the host.
    server->route("/links", html("<title>Links</title>"
                                 "<a id='blank' target='_blank' href='http://localhost:" +
                                 port +
                                 "/popup'>blank</a>"
                                 "<a id='named' target='reader' href='/popup'>named</a>"));
    server->route("/blob", html("<title>Blob</title><a id='save' download='notes.txt'>save</a>"
                                "<script>document.getElementById('save').href = "
                                "URL.createObjectURL(new Blob(['blob body'], "
                                "{type: 'text/plain'}));</script>"));
    // A page that hears how downloads of its addresses end, with a frame of another origin (the
    // second server's port) that downloads a blob: address of its own.
    frame_server = std::make_unique<test::HttpServer>();
    frame_server->route("/maker", html("<title>Maker</title><a id='save' download='framed.txt'>"
                                       "save</a><script>const a = document.getElementById('save');"
                                       "a.href = URL.createObjectURL(new Blob(['framed body']));"
                                       "a.click();</script>"));
    server->route("/framed",
                  html("<title>Framed</title><a id='save' download='own.txt'>save</a><script>"
                       "window.heard = [];"
                       "window.__YARL_DOWNLOAD_ENDED__ = (url, saved) => heard.push([url, saved]);"
                       "document.getElementById('save').href = "
                       "URL.createObjectURL(new Blob(['own body']));</script><iframe src='" +
                       frame_server->url("/maker") + "'></iframe>"));
    server->route("/files/report.pdf", attachment("report.pdf", "%PDF-1.4 new report"));
    auto slow = attachment("slow.pdf", std::string(4096, 's'));
    slow.piece_size = 256;  // about four seconds
    slow.piece_delay = 250ms;
    server->route("/files/slow.pdf", slow);
    server->route("/files/last.pdf", attachment("report-4294967295.pdf", "%PDF-1.4 last"));
    auto cut = attachment("cut.pdf", std::string(4096, 'c'));
    cut.piece_size = 1024;
    cut.piece_delay = 100ms;
    cut.cut_after = 2048;
    server->route("/files/cut.pdf", cut);
    // Inside the third of four chunks.
    auto cut_chunk = attachment("cut-chunk.pdf", std::string(4096, 'c'));
    cut_chunk.chunked = true;
    cut_chunk.piece_size = 1024;
    cut_chunk.piece_delay = 100ms;
    cut_chunk.cut_after = 2560;
    server->route("/files/cut-chunk.pdf", cut_chunk);

    config = yarl_test::shipped_app_config();
    config.windows[0].url = server->url("/");
    config.windows[0].internal_url_regex = "^http://(127\\.0\\.0\\.1|localhost):" + port + "(/|$)";
    shell_config = yarl_test::shipped_shell_config();
    auto started = yarl_test::start_app(config, shell_config);
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
    state = harness->app().state<app::window::MultiWindowState>();
  }
  static void TearDownTestSuite() {
    harness.reset();
    frame_server.reset();
  }

  void SetUp() override {
    // Free names are counted from what the folder holds.
    for (const auto& entry : fs::directory_iterator(DOWNLOADS)) fs::remove_all(entry.path());
  }

  void TearDown() override {
    for (auto& window : harness->app().windows()) (void)window.destroy();
    harness->pump(100ms);
  }

  // Builds an app window from `cfg` and waits for its page.
  static shell::Window open(const std::string& label, const YarlConfig& cfg = config,
                            const std::string& path = "/") {
    YarlConfig copy = cfg;
    copy.windows[0].url = server->url(path);
    const int before = harness->finished_loads(label);
    auto window = app::window::create_app_window(harness->app(), copy, shell_config, label);
    EXPECT_TRUE(window) << window.error().message;
    EXPECT_TRUE(harness->run_until([&] { return harness->finished_loads(label) > before; }));
    return *window;
  }

  static shell::Window open_shown(const std::string& label, const YarlConfig& cfg = config,
                                  const std::string& path = "/") {
    shell::Window window = open(label, cfg, path);
    EXPECT_TRUE(window.show());
    EXPECT_TRUE(harness->run_until([&] { return window.is_focused().value_or(false); }));
    return window;
  }

  static json eval(const shell::Window& window, const std::string& js) {
    auto value = harness->eval_json(window, js);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : json();
  }

  // The window with this label once it exists.
  static std::optional<shell::Window> wait_for_window(const std::string& label,
                                                      std::chrono::milliseconds timeout = 30s) {
    harness->run_until([&] { return harness->app().get_window(label).has_value(); }, timeout);
    return harness->app().get_window(label);
  }

  static std::string next_label() {
    return "yarl-" + std::to_string(state->window_counter.load() + 1);
  }

  static json toasts(const shell::Window& window) {
    return eval(window,
                "Array.from(document.querySelectorAll('body > div'), (d) => d.textContent)");
  }

  static bool has_toast(const shell::Window& window, const std::string& text) {
    json shown = toasts(window);
    return std::find(shown.begin(), shown.end(), text) != shown.end();
  }

  // The names in the download folder itself.
  static std::set<std::string> folder_names() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(DOWNLOADS))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Whether the engine has written a file of this name anywhere below the download folder.
  static bool engine_wrote(const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(DOWNLOADS))
      if (entry.path().filename().string().starts_with(name)) return true;
    return false;
  }

  static inline std::unique_ptr<test::HttpServer> server;
  static inline std::unique_ptr<test::HttpServer> frame_server;
  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline std::shared_ptr<app::window::MultiWindowState> state;
  static inline YarlConfig config;
  static inline shell::ShellConfig shell_config;
};

// ---- new windows ----------------------------------------------------------------------------

TEST_F(Hooks, PageRequestsOpenVisibleFocusedAppWindowsThatThePageCanReach) {
  shell::Window opener = open_shown("yarl", config, "/links");
  const std::string first = next_label();

  EXPECT_EQ(eval(opener, "(window.popup = window.open('" + server->url("/popup") +
                             "', '_blank', 'width=640,height=480')) !== null"),
            true);
  auto popup = wait_for_window(first);
  ASSERT_TRUE(popup) << "no window " << first;
  EXPECT_TRUE(harness->run_until([&] { return harness->finished_loads(first) > 0; }));
  EXPECT_TRUE(popup->is_visible().value_or(false));
  EXPECT_TRUE(harness->run_until([&] { return popup->is_focused().value_or(false); }));
  EXPECT_FALSE(opener.is_focused().value_or(true));
  EXPECT_EQ(popup->title().value_or(""), "127.0.0.1") << "the host alone, without the port";
  EXPECT_EQ(popup->url().value_or(""), server->url("/popup"));
  EXPECT_TRUE(harness->run_until(
      [&] {
        return eval(*popup, "[innerWidth, innerHeight]") == json({640, 480});
      },
      30s))
      << eval(*popup, "[innerWidth, innerHeight]").dump();
  // The page-requested window carries the app's scripts like its opener.
  EXPECT_EQ(eval(*popup, "window.yarlConfig.url"), server->url("/links"));

  // The opener's reference is the window itself: it reads and writes into it and gets answers.
  EXPECT_EQ(eval(opener, "window.popup.document.title"), "Popup");
  eval(opener, "window.popup.document.body.dataset.from = 'opener'");
  EXPECT_EQ(eval(*popup, "document.body.dataset.from"), "opener");
  EXPECT_EQ(eval(opener, R"(new Promise((resolve) => {
    addEventListener('message', (e) => resolve(e.data), {once: true});
    window.popup.postMessage('ping', '*');
  }))"),
            "pong:ping");

  // A window opened by the app in between takes the next number; the link gets the one after.
  app::window::open_additional_window_safe(harness->app());
  const std::string between = "yarl-" + std::to_string(std::stoul(first.substr(5)) + 1);
  ASSERT_TRUE(wait_for_window(between));
  const std::string second = next_label();
  EXPECT_EQ(second, "yarl-" + std::to_string(std::stoul(first.substr(5)) + 2));

  eval(opener, "document.getElementById('blank').click()");
  auto linked = wait_for_window(second);
  ASSERT_TRUE(linked) << "no window " << second;
  EXPECT_TRUE(harness->run_until([&] { return harness->finished_loads(second) > 0; }));
  EXPECT_TRUE(linked->is_visible().value_or(false));
  EXPECT_TRUE(harness->run_until([&] { return linked->is_focused().value_or(false); }));
  EXPECT_EQ(linked->title().value_or(""), "localhost");
  EXPECT_EQ(linked->url().value_or(""),
            "http://localhost:" + std::to_string(server->port()) + "/popup");
  EXPECT_EQ(opener.url().value_or(""), server->url("/links")) << "the opener stays";
}

TEST_F(Hooks, WithoutNewWindowsOnlyAnEmptyPopupOpens) {
  YarlConfig single = config;
  single.windows[0].new_window = false;
  shell::Window opener = open_shown("yarl", single, "/links");

  const std::string label = next_label();
  EXPECT_EQ(eval(opener, "(window.popup = window.open('about:blank', '_blank')) !== null"), true);
  auto blank = wait_for_window(label);
  ASSERT_TRUE(blank) << "no window " << label;
  EXPECT_TRUE(harness->run_until([&] { return blank->is_visible().value_or(false); }));
  EXPECT_TRUE(harness->run_until([&] { return blank->is_focused().value_or(false); }));
  EXPECT_EQ(blank->title().value_or(""), "about:blank");
  // The page fills in its empty popup.
  eval(opener, "window.popup.document.title = 'filled'");
  EXPECT_EQ(eval(*blank, "document.title"), "filled");
  ASSERT_TRUE(blank->destroy());
  harness->pump(200ms);

  // A named target passes the page scripts and reaches the engine, which asks the hook.
  const auto counter = state->window_counter.load();
  const std::size_t windows = harness->app().windows().size();
  eval(opener, "document.getElementById('named').click()");
  harness->pump(1500ms);
  EXPECT_EQ(harness->app().windows().size(), windows) << "the request was not denied";
  EXPECT_EQ(state->window_counter.load(), counter) << "a denied request takes no label";
  EXPECT_EQ(opener.url().value_or(""), server->url("/links"));
}

// ---- downloads the engine starts --------------------------------------------------------------

TEST_F(Hooks, AnAttachmentIsSavedUnderAFreeNameWithTheSuccessToast) {
  std::ofstream(DOWNLOADS / "report.pdf", std::ios::binary) << "old report";
  shell::Window window = open_shown("yarl");
  ASSERT_TRUE(window.navigate(server->url("/files/report.pdf")));
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, SUCCESS_TOAST); }))
      << toasts(window).dump();
  EXPECT_EQ(read_file(DOWNLOADS / "report-1.pdf"), "%PDF-1.4 new report");
  EXPECT_EQ(read_file(DOWNLOADS / "report.pdf"), "old report");
  EXPECT_EQ(window.url().value_or(""), server->url("/")) << "the page stays";
  EXPECT_EQ(eval(window, "document.body.lastElementChild.textContent"), SUCCESS_TOAST);
}

TEST_F(Hooks, ABlobLinkWithADownloadNameIsSavedByTheEngine) {
  shell::Window window = open_shown("yarl", config, "/blob");
  eval(window, "document.getElementById('save').click()");
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, SUCCESS_TOAST); }))
      << toasts(window).dump();
  EXPECT_EQ(read_file(DOWNLOADS / "notes.txt"), "blob body");
  EXPECT_EQ(window.url().value_or(""), server->url("/blob"));
}

// The page hears how its own blob: download ended, never how a frame of another origin inside it
// fared with one of the frame's own.
TEST_F(Hooks, OnlyThePageOfTheBlobsOriginHearsHowItsDownloadEnded) {
  shell::Window window = open_shown("yarl", config, "/framed");
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, SUCCESS_TOAST); }, 15s))
      << toasts(window).dump();
  EXPECT_EQ(read_file(DOWNLOADS / "framed.txt"), "framed body");

  const std::string own = eval(window, "document.getElementById('save').href");
  eval(window, "document.getElementById('save').click()");
  ASSERT_TRUE(harness->run_until([&] { return fs::exists(DOWNLOADS / "own.txt"); }, 15s));
  EXPECT_EQ(read_file(DOWNLOADS / "own.txt"), "own body");
  // The outcomes are told in the order the downloads end: the frame's would come first.
  EXPECT_TRUE(harness->run_until([&] { return !eval(window, "heard").empty(); }, 15s));
  EXPECT_EQ(eval(window, "heard"), json::array({json::array({own, true})}));
}

TEST_F(Hooks, AFolderFailureShowsOnlyTheCannotSaveToast) {
  shell::Window window = open_shown("yarl");
  const auto configured = state->app_config.download_dir;
  state->app_config.download_dir = "relative/dir";
  ASSERT_TRUE(window.navigate(server->url("/files/report.pdf")));
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, CANNOT_SAVE_TOAST); }))
      << toasts(window).dump();
  state->app_config.download_dir = configured;
  // A download after it: the refused one has ended long before this one does.
  ASSERT_TRUE(window.navigate(server->url("/files/report.pdf")));
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, SUCCESS_TOAST); }))
      << toasts(window).dump();
  EXPECT_EQ(toasts(window), json({CANNOT_SAVE_TOAST, SUCCESS_TOAST}));
  EXPECT_EQ(read_file(DOWNLOADS / "report.pdf"), "%PDF-1.4 new report");
}

// The engine removes what stands at its destination when it cannot create its file there: it
// must never be given a name that something in the folder holds.
TEST_F(Hooks, AnEngineDownloadNeverTakesWhatStandsAtItsName) {
  struct Case {
    const char* what;
    const char* address;
    const char* held;  // the name the user's file or link holds
    bool link;         // a link to a file that does not exist, else a file of the user's
    const char* saved_as;
    const char* body;
  };
  const Case cases[] = {
      {"a name whose counter can go no higher", "/files/last.pdf", "report-4294967295.pdf", false,
       "report-4294967295-1.pdf", "%PDF-1.4 last"},
      {"a dangling link", "/files/report.pdf", "report.pdf", true, "report-1.pdf",
       "%PDF-1.4 new report"},
      {"a dangling link whose counter can go no higher", "/files/last.pdf", "report-4294967295.pdf",
       true, "report-4294967295-1.pdf", "%PDF-1.4 last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(DOWNLOADS)) fs::remove_all(entry.path());
    const fs::path held = DOWNLOADS / c.held;
    if (c.link)
      fs::create_symlink(DOWNLOADS / "elsewhere.pdf", held);
    else
      std::ofstream(held, std::ios::binary) << "the user's file";
    shell::Window window = open_shown("yarl");
    ASSERT_TRUE(window.navigate(server->url(c.address)));
    EXPECT_TRUE(harness->run_until([&] { return has_toast(window, SUCCESS_TOAST); }))
        << toasts(window).dump();
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(held));
      EXPECT_EQ(fs::read_symlink(held), DOWNLOADS / "elsewhere.pdf");
    } else {
      EXPECT_EQ(read_file(held), "the user's file");
    }
    EXPECT_EQ(read_file(DOWNLOADS / c.saved_as), c.body);
    EXPECT_EQ(folder_names(), (std::set<std::string>{c.held, c.saved_as}));
    ASSERT_TRUE(window.destroy());
    harness->pump(100ms);
  }
}

// What a download holds in the folder before it is complete is what an end of the process then
// leaves: nothing under the name it is to get.
TEST_F(Hooks, AnEngineDownloadTakesItsNameOnlyWhenComplete) {
  shell::Window window = open_shown("yarl");
  ASSERT_TRUE(window.navigate(server->url("/files/slow.pdf")));
  ASSERT_TRUE(harness->run_until([&] { return engine_wrote("slow"); }));
  for (const auto& name : folder_names()) EXPECT_FALSE(name.starts_with("slow")) << name;
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, SUCCESS_TOAST); }))
      << toasts(window).dump();
  EXPECT_EQ(read_file(DOWNLOADS / "slow.pdf"), std::string(4096, 's'));
  EXPECT_EQ(folder_names(), std::set<std::string>{"slow.pdf"});

  // A body that the connection cut short is no download, and leaves nothing behind: one of a
  // length its answer announced, and a chunked one cut inside a chunk (which the engine reports
  // as failed).
  for (const char* cut : {"/files/cut.pdf", "/files/cut-chunk.pdf"}) {
    SCOPED_TRACE(cut);
    eval(window, "document.querySelectorAll('body > div').forEach((d) => d.remove())");
    ASSERT_TRUE(window.navigate(server->url(cut)));
    EXPECT_TRUE(harness->run_until([&] { return has_toast(window, FAILURE_TOAST); }))
        << toasts(window).dump();
    EXPECT_EQ(folder_names(), std::set<std::string>{"slow.pdf"});
  }
}

// A download folder on FAT, as on a USB stick or an SD card: no hard links and no renames that
// refuse to replace. The download still lands under the next free name, the user's file of that
// name (in other letter case too, as FAT names ignore case) stays as it was, and a download cut
// short leaves nothing there.
TEST_F(Hooks, AnEngineDownloadToAFatFolderTakesTheNextFreeName) {
  test::FatFolder fat;
  struct Restore {
    std::string configured = state->app_config.download_dir;
    ~Restore() { state->app_config.download_dir = configured; }
  } restore;
  state->app_config.download_dir = fat.path().string();
  std::ofstream(fat.path() / "REPORT.PDF", std::ios::binary) << "the user's file";
  shell::Window window = open_shown("yarl");

  ASSERT_TRUE(window.navigate(server->url("/files/report.pdf")));
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, SUCCESS_TOAST); }))
      << toasts(window).dump();
  EXPECT_EQ(read_file(fat.path() / "REPORT.PDF"), "the user's file");
  EXPECT_EQ(read_file(fat.path() / "report-1.pdf"), "%PDF-1.4 new report");

  ASSERT_TRUE(window.navigate(server->url("/files/cut.pdf")));
  EXPECT_TRUE(harness->run_until([&] { return has_toast(window, FAILURE_TOAST); }))
      << toasts(window).dump();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fat.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"REPORT.PDF", "report-1.pdf"}));
  ASSERT_TRUE(window.destroy());
  harness->pump(100ms);
}

TEST_F(Hooks, ADownloadOfAClosedWindowReportsInTheMainWindow) {
  shell::Window main = open("yarl");
  const std::string label = next_label();
  (void)state->window_counter.fetch_add(1);
  {
    shell::Window extra = open_shown(label);
    ASSERT_TRUE(extra.navigate(server->url("/files/slow.pdf")));
    // Closed once the engine writes the file, long before the body is complete.
    ASSERT_TRUE(harness->run_until([&] { return engine_wrote("slow"); }));
    ASSERT_TRUE(extra.destroy());
  }
  EXPECT_TRUE(harness->run_until([&] { return has_toast(main, SUCCESS_TOAST); }))
      << toasts(main).dump();
  EXPECT_EQ(read_file(DOWNLOADS / "slow.pdf"), std::string(4096, 's'));
}

// ---- document title ---------------------------------------------------------------------------

TEST_F(Hooks, AppBuiltWindowsOfAMultiWindowAppFollowTheDocumentTitle) {
  YarlConfig multi = config;
  multi.multi_window = true;
  multi.windows[0].title = "Configured";
  const std::string label = next_label();
  (void)state->window_counter.fetch_add(1);
  shell::Window window = open(label, multi);
  EXPECT_TRUE(harness->run_until([&] { return window.title().value_or("") == "Start"; }))
      << window.title().value_or("");

  eval(window, "document.title = 'Chapter 1'");
  EXPECT_TRUE(harness->run_until([&] { return window.title().value_or("") == "Chapter 1"; }));
  // Blank titles, Unicode spaces included, leave the window's title alone.
  for (const char* blank : {"   ", "\u00a0\u00a0", "\u3000\u2003", "\v\u0085"}) {
    eval(window, "document.title = " + json(blank).dump());
    harness->pump(300ms);
    EXPECT_EQ(window.title().value_or(""), "Chapter 1") << json(blank).dump();
  }
  // The engine folds ASCII spaces itself; other spaces around a word reach the window as given.
  eval(window, "document.title = '\\u00a0Chapter 2\\u00a0'");
  EXPECT_TRUE(harness->run_until(
      [&] { return window.title().value_or("") == "\u00a0Chapter 2\u00a0"; }, 30s))
      << window.title().value_or("");

  // A window that this window's page asks for keeps the host as its title.
  const std::string popup_label = next_label();
  eval(window, "window.open('" + server->url("/popup") + "', '_blank') !== null");
  auto popup = wait_for_window(popup_label);
  ASSERT_TRUE(popup);
  EXPECT_TRUE(harness->run_until([&] { return harness->finished_loads(popup_label) > 0; }));
  EXPECT_EQ(eval(*popup, "document.title"), "Popup");
  harness->pump(300ms);
  EXPECT_EQ(popup->title().value_or(""), "127.0.0.1");
}

TEST_F(Hooks, WithoutMultiWindowTheConfiguredTitleStays) {
  YarlConfig single = config;
  single.windows[0].title = "Configured";
  shell::Window window = open("yarl", single);
  eval(window, "document.title = 'Chapter 1'");
  harness->pump(500ms);
  EXPECT_EQ(window.title().value_or(""), "Configured");
}

}  // namespace
