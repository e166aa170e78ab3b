// Real clicks and keys (trusted events from the X server) in app windows: links reach the
// system's default handler, the app or a download; the context menu on media and links; the
// navigation and zoom shortcuts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "inject/page_test_env.hpp"

namespace {

using inject_test::json;
using inject_test::PageEnvironment;
using namespace std::chrono_literals;

constexpr const char* kBook = "EPUB-CONTENT-OF-THE-BOOK";

class PageInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<PageEnvironment>(
        PageEnvironment::Options{.system_launcher = true, .real_downloads = true});
    test::HttpResponse book = test::HttpResponse::text(200, kBook, "application/epub+zip");
    env_->server().route("/files/book.epub", book);
    // The same fixtures from another port: another origin.
    other_port_ = std::make_unique<test::HttpServer>();
    other_port_->serve_directory("/inject/", std::filesystem::path(YARL_TEST_FIXTURES) / "inject");
    // A script that comes only when the test lets it, so that a page stays loading meanwhile.
    env_->server().route("/held.js", [](const test::HttpRequest&) {
      std::unique_lock lock(held_mutex_);
      held_released_.wait_for(lock, 20s, [] { return held_open_; });
      return test::HttpResponse::text(200, "window.__held = true;", "text/javascript");
    });
  }
  static void release_held_script() {
    {
      std::lock_guard lock(held_mutex_);
      held_open_ = true;
    }
    held_released_.notify_all();
  }
  static void TearDownTestSuite() {
    env_.reset();
    other_port_.reset();
  }

  void SetUp() override {
    env_->clear_launched();
    env_->take_calls();
    env_->server().clear_requests();
    other_port_->clear_requests();
  }
  void TearDown() override { env_->close_all(); }

  // A visible window with a title of its own, activated, and where its page lies on the screen.
  static std::pair<shell::Window, PageEnvironment::Screen> open_visible(
      app::config::WindowConfig config, const std::string& label) {
    config.title = "Inject test " + label;
    shell::Window window = env_->open(config, label, std::nullopt, true);
    auto screen = env_->screen(window, *config.title);
    if (!screen) return {window, {}};
    return {window, *screen};
  }

  static json menu_texts(const shell::Window& window) {
    return env_->eval(window, R"((() => {
      const menu = document.getElementById('yarl-context-menu');
      if (!menu || menu.style.display === 'none') return null;
      return [...menu.children].map((item) => item.textContent); })())");
  }

  static bool menu_shown(const shell::Window& window) {
    return env_->wait_for_page(window, R"((() => {
      const menu = document.getElementById('yarl-context-menu');
      return menu && menu.style.display !== 'none'; })())",
                               5s);
  }

  // Clicks the menu item with this text, for real.
  static bool click_item(const shell::Window& window, const PageEnvironment::Screen& screen,
                         const std::string& text) {
    int index = env_->eval(window,
                           "[...document.getElementById('yarl-context-menu').children]"
                           ".findIndex((item) => item.textContent === " +
                               json(text).dump() + ") + 1")
                    .get<int>();
    if (index == 0) return false;
    return env_->click(window, screen,
                       "#yarl-context-menu > div:nth-child(" + std::to_string(index) + ")");
  }

  // Saves the whole screen as a PNG in $YARL_TEST_SCREENSHOTS, when that is set.
  static void screenshot(const std::string& name) {
    const char* dir = std::getenv("YARL_TEST_SCREENSHOTS");
    if (!dir) return;
    env_->run("import -window root '" + std::string(dir) + "/" + name + ".png'", 20s);
  }

  static std::string clipboard_text() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    g_autofree char* text = gtk_clipboard_wait_for_text(clipboard);
    return text ? text : "";
  }

  static void prefer_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
  }

  static std::vector<double> zoom_calls() {
    std::vector<double> out;
    for (const auto& call : env_->calls_of("set_zoom")) out.push_back(call.args["percent"]);
    return out;
  }

  // The page with a frame from the other port that tries to open windows, and the addresses
  // that frame uses: another site, and the frame's own origin.
  static std::string popup_page(const std::string& query = "") {
    return "cross-port-frame.html?port=" + std::to_string(other_port_->port()) + query;
  }
  static std::string away(const std::string& query) {
    return "http://localhost:" + std::to_string(other_port_->port()) + "/inject/second.html?" +
           query;
  }
  static std::string own(const std::string& query) {
    return other_port_->url("/inject/second.html?" + query);
  }

  static inline std::unique_ptr<PageEnvironment> env_;
  static inline std::unique_ptr<test::HttpServer> other_port_;
  static inline std::mutex held_mutex_;
  static inline std::condition_variable held_released_;
  static inline bool held_open_ = false;
};

TEST_F(PageInputTest, ExternalLinkGoesToTheSystemHandlerAndThePageStays) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-external");
  ASSERT_FALSE(screen.xid.empty());
  env_->eval(window, "window.__stayed = true");
  ASSERT_TRUE(env_->click(window, screen, "#external"));
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }, 10s));
  env_->harness().pump(300ms);
  EXPECT_EQ(env_->launched(),
            std::vector<std::string>{"https://quillmere-external.invalid/welcome"});
  EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
  EXPECT_EQ(env_->eval(window, "window.__stayed"), true);
  EXPECT_EQ(env_->app().windows().size(), 1u);
}

// A cross-origin frame may pass on a link the user clicked in it, and only that: the top page
// opens it while the click's activation lasts, and not when the frame asks on its own later.
TEST_F(PageInputTest, AFrameLinkOpensOnlyWithTheUsersClick) {
  struct Case {
    const char* query;
    const char* asked;  // the server request that tells the frame has asked, if it waits
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"", nullptr, {"https://quillmere-external.invalid/from-frame"}},
      {"?late", "/inject/second.html", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    env_->clear_launched();
    env_->server().clear_requests();
    auto [window, screen] =
        open_visible(env_->window_config(std::string("cross-frame.html") + c.query),
                     std::string("yarl-frame") + (c.asked ? "-late" : "-click"));
    ASSERT_FALSE(screen.xid.empty());
    ASSERT_TRUE(env_->wait_for_page(window, "window.__frameReady"));
    ASSERT_TRUE(env_->click(window, screen, "#child"));
    if (c.asked) {
      // Nothing evaluates in the page meanwhile: that would count as the user's doing.
      ASSERT_TRUE(env_->wait_for(
          [&] {
            for (const auto& request : env_->server().requests_for(c.asked))
              if (request.target.ends_with("?late-asked")) return true;
            return false;
          },
          10s))
          << "the frame never asked";
      env_->harness().pump(700ms);
    } else {
      EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }, 10s));
      env_->harness().pump(300ms);
    }
    EXPECT_EQ(env_->launched(), c.opened);
    EXPECT_EQ(env_->url_of(window), env_->page(std::string("cross-frame.html") + c.query));
    env_->close_all();
  }
}

// One click lets a frame open one link, however many messages it posts; the next click opens
// the next one.
TEST_F(PageInputTest, OneClickInAFrameOpensOneLink) {
  auto [window, screen] = open_visible(env_->window_config("cross-frame.html?many"), "yarl-many");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->wait_for_page(window, "window.__frameReady"));
  env_->clear_launched();
  ASSERT_TRUE(env_->click(window, screen, "#child"));
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }, 10s));
  env_->harness().pump(500ms);
  EXPECT_EQ(env_->launched(),
            std::vector<std::string>{"https://quillmere-external.invalid/many-1-0"});
  // Nothing evaluates in the page meanwhile: that would count as the user's doing.
  env_->harness().pump(5500ms);
  ASSERT_TRUE(env_->click(window, screen, "#child"));
  EXPECT_TRUE(env_->wait_for([&] { return env_->launched().size() > 1; }, 10s));
  env_->harness().pump(500ms);
  EXPECT_EQ(env_->launched(),
            (std::vector<std::string>{"https://quillmere-external.invalid/many-1-0",
                                      "https://quillmere-external.invalid/many-2-0"}));
  env_->close_all();
}

// Each click or key press of the user in a frame lets one link of it through, however soon
// after the one before: two links clicked two seconds apart both open, and so do two opened from
// the keyboard; a frame that posts a link every 50 ms after one click still opens one. A press
// that the top page received itself is no input in its frames, though it gives the page an
// activation and the focus is, or goes, in a frame: such a frame gets nothing from Tab or
// Shift+Tab out of a field of the top page into it, nor from a click on the top page's
// scrollbar or content (any button) while it holds the focus, nor from presses in the document
// before, however often it posts (every 5 ms with "fast"), and its next click is not refused for
// them. Nor is a press in another frame an input in this one: one in a frame of another site
// nested in it, one in another sandboxed frame. With "refused" the frame sends an address the
// shell refuses before each link; with "own" it posts a link from its own listener of each
// press, the soonest a page can; with "still" it leaves the focus alone, so that the Tab from a
// field of the top page is the top page's.
// A press lasts 5 s: links that a frame starts posting 3 s after its click open one, those it
// starts posting 7 s after open none, even while a click on the top page's scrollbar, or a Tab
// into the frame, gives the top page an activation afresh with the focus in the frame. And a
// press is the document's that received it: a frame whose own link took its first click, and
// whose second click loads another document into it ("hop"), sandboxed or not, gets nothing for
// that click in the next document, however often that posts; the next document's own click
// opens its link.
TEST_F(PageInputTest, EachInputInAFrameOpensOneLink) {
  struct Step {
    // "click <place>", "middle <place>", "back <place>" (button 2 or 8 there), "pause" (the
    // activation runs out), "reload" (a new document of the same page, once its frame is there),
    // "wait <word>" (until the frame has asked the server for "second.html?<word>") or keys for
    // xdotool
    const char* input;
    std::size_t opened;                     // links opened so far
    const char* then = nullptr;             // true in the page afterwards, when given
    std::chrono::milliseconds settle = 2s;  // how long a wrong link has to show up
  };
  struct Case {
    const char* name;
    const char* page;  // "{port}" stands for the other port
    std::vector<Step> steps;
  };
  // `count` rounds of the steps of one round, none but the last waiting to settle (a wrong link
  // that comes late is counted at a later step), then the steps that end the case.
  const auto rounds = [](std::size_t count,
                         const std::function<std::vector<Step>(std::size_t)>& round,
                         std::vector<Step> end = {}) {
    std::vector<Step> steps;
    for (std::size_t index = 0; index < count; ++index)
      for (Step step : round(index)) {
        step.settle = 0ms;
        steps.push_back(step);
      }
    steps.back().settle = Step{}.settle;
    steps.insert(steps.end(), end.begin(), end.end());
    return steps;
  };
  const char* in_frame = "document.activeElement.id === 'child'";
  const std::vector<Case> cases = {
      {"two clicks", "cross-frame.html", {{"click frame", 1}, {"click frame", 2}}},
      {"Tab, then Enter twice", "cross-frame.html", {{"Tab", 0}, {"Return", 1}, {"Return", 2}}},
      {"one click, a link every 50 ms", "cross-frame.html?spam", {{"click frame", 1}}},
      {"Tab from a field into the frame",
       "frame-field.html?spam",
       {{"click before", 0}, {"Tab", 0, in_frame}, {"click frame", 1}}},
      {"Shift+Tab from a field into the frame",
       "frame-field.html?spam",
       {{"click after", 0}, {"shift+Tab", 0, in_frame}, {"click frame", 1}}},
      {"Tab into a frame that sends a refused address first",
       "frame-field.html?spam&refused",
       {{"click before", 0}, {"Tab", 0, in_frame}, {"click frame", 1}}},
      {"Tab from a field into the frame after presses in the page before",
       "frame-field.html?spam",
       {{"click before", 0},
        {"click after", 0},
        {"reload", 0},
        {"click before", 0},
        {"Tab", 0, in_frame},
        {"click frame", 1}}},
      {"the top page's scrollbar with the focus in the frame",
       "frame-field.html?spam",
       {{"click frame", 1},
        {"pause", 1},
        {"click scrollbar", 1, "scrollY > 0 && document.activeElement.id === 'child'"},
        {"click frame", 2}}},
      {"the top page itself with the focus in the frame",
       "frame-field.html?spam",
       {{"click frame", 1}, {"pause", 1}, {"click page", 1}, {"click frame", 2}}},
      {"ten rounds of presses on the top page, a link every 5 ms",
       "frame-field.html?spam&fast&still",
       rounds(10,
              [&](std::size_t round) -> std::vector<Step> {
                // The Tab leaves a field of the top page and takes the focus into the frame.
                const bool check = round == 0;
                return {
                    {"click before", 0, check ? "document.activeElement.id === 'before'" : nullptr},
                    {"Tab", 0, check ? in_frame : nullptr},
                    {"click scrollbar", 0},
                    {"middle page", 0},
                    {"back page", 0}};
              },
              {{"click frame", 1}})},
      {"a click in the frame, then one on the top page, five times", "frame-field.html?spam&fast",
       rounds(5,
              [](std::size_t done) -> std::vector<Step> {
                return {{"click frame", done + 1}, {"click page", done + 1}};
              })},
      {"presses on the top page, then a click in the frame, five times",
       "frame-field.html?spam&fast",
       rounds(5,
              [](std::size_t done) -> std::vector<Step> {
                return {{"click before", done}, {"middle page", done}, {"click frame", done + 1}};
              })},
      {"a link from the frame's own listener of each click and key", "cross-frame.html?own",
       rounds(5,
              [](std::size_t done) -> std::vector<Step> {
                return {{"click frame", 2 * done + 1}, {"a", 2 * done + 2}};
              })},
      {"a click in a frame of another site nested in the frame",
       "frame-field.html?spam&fast&nest={port}",
       {{"click nested", 0, in_frame}, {"click frame", 1}}},
      {"Tab from a sandboxed frame into another",
       "sandboxed-frames.html?spam&fast",
       {{"click quiet", 0}, {"Tab", 0, in_frame}, {"click frame", 1}}},
      {"links from 3 s after the click",
       "cross-frame.html?spam&still&after=3000",
       {{"click frame", 0, nullptr, 0ms}, {"wait posting", 1}}},
      {"links from 7 s after the click, the top page activated again",
       "frame-field.html?spam&still&after=7000",
       {{"click frame", 0, nullptr, 0ms},
        {"wait posting", 0},
        {"click scrollbar", 0, "scrollY > 0 && document.activeElement.id === 'child'"},
        {"click before", 0},
        {"Tab", 0, in_frame},
        {"click frame", 1}}},
      {"a click that loads another document into a sandboxed frame",
       "sandboxed-frames.html?hop&fast",
       {{"click frame", 1},
        {"click frame", 1, nullptr, 0ms},
        {"wait hopped", 1},
        {"click frame", 2}}},
      {"a click that loads another document of its site into a frame",
       "cross-frame.html?hop&fast",
       {{"click frame", 1},
        {"click frame", 1, nullptr, 0ms},
        {"wait hopped", 1},
        {"click frame", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->clear_launched();
    env_->server().clear_requests();
    std::string page = c.page;
    if (auto at = page.find("{port}"); at != std::string::npos)
      page.replace(at, 6, std::to_string(other_port_->port()));
    const std::string opens =
        page.find("spam") != std::string::npos || page.find("hop") != std::string::npos
            ? "https://quillmere-external.invalid/spam"
        : page.find("own") != std::string::npos ? "https://quillmere-external.invalid/own"
                                                : "https://quillmere-external.invalid/from-frame";
    auto [window, screen] = open_visible(
        env_->window_config(page), std::string("yarl-inputs-") + std::to_string(&c - cases.data()));
    ASSERT_FALSE(screen.xid.empty());
    ASSERT_TRUE(env_->wait_for_page(window, "window.__frameReady"));
    // On the page with fields every place is fixed: the page can scroll under them. A frame
    // nested in the frame takes the frame's right 150 pixels.
    const json places = env_->eval(window, R"((() => {
      const centre = (id) => {
        const element = document.getElementById(id);
        if (!element) return null;
        const r = element.getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      };
      const frame = document.getElementById('child').getBoundingClientRect();
      return {before: centre('before'), after: centre('after'), frame: centre('child'),
              quiet: centre('quiet'),
              nested: [Math.round(frame.right - 75), Math.round(frame.top + frame.height / 2)],
              scrollbar: [innerWidth - 10, innerHeight - 100], page: [150, 500]}; })())");
    // Nothing evaluates in the page from here on but the checks: that would count as the
    // user's doing.
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.input);
      const std::string input = step.input;
      const auto space = input.find(' ');
      const std::string button = input.substr(0, space);
      if (input == "pause") {
        env_->harness().pump(5500ms);
      } else if (input == "reload") {
        env_->eval(window, "window.__frameReady = false, location.reload(), true");
        ASSERT_TRUE(env_->wait_for_page(window, "window.__frameReady"));
      } else if (button == "wait") {
        const std::string word = input.substr(space + 1);
        ASSERT_TRUE(env_->wait_for(
            [&] {
              for (const auto& request : env_->server().requests_for("/inject/second.html"))
                if (request.query == word) return true;
              return false;
            },
            15s))
            << "the frame never asked for " << word;
      } else if (button == "click" || button == "middle" || button == "back") {
        const json& at = places[input.substr(space + 1)];
        ASSERT_TRUE(at.is_array()) << "no such place on " << page;
        env_->click_at(screen, at[0].get<int>(), at[1].get<int>(),
                       button == "click"    ? 1
                       : button == "middle" ? 2
                                            : 8);
      } else {
        env_->key(screen, input);
      }
      if (env_->launched().size() < step.opened)
        env_->wait_for([&] { return env_->launched().size() >= step.opened; }, 10s);
      env_->harness().pump(step.settle);
      EXPECT_EQ(env_->launched(), std::vector<std::string>(step.opened, opens));
      if (step.then) {
        EXPECT_EQ(env_->eval(window, step.then), true);
      }
    }
    EXPECT_EQ(env_->url_of(window), env_->page(page));
    env_->close_all();
  }
}

// A frame that asks all the time, and tries to take the focus, gets nothing from the user's
// click in the top page: the activation is there, but the user is not in the frame.
TEST_F(PageInputTest, AClickInTheTopPageOpensNoFrameLink) {
  auto [window, screen] = open_visible(env_->window_config("cross-frame.html?spam"), "yarl-spam");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->wait_for_page(window, "window.__frameReady"));
  // What evaluating in the page allowed has run out before the click.
  env_->harness().pump(1500ms);
  env_->clear_launched();
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->harness().pump(1500ms);
  EXPECT_EQ(env_->launched(), std::vector<std::string>{});
  env_->close_all();
}

// A frame of another origin that tries, on its own, to open windows (window.open with and
// without a name, forms and links with a new target) or to take the top page to another site
// (a form and a link aimed at "_top") gets no window and leaves the page where it is.
TEST_F(PageInputTest, AFrameOpensNoWindowWithoutTheUser) {
  shell::Window window = env_->open(env_->window_config(popup_page()), "yarl-popups");
  // Nothing evaluates in the page meanwhile: that would count as the user's doing.
  auto asked = [&](const std::string& query) {
    for (const auto& request : other_port_->requests_for("/inject/second.html"))
      if (request.query == query) return true;
    return false;
  };
  ASSERT_TRUE(env_->wait_for([&] { return asked("attempts-done"); }, 15s)) << "the frame stopped";
  env_->harness().pump(1500ms);
  for (const char* attempt : {"open-named", "open-unnamed", "form-blank", "form-named",
                              "link-blank", "form-top", "link-top"})
    EXPECT_TRUE(asked(std::string("attempt=") + attempt)) << attempt << " was not tried";
  std::vector<std::string> windows;
  for (const auto& each : env_->app().windows()) windows.push_back(env_->url_of(each));
  EXPECT_EQ(windows, std::vector<std::string>{env_->page(popup_page())});
  // Nothing loaded any of the addresses the frame asked for.
  std::vector<std::string> loaded;
  for (const auto& request : other_port_->requests_for("/inject/second.html"))
    if (!request.query.starts_with("attempt")) loaded.push_back(request.target);
  EXPECT_EQ(loaded, std::vector<std::string>{});
  EXPECT_EQ(env_->launched(), std::vector<std::string>{});
}

// The same attempts on the user's click in the frame each open one app window.
TEST_F(PageInputTest, AClickInAFrameOpensOneWindow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open-named", away("open-named")},   {"open-unnamed", own("open-unnamed")},
      {"form-blank", away("form-blank=1")}, {"form-named", away("form-named=1")},
      {"link-blank", own("link-blank")},
  };
  for (const auto& [attempt, opens] : cases) {
    SCOPED_TRACE(attempt);
    const std::string page = popup_page("&click=" + attempt);
    auto [window, screen] = open_visible(env_->window_config(page), "yarl-popup-" + attempt);
    ASSERT_FALSE(screen.xid.empty());
    ASSERT_TRUE(env_->wait_for_page(window, "window.__frameReady"));
    ASSERT_TRUE(env_->click(window, screen, "#child"));
    EXPECT_TRUE(env_->wait_for([&] { return env_->app().windows().size() == 2; }, 10s));
    env_->harness().pump(500ms);
    ASSERT_EQ(env_->app().windows().size(), 2u);
    shell::Window popup = env_->app().windows().back();
    EXPECT_TRUE(env_->wait_for([&] { return env_->url_of(popup) == opens; }, 10s))
        << env_->url_of(popup);
    EXPECT_EQ(env_->url_of(window), env_->page(page));
    env_->close_all();
  }
}

// A link clicked in a frame while the top page is still loading waits for the page to be ready,
// and is opened then.
TEST_F(PageInputTest, AFrameLinkClickedBeforeThePageIsReadyOpensOnceItIs) {
  auto config = env_->window_config("early-click.html");
  config.title = "Inject test early click";
  shell::Window window =
      env_->open(config, "yarl-early-click", std::nullopt, /*visible=*/true, /*wait=*/false);
  ASSERT_TRUE(env_->wait_for_page(window, "window.__frameReady"));
  auto screen = env_->screen(window, *config.title);
  ASSERT_TRUE(screen);
  ASSERT_EQ(env_->eval(window, "document.readyState"), "loading");
  ASSERT_TRUE(env_->click(window, *screen, "#child"));
  env_->harness().pump(500ms);
  EXPECT_TRUE(env_->launched().empty()) << "opened before the page was ready";
  EXPECT_EQ(env_->eval(window, "document.readyState"), "loading");

  release_held_script();
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }, 10s));
  env_->harness().pump(300ms);
  EXPECT_EQ(env_->launched(),
            std::vector<std::string>{"https://quillmere-external.invalid/from-frame"});
}

// The page's own functions of the same names as the app's page globals change nothing that the
// app's scripts do: a link of the site is no download and stays in the app, the zoom key reaches
// the native zoom, and a window without a header over the page gets no drag strip.
TEST_F(PageInputTest, ThePagesOwnGlobalsDoNotChangeTheAppsScripts) {
  auto [window, screen] = open_visible(env_->window_config("globals.html"), "yarl-globals");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_EQ(env_->eval(window, "getExtension('https://x.example/a.html')"), "epub");
  // The window has no header over the page: no drag strip and none of its styles.
  EXPECT_EQ(env_->eval(window,
                       "[document.getElementById('yarl-top-dom'),"
                       " document.getElementById('yarl-top-padding-style')]"),
            json({nullptr, nullptr}));
  env_->eval(window, "localStorage.removeItem('htmlZoom'), true");
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+equal");
  EXPECT_TRUE(env_->wait_for([&] { return !zoom_calls().empty(); }, 5s));
  EXPECT_EQ(zoom_calls(), std::vector<double>{110});
  EXPECT_EQ(env_->eval(window, "[localStorage.getItem('htmlZoom'), window.__pageSetZoom]"),
            json({"110%", nullptr}));
  env_->key(screen, "ctrl+0");
  EXPECT_TRUE(env_->wait_for([&] { return zoom_calls().size() == 2; }, 5s));

  env_->mark_document(window);
  ASSERT_TRUE(env_->click(window, screen, "#internal"));
  EXPECT_TRUE(env_->wait_loaded(window, env_->page("second.html?from-globals")));
  EXPECT_TRUE(env_->calls_of("download_file").empty());
  EXPECT_TRUE(env_->launched().empty());
}

TEST_F(PageInputTest, InternalLinkNavigatesInPlace) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-internal");
  ASSERT_FALSE(screen.xid.empty());
  env_->mark_document(window);
  ASSERT_TRUE(env_->click(window, screen, "#internal"));
  EXPECT_TRUE(env_->wait_loaded(window, env_->page("second.html")));
  EXPECT_EQ(env_->app().windows().size(), 1u);
  EXPECT_TRUE(env_->launched().empty());
}

TEST_F(PageInputTest, BlankInternalLinkOpensAnAppWindow) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-blank");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(window, screen, "#internal-blank"));
  EXPECT_TRUE(env_->wait_for([&] { return env_->app().windows().size() == 2; }, 10s));
  shell::Window popup = env_->app().windows().back();
  EXPECT_TRUE(popup.label().starts_with("yarl-"));
  EXPECT_NE(popup.label(), "yarl-blank");
  EXPECT_TRUE(
      env_->wait_for([&] { return env_->url_of(popup) == env_->page("second.html?blank"); }, 10s));
  EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
  EXPECT_TRUE(env_->launched().empty());
}

// On this desktop a sign-in popup opens in the page itself: it stays in the app, and the
// sign-in redirect chain ends back in this web view.
TEST_F(PageInputTest, SignInPopupAndLinkStayInTheApp) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-signin");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(window, screen, "#signin-popup"));
  EXPECT_TRUE(env_->wait_loaded(window, env_->server().url("/oauth/authorize?popup=1")));

  ASSERT_TRUE(env_->navigate(window, env_->page("links.html")));
  ASSERT_TRUE(env_->click(window, screen, "#signin"));  // target "_blank"
  EXPECT_TRUE(
      env_->wait_loaded(window, env_->server().url("/oauth/authorize?client_id=quillmere")));
  env_->harness().pump(300ms);
  EXPECT_EQ(env_->app().windows().size(), 1u);
  EXPECT_TRUE(env_->launched().empty());
}

TEST_F(PageInputTest, DownloadLinkReachesDownloadFileWithThePageCookies) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-download");
  ASSERT_FALSE(screen.xid.empty());
  env_->eval(window, "document.cookie = 'session=reader-42; path=/', window.__stayed = true");
  ASSERT_TRUE(env_->click(window, screen, "#download"));

  const auto saved = env_->sandbox().downloads() / "book.epub";
  EXPECT_TRUE(env_->wait_for([&] { return std::filesystem::exists(saved); }, 15s));
  env_->harness().pump(300ms);
  auto calls = env_->calls_of("download_file");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["params"]["url"], env_->server().url("/files/book.epub"));
  EXPECT_EQ(calls[0].args["params"]["filename"], "book.epub");
  std::ifstream in(saved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kBook);

  // One request, the app's own, carrying the page's cookie; the engine did not download too.
  auto requests = env_->server().requests_for("/files/book.epub");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Cookie").value_or(""), "session=reader-42");
  EXPECT_EQ(requests[0].header("Referer").value_or(""), env_->page("links.html"));
  EXPECT_EQ(env_->eval(window, "window.__stayed"), true);
}

TEST_F(PageInputTest, ContextMenuOnAnImageInTheLightScheme) {
  prefer_dark(false);
  auto [window, screen] = open_visible(env_->window_config(), "yarl-menu-light");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_EQ(env_->eval(window, "matchMedia('(prefers-color-scheme: dark)').matches"), false);
  const std::string image = env_->page("cover.svg");

  ASSERT_TRUE(env_->click(window, screen, "#cover", 3));
  ASSERT_TRUE(menu_shown(window));
  EXPECT_EQ(menu_texts(window), json({"Download Image", "Copy Address", "Open in Browser"}));
  json look = env_->eval(window, R"((() => {
    const menu = document.getElementById('yarl-context-menu');
    const style = getComputedStyle(menu);
    return [style.backgroundColor, style.color, style.position, style.zIndex]; })())");
  EXPECT_EQ(look, json({"rgb(255, 255, 255)", "rgb(51, 51, 51)", "fixed", "999999"}));
  // The pointer over an item lights it up.
  json item = env_->eval(window, R"((() => {
    const r = document.querySelector('#yarl-context-menu > div:nth-child(2)').getBoundingClientRect();
    return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)]; })())");
  env_->run("xdotool mousemove --window " + screen.xid + " " +
            std::to_string(item[0].get<int>() + screen.offset_x) + " " +
            std::to_string(item[1].get<int>() + screen.offset_y));
  EXPECT_TRUE(env_->wait_for_page(window,
                                  "document.querySelector('#yarl-context-menu > div:nth-child(2)')"
                                  ".style.backgroundColor === 'rgb(208, 208, 208)'"));
  env_->harness().pump(200ms);
  screenshot("context-menu-light");

  // Copy Address puts the image's address on the clipboard and hides the menu.
  ASSERT_TRUE(click_item(window, screen, "Copy Address"));
  EXPECT_TRUE(env_->wait_for([&] { return clipboard_text() == image; }, 5s)) << clipboard_text();
  EXPECT_EQ(menu_texts(window), nullptr);

  // Open in Browser hands it to the system's default handler.
  ASSERT_TRUE(env_->click(window, screen, "#cover", 3));
  ASSERT_TRUE(menu_shown(window));
  ASSERT_TRUE(click_item(window, screen, "Open in Browser"));
  EXPECT_TRUE(env_->wait_for([&] { return !env_->launched().empty(); }, 10s));
  EXPECT_EQ(env_->launched(), std::vector<std::string>{image});

  // Download Image saves it through the download command.
  ASSERT_TRUE(env_->click(window, screen, "#cover", 3));
  ASSERT_TRUE(menu_shown(window));
  ASSERT_TRUE(click_item(window, screen, "Download Image"));
  const auto saved = env_->sandbox().downloads() / "cover.svg";
  EXPECT_TRUE(env_->wait_for([&] { return std::filesystem::exists(saved); }, 15s));
  auto calls = env_->calls_of("download_file");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["params"]["url"], image);
  EXPECT_EQ(calls[0].args["params"]["filename"], "cover.svg");
  EXPECT_EQ(env_->url_of(window), env_->page("links.html"));
}

TEST_F(PageInputTest, ContextMenuOnLinksAndOtherTargets) {
  prefer_dark(false);
  auto [window, screen] = open_visible(env_->window_config(), "yarl-menu-targets");
  ASSERT_FALSE(screen.xid.empty());
  struct Case {
    std::string selector;
    json texts;
  };
  const std::vector<Case> cases = {
      {"#linked-image", {"Download Image", "Copy Address", "Open in Browser"}},  // media first
      {"#data-image", {"Download Image", "Copy Address", "Open in Browser"}},
      {"#inside-background", {"Download Image", "Copy Address", "Open in Browser"}},
      {"#download", {"Download File", "Copy Address", "Open in Browser"}},
      {"#internal", {"Copy Address", "Open in Browser"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    ASSERT_TRUE(env_->click(window, screen, c.selector, 3));
    ASSERT_TRUE(menu_shown(window));
    EXPECT_EQ(menu_texts(window), c.texts);
    env_->key(screen, "Escape");
    EXPECT_TRUE(env_->wait_for_page(
        window, "document.getElementById('yarl-context-menu').style.display === 'none'"));
  }

  // Downloading a data image: the engine's own download, with a made-up image name.
  ASSERT_TRUE(env_->click(window, screen, "#data-image", 3));
  ASSERT_TRUE(menu_shown(window));
  ASSERT_TRUE(click_item(window, screen, "Download Image"));
  EXPECT_TRUE(env_->wait_for(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator(env_->sandbox().downloads()))
          if (entry.path().filename().string().starts_with("image-") &&
              entry.path().extension() == ".svg")
            return true;
        return false;
      },
      15s));
  EXPECT_TRUE(env_->calls_of("download_file").empty());

  // Plain text keeps the engine's own menu.
  ASSERT_TRUE(env_->click(window, screen, "#plain-text", 3));
  env_->harness().pump(500ms);
  EXPECT_EQ(menu_texts(window), nullptr);
  env_->key(screen, "Escape");
}

TEST_F(PageInputTest, ContextMenuInTheDarkSchemeAndNearTheCorner) {
  auto config = env_->window_config();
  config.dark_mode = true;
  auto [window, screen] = open_visible(config, "yarl-menu-dark");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_EQ(env_->eval(window, "matchMedia('(prefers-color-scheme: dark)').matches"), true);
  ASSERT_TRUE(env_->click(window, screen, "#cover", 3));
  ASSERT_TRUE(menu_shown(window));
  json look = env_->eval(window, R"((() => {
    const style = getComputedStyle(document.getElementById('yarl-context-menu'));
    return [style.backgroundColor, style.color]; })())");
  EXPECT_EQ(look, json({"rgb(45, 45, 45)", "rgb(255, 255, 255)"}));
  env_->harness().pump(200ms);
  screenshot("context-menu-dark");

  // Near the bottom-right corner it opens up and to the left of the pointer.
  json placed = env_->eval(window, R"((() => {
    const x = innerWidth - 4, y = innerHeight - 4;
    document.getElementById('cover').dispatchEvent(
        new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: x, clientY: y}));
    const r = document.getElementById('yarl-context-menu').getBoundingClientRect();
    return [r.right <= x + 0.5, r.bottom <= y + 0.5, Math.round(x - r.width - r.left),
            Math.round(y - r.height - r.top)]; })())");
  EXPECT_EQ(placed, json({true, true, 0, 0}));
  prefer_dark(false);
}

TEST_F(PageInputTest, ContextMenuTextsFollowThePageLanguage) {
  auto [window, screen] = open_visible(env_->window_config("links.html?lang=zh-TW"), "yarl-zh");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(window, screen, "#cover", 3));
  ASSERT_TRUE(menu_shown(window));
  EXPECT_EQ(menu_texts(window), json({"下载图片", "复制地址", "浏览器打开"}));
  env_->key(screen, "Escape");
  for (const char* language : {"en-HK", "en-US"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(env_->navigate(window, env_->page(std::string("links.html?lang=") + language)));
    ASSERT_TRUE(env_->click(window, screen, "#download", 3));
    ASSERT_TRUE(menu_shown(window));
    EXPECT_EQ(menu_texts(window)[0],
              std::string(language) == "en-HK" ? "下载文件" : "Download File");
    env_->key(screen, "Escape");
  }
}

TEST_F(PageInputTest, ZoomShortcutsChangeAndKeepTheZoomPerSite) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-zoom");
  ASSERT_FALSE(screen.xid.empty());
  env_->eval(window, "localStorage.removeItem('htmlZoom'), true");
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->take_calls();
  auto stored = [&] { return env_->eval(window, "localStorage.getItem('htmlZoom')"); };
  auto zoom_is = [&](double factor) {
    return env_->wait_for([&] { return std::abs(window.zoom().value_or(0) - factor) < 1e-6; }, 5s);
  };

  struct Step {
    std::string keys;
    double percent;
  };
  for (const Step& step : {Step{"ctrl+equal", 110}, Step{"ctrl+equal", 120},
                           Step{"ctrl+minus", 110}, Step{"ctrl+plus", 120}}) {
    SCOPED_TRACE(step.keys);
    const std::size_t before = zoom_calls().size();
    env_->key(screen, step.keys);
    ASSERT_TRUE(env_->wait_for([&] { return zoom_calls().size() == before + 1; }, 5s));
    EXPECT_EQ(zoom_calls().back(), step.percent);
    EXPECT_EQ(stored(), std::to_string(static_cast<int>(step.percent)) + "%");
    EXPECT_TRUE(zoom_is(step.percent / 100));
  }

  // A reload applies the stored level again.
  env_->take_calls();
  ASSERT_TRUE(env_->navigate(window, env_->page("links.html")));
  EXPECT_TRUE(env_->wait_for([&] { return !zoom_calls().empty(); }, 5s));
  EXPECT_EQ(zoom_calls(), std::vector<double>{120});
  EXPECT_TRUE(zoom_is(1.2));

  // Another site has its own level: none stored and a configured 100 make no call at all.
  env_->take_calls();
  ASSERT_TRUE(env_->navigate(window, env_->other_origin() + "/inject/links.html"));
  env_->harness().pump(300ms);
  EXPECT_TRUE(zoom_calls().empty());
  EXPECT_EQ(stored(), nullptr);
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+0");
  EXPECT_TRUE(env_->wait_for([&] { return !zoom_calls().empty(); }, 5s));
  EXPECT_EQ(stored(), "100%");
  EXPECT_TRUE(zoom_is(1.0));

  // Back on the first site its own level returns.
  env_->take_calls();
  ASSERT_TRUE(env_->navigate(window, env_->page("links.html")));
  EXPECT_TRUE(env_->wait_for([&] { return !zoom_calls().empty(); }, 5s));
  EXPECT_EQ(zoom_calls(), std::vector<double>{120});
  EXPECT_EQ(stored(), "120%");
}

// The zoom keys reach the bounds 200 and 30 and stay there, in the stored level and on screen.
TEST_F(PageInputTest, ZoomKeysStopAtTheirBounds) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-zoom-bounds");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  struct Step {
    const char* keys;
    double percent;
  };
  const std::pair<const char*, std::vector<Step>> runs[] = {
      {"190%", {{"ctrl+equal", 200}, {"ctrl+equal", 200}, {"ctrl+plus", 200}}},
      {"40%", {{"ctrl+minus", 30}, {"ctrl+minus", 30}}},
  };
  for (const auto& [start, steps] : runs) {
    SCOPED_TRACE(start);
    env_->eval(window, std::string("setZoom('") + start + "'), true");
    for (const Step& step : steps) {
      const std::size_t before = zoom_calls().size();
      env_->key(screen, step.keys);
      ASSERT_TRUE(env_->wait_for([&] { return zoom_calls().size() > before; }, 5s)) << step.keys;
      EXPECT_EQ(zoom_calls().back(), step.percent) << step.keys;
      EXPECT_EQ(env_->eval(window, "localStorage.getItem('htmlZoom')"),
                std::to_string(static_cast<int>(step.percent)) + "%");
      EXPECT_TRUE(env_->wait_for(
          [&] { return std::abs(window.zoom().value_or(0) - step.percent / 100) < 1e-6; }, 5s))
          << step.keys << " shows " << window.zoom().value_or(0);
    }
  }
  env_->eval(window, "localStorage.removeItem('htmlZoom'), true");
}

TEST_F(PageInputTest, ConfiguredZoomAppliesWhenNoneIsStored) {
  auto config = env_->window_config();
  config.incognito = true;  // a store of its own, with nothing in it
  config.zoom = 130;
  shell::Window window = env_->open(config, "yarl-default-zoom");
  EXPECT_TRUE(env_->wait_for([&] { return !zoom_calls().empty(); }, 5s));
  EXPECT_EQ(zoom_calls(), std::vector<double>{130});
  EXPECT_EQ(env_->eval(window, "localStorage.getItem('htmlZoom')"), "130%");
  EXPECT_TRUE(env_->wait_for([&] { return std::abs(window.zoom().value_or(0) - 1.3) < 1e-6; }));

  // Once a level is stored, it wins over the configured one.
  env_->eval(window, "localStorage.setItem('htmlZoom', '90%'), true");
  env_->take_calls();
  ASSERT_TRUE(env_->navigate(window, env_->page("second.html")));
  EXPECT_TRUE(env_->wait_for([&] { return !zoom_calls().empty(); }, 5s));
  EXPECT_EQ(zoom_calls(), std::vector<double>{90});
}

TEST_F(PageInputTest, HistoryShortcutsStepBackAndForward) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-history");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->navigate(window, env_->page("second.html")));
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->take_calls();
  // A page may come back from the engine's page cache, so only the address tells where it is.
  auto arrives_at = [&](const std::string& url) {
    return env_->wait_for([&] { return env_->url_of(window) == url; }, 5s) &&
           env_->wait_for_page(window, "document.readyState === 'complete'");
  };

  env_->key(screen, "ctrl+bracketleft");
  EXPECT_TRUE(arrives_at(env_->page("links.html"))) << env_->url_of(window);
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "ctrl+bracketright");
  EXPECT_TRUE(arrives_at(env_->page("second.html"))) << env_->url_of(window);

  auto calls = env_->calls_of("webview_navigate");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, json({{"action", "back"}}));
  EXPECT_EQ(calls[1].args, json({{"action", "forward"}}));
}

TEST_F(PageInputTest, FullscreenKeyTogglesTheNativeFullscreen) {
  auto [window, screen] = open_visible(env_->window_config(), "yarl-fullscreen");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  env_->key(screen, "F11");
  EXPECT_TRUE(env_->wait_for([&] { return window.is_fullscreen().value_or(false); }, 5s));
  env_->key(screen, "F11");
  EXPECT_TRUE(env_->wait_for([&] { return !window.is_fullscreen().value_or(true); }, 5s));
}

TEST_F(PageInputTest, DisabledShortcutsDoNothing) {
  auto config = env_->window_config();
  config.disabled_web_shortcuts = true;
  auto [window, screen] = open_visible(config, "yarl-no-shortcuts");
  ASSERT_FALSE(screen.xid.empty());
  ASSERT_TRUE(env_->navigate(window, env_->page("second.html")));
  ASSERT_TRUE(env_->click(window, screen, "#pad"));
  const json before = env_->eval(window, "localStorage.getItem('htmlZoom')");
  const double zoom = window.zoom().value_or(0);
  env_->take_calls();
  env_->eval(window, "window.__stayed = true");

  for (const char* keys :
       {"ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+bracketleft", "ctrl+r", "F11"})
    env_->key(screen, keys);
  env_->harness().pump(700ms);
  EXPECT_TRUE(env_->calls().empty());
  EXPECT_EQ(env_->eval(window, "localStorage.getItem('htmlZoom')"), before);
  EXPECT_EQ(window.zoom().value_or(-1), zoom);
  EXPECT_EQ(env_->url_of(window), env_->page("second.html"));
  EXPECT_EQ(env_->eval(window, "window.__stayed"), true);
  EXPECT_FALSE(window.is_fullscreen().value_or(true));
}

}  // namespace
