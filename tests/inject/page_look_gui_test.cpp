// The theme and title-bar colour scripts in the real engine, in windows that the app's own window
// builder makes: which theme a page's markers send and when, that every window takes it, and
// which colour of the page's top edge reaches the window behind a transparent title bar.
#include <gtest/gtest.h>

#include "inject/page_test_env.hpp"

namespace {

using inject_test::json;
using inject_test::PageEnvironment;
using namespace std::chrono_literals;

// Three columns along the top edge, their colours and their parent's taken from the query
// ("?parent=<colour>&c=<colour>|<colour>|<colour>"); with the class "alt" on the body all three
// turn one colour.
constexpr const char* TOP_PAGE = R"(<!doctype html><html><head><title>Top</title><style>
html, body { margin: 0; background: transparent; }
#bar { display: flex; height: 60px; }
.col { flex: 1 1 0; }
.alt .col { background: rgb(1, 2, 3) !important; }
</style></head><body><div id="bar"><div class="col"></div><div class="col"></div>
<div class="col"></div></div><p>page</p>
<script>
window.warnings = [];
const pageWarn = console.warn;
console.warn = (...args) => { warnings.push(args.map(String).join(' ')); pageWarn.apply(console, args); };
const query = new URLSearchParams(location.search);
document.getElementById('bar').style.background = query.get('parent') || 'transparent';
(query.get('c') || '').split('|').forEach((colour, i) => {
  document.querySelectorAll('.col')[i].style.background = colour;
});
</script></body></html>)";

constexpr const char* PLAIN_PAGE = R"(<!doctype html><html><head><title>Plain</title>
<style>@media (prefers-color-scheme: dark) { p { color: white; } }</style></head>
<body><p>plain</p></body></html>)";

constexpr const char* DARK_PAGE = R"(<!doctype html><html class="dark"><head><title>Dark</title>
</head><body><p>dark</p></body></html>)";

class PageLookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<PageEnvironment>(PageEnvironment::Options{});
    for (auto [path, body] :
         {std::pair{"/top.html", TOP_PAGE}, std::pair{"/plain.html", PLAIN_PAGE},
          std::pair{"/dark.html", DARK_PAGE}})
      env_->server().route(path, test::HttpResponse::text(200, body, "text/html; charset=utf-8"));
    // Asked through the proxy (another site, not granted the app's commands), the request line
    // carries the whole address.
    env_->server().route_prefix("http://", [](const test::HttpRequest&) {
      return test::HttpResponse::text(200, TOP_PAGE, "text/html; charset=utf-8");
    });
  }
  static void TearDownTestSuite() { env_.reset(); }
  void SetUp() override { env_->take_calls(); }
  void TearDown() override {
    env_->close_all();
    for (auto& window : env_->app().windows()) (void)window.set_theme(shell::Theme::Light);
  }

  static std::string url(const std::string& path) { return env_->server().url(path); }

  // Waits for the next call of `command`, or lets `quiet` pass when none is expected.
  static std::vector<inject_test::Call> wait_calls(const std::string& command, bool expected,
                                                   std::chrono::milliseconds quiet = 500ms) {
    if (expected)
      env_->wait_for([&] { return !env_->calls_of(command).empty(); });
    else
      env_->harness().pump(quiet);
    auto calls = env_->calls_of(command);
    env_->take_calls();
    return calls;
  }

  static inline std::unique_ptr<PageEnvironment> env_;
};

// ---- theme -------------------------------------------------------------------------------------

TEST_F(PageLookTest, ADarkPageTurnsEveryWindowDarkAndALightOneBack) {
  shell::Window other = env_->open(env_->window_config(), "yarl-other", url("/plain.html"));
  const auto loaded = std::chrono::steady_clock::now();
  shell::Window window = env_->open(env_->window_config(), "yarl-dark", url("/dark.html"));
  auto calls = wait_calls("update_theme_mode", true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - loaded, 450ms) << "the first check waits 500 ms";
  EXPECT_EQ(calls[0].args, json({{"mode", "dark"}}));
  EXPECT_EQ(calls[0].label, "yarl-dark");
  // The command runs as a task after the call has reached native code.
  auto every_window = [&](shell::Theme theme) {
    return env_->wait_for(
        [&] { return window.theme().value() == theme && other.theme().value() == theme; });
  };
  EXPECT_TRUE(every_window(shell::Theme::Dark));
  for (const auto& w : {window, other}) {
    SCOPED_TRACE(w.label());
    EXPECT_TRUE(env_->wait_for_page(w, "matchMedia('(prefers-color-scheme: dark)').matches"))
        << "the page does not see the dark scheme";
  }
  EXPECT_TRUE(env_->wait_for_page(other,
                                  "getComputedStyle(document.querySelector('p')).color "
                                  "=== 'rgb(255, 255, 255)'"));

  // The body declaring light as well changes nothing: dark wins.
  env_->eval(window, "document.body.classList.add('light')");
  calls = wait_calls("update_theme_mode", true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["mode"], "dark");

  // The page switching to light turns every window light.
  env_->eval(window, "document.documentElement.classList.remove('dark')");
  calls = wait_calls("update_theme_mode", true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["mode"], "light");
  EXPECT_TRUE(every_window(shell::Theme::Light));
  for (const auto& w : {window, other}) {
    EXPECT_TRUE(env_->wait_for_page(w, "matchMedia('(prefers-color-scheme: light)').matches"));
  }
}

// Two windows whose pages ask for opposite themes at the same moment: every window ends in the
// theme of the call that reached native code last, round after round.
TEST_F(PageLookTest, TheThemeOfTheLastCallWinsAcrossWindows) {
  // Shown: the engine slows the timers of a hidden page down. Pages without theme markers, so
  // that the theme script sends nothing of its own when the colour scheme changes.
  const std::vector<shell::Window> windows = {
      env_->open(env_->window_config(), "yarl-first", url("/plain.html"), true),
      env_->open(env_->window_config(), "yarl-second", url("/plain.html"), true)};
  ASSERT_TRUE(wait_calls("update_theme_mode", false, 600ms).empty());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string modes[] = {round % 2 ? "dark" : "light", round % 2 ? "light" : "dark"};
    // One moment on the clock that both pages share, a little ahead.
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch() + 150ms)
                        .count();
    // Each page notes when its call is answered, which is once the command has run.
    for (std::size_t i = 0; i < windows.size(); ++i)
      env_->eval(windows[i],
                 "window.__themeAnswered = false, setTimeout(() => "
                 "window.__YARL__.core.invoke('update_theme_mode', {mode: " +
                     json(modes[i]).dump() + "}).then(() => { window.__themeAnswered = true; }), " +
                     std::to_string(at) + " - Date.now()), true");
    for (const auto& w : windows) ASSERT_TRUE(env_->wait_for_page(w, "window.__themeAnswered"));
    const auto calls = env_->calls_of("update_theme_mode");
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_NE(calls[0].label, calls[1].label);
    const std::string last = calls[1].args["mode"];
    const shell::Theme theme = last == "dark" ? shell::Theme::Dark : shell::Theme::Light;
    for (const auto& w : windows) ASSERT_EQ(w.theme().value(), theme) << w.label() << " " << last;
    for (const auto& w : windows)
      ASSERT_TRUE(
          env_->wait_for_page(w, "matchMedia('(prefers-color-scheme: " + last + ")').matches"))
          << w.label() << " does not see the " << last << " scheme";
    env_->take_calls();
  }
}

TEST_F(PageLookTest, ThemeMarkersOfRootAndBody) {
  shell::Window window = env_->open(env_->window_config(), "yarl-markers", url("/plain.html"));
  env_->harness().pump(600ms);  // past the first check, which finds nothing
  ASSERT_TRUE(wait_calls("update_theme_mode", false, 0ms).empty());
  struct Case {
    const char* markers;  // run in the page: `root` and `body` are the two elements
    const char* mode;     // sent, or none
  };
  const Case cases[] = {
      {"root.className = 'dark'", "dark"},
      {"body.className = 'light'", "light"},
      {"root.dataset.theme = 'dark'", "dark"},
      {"body.dataset.theme = 'light'", "light"},
      {"root.style.colorScheme = 'dark'", "dark"},
      {"root.style.colorScheme = 'light'", "light"},
      {"root.className = 'dark'; body.className = 'light'", "dark"},
      {"root.className = 'light'; body.dataset.theme = 'dark'", "dark"},
      {"root.className = 'page dark wide'", "dark"},
      {"body.style.colorScheme = 'dark'", nullptr},  // only the root's inline scheme counts
      {"root.dataset.theme = 'Dark'", nullptr},
      {"root.className = 'darkmode'", nullptr},
      {"root.style.color = 'red'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markers);
    // Cleared markers send nothing; their check is let pass before the case.
    env_->eval(window, R"((() => {
        for (const e of [document.documentElement, document.body])
          for (const name of ['class', 'data-theme', 'style']) e.removeAttribute(name);
      })())");
    env_->harness().pump(300ms);
    ASSERT_TRUE(wait_calls("update_theme_mode", false, 0ms).empty());
    env_->eval(window, std::string("((root, body) => { ") + c.markers +
                           "; })(document.documentElement, document.body)");
    auto calls = wait_calls("update_theme_mode", c.mode != nullptr);
    if (!c.mode) {
      EXPECT_TRUE(calls.empty()) << calls.front().args;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << "one batch of changes, one check";
    EXPECT_EQ(calls[0].args, json({{"mode", c.mode}}));
  }
}

TEST_F(PageLookTest, EveryStyleChangeSendsTheThemeAgainOncePerBurst) {
  shell::Window window = env_->open(env_->window_config(), "yarl-resend", url("/dark.html"));
  ASSERT_EQ(wait_calls("update_theme_mode", true).size(), 1u);
  // A burst is changes closer together than the 200 ms debounce, which the page's clock tells: a
  // loaded machine's late timers can spread a burst wider, and such a round cannot tell one check
  // from two, so it is done again.
  int bursts = 0;
  for (int round = 0; round < 10 && bursts < 2; ++round) {
    SCOPED_TRACE(round);
    const json widest = env_->eval(window, R"(new Promise((done) => {
        let n = 0, last = 0, widest = 0;
        const step = () => {
          const now = performance.now();
          if (n > 0) widest = Math.max(widest, now - last);
          last = now;
          document.documentElement.style.marginTop = (n++) + 'px';
          if (n < 4) setTimeout(step, 60); else done(widest);
        };
        step();
      }))");
    ASSERT_TRUE(env_->wait_for([] { return !env_->calls_of("update_theme_mode").empty(); }));
    auto calls = wait_calls("update_theme_mode", false, 300ms);
    EXPECT_EQ(calls[0].args["mode"], "dark");
    if (widest.get<double>() >= 180) {
      std::printf("[ note     ] the changes came up to %.0f ms apart\n", widest.get<double>());
      env_->harness().pump(300ms);
      env_->take_calls();
      continue;
    }
    ++bursts;
    EXPECT_EQ(calls.size(), 1u) << "one burst of changes, one check";
  }
  EXPECT_EQ(bursts, 2) << "the page never made its changes close together";
}

// ---- title-bar colour --------------------------------------------------------------------------

// A window whose title bar is transparent: the colour script is injected.
shell::Window open_transparent_bar(PageEnvironment& env, const std::string& page) {
  auto w = env.window_config();
  w.transparent_title_bar = true;
  // Shown: a hidden window's page has no width to sample.
  return env.open(w, "yarl-bar", env.server().url(page), true);
}

std::string top_page(const std::string& columns, const std::string& parent = "") {
  std::string query = "/top.html?c=" + columns;
  if (!parent.empty()) query += "&parent=" + parent;
  std::string out;
  for (char ch : query) out += ch == ' ' ? std::string("%20") : std::string(1, ch);
  return out;
}

TEST_F(PageLookTest, TheTopEdgeColourMostSamplesShareReachesTheWindow) {
  struct Case {
    std::string columns;  // left|middle|right
    std::string parent;   // behind the columns
    std::optional<std::array<int, 3>> sent;
  };
  const Case cases[] = {
      {"white|blue|white", "", std::array{255, 255, 255}},
      {"white|blue|green", "", std::array{0, 0, 255}},  // no majority: the middle
      {"blue|white|blue", "", std::array{0, 0, 255}},
      {"red|red|green", "", std::array{255, 0, 0}},
      {"white|transparent|green", "", std::nullopt},              // the middle has none
      {"transparent|transparent|transparent", "", std::nullopt},  // the window's own shows
      {"transparent|transparent|red", "", std::nullopt},          // two without colour
      {"rgba(255,0,0,0.4)|rgba(255,0,0,0.4)|rgba(255,0,0,0.4)", "rgb(10,20,30)",
       std::array{10, 20, 30}},  // too transparent: the parent decides
      {"rgba(255,0,0,0.6)|rgba(255,0,0,0.6)|rgba(255,0,0,0.6)", "rgb(10,20,30)",
       std::array{255, 0, 0}},
      {"hsl(120 100% 25%)|hsl(120 100% 25%)|white", "", std::array{0, 128, 0}},
      {"transparent|transparent|transparent", "rgb(200,100,50)", std::array{200, 100, 50}},
  };
  shell::Window window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns + " over " + c.parent);
    const std::string page = top_page(c.columns, c.parent);
    if (!window.valid())
      window = open_transparent_bar(*env_, page);
    else
      ASSERT_TRUE(env_->navigate(window, env_->server().url(page)));
    auto calls = wait_calls("set_title_bar_color", c.sent.has_value());
    if (!c.sent) {
      EXPECT_TRUE(calls.empty()) << calls.front().args;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    const auto [red, green, blue] = *c.sent;
    EXPECT_EQ(calls[0].args, json({{"red", red}, {"green", green}, {"blue", blue}}));
    EXPECT_EQ(window.background_color().value(),
              (std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(red),
                                           static_cast<std::uint8_t>(green),
                                           static_cast<std::uint8_t>(blue), 255}));
  }
}

TEST_F(PageLookTest, TheSameColourIsSentOnceAndAChangeOnTheBodyIsFollowed) {
  shell::Window window = open_transparent_bar(*env_, top_page("white|white|white"));
  ASSERT_EQ(wait_calls("set_title_bar_color", true).size(), 1u);
  // The 1500 ms tick finds the same colour again and sends nothing.
  EXPECT_TRUE(wait_calls("set_title_bar_color", false, 1700ms).empty());
  env_->eval(window, "document.body.classList.add('alt')");
  auto calls = wait_calls("set_title_bar_color", true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, json({{"red", 1}, {"green", 2}, {"blue", 3}}));
  // A new document starts afresh: its first colour is sent even when it is the last one.
  ASSERT_TRUE(env_->navigate(window, env_->server().url(top_page("rgb(1,2,3)|red|rgb(1,2,3)"))));
  calls = wait_calls("set_title_bar_color", true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, json({{"red", 1}, {"green", 2}, {"blue", 3}}));
}

TEST_F(PageLookTest, ARefusedColourWarnsOncePerPageAndLeavesTheBar) {
  auto w = env_->window_config();
  w.transparent_title_bar = true;
  auto config = env_->app_config(w);
  config.proxy_url = env_->server().origin();
  shell::Window window = env_->open(config, "yarl-refused",
                                    "http://ungranted.example" + top_page("red|red|red"), true);
  ASSERT_TRUE(env_->wait_for_page(window, "window.warnings.length > 0"));
  // Another colour is tried, refused again, and not warned about again.
  env_->eval(window, "document.body.classList.add('alt')");
  env_->harness().pump(600ms);
  json warnings = env_->eval(window, "window.warnings");
  ASSERT_EQ(warnings.size(), 1u) << warnings;
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with("[Yarl] Failed to color the title bar: "))
      << warnings[0];
  EXPECT_EQ(window.background_color().value(), std::nullopt);
}

// The samples are counted against how long the page resized by its own clock, and the page
// resizes until some have come: a loaded machine slows both down alike.
TEST_F(PageLookTest, ResizingSamplesAtMostEvery150Milliseconds) {
  shell::Window window = open_transparent_bar(*env_, top_page("white|white|white"));
  ASSERT_EQ(wait_calls("set_title_bar_color", true).size(), 1u);
  // Every resize event the page gets gives its top a colour of its own, so every sample taken
  // while the events keep coming reaches native code.
  env_->eval(window, R"((() => {
      let n = 0;
      addEventListener('resize', () => {
        n += 1;
        document.getElementById('bar').style.background = `rgb(0, ${n >> 8 & 255}, ${n & 255})`;
      }, true);
      for (const col of document.querySelectorAll('.col')) col.style.background = 'transparent';
      window.resizing = {start: performance.now(), end: 0};
      const fire = () => {
        if (resizing.end) return;
        dispatchEvent(new Event('resize'));
        setTimeout(fire, 10);
      };
      fire();
      return true;
    })())");
  // Samples are taken while the events keep coming, not only once they stop.
  EXPECT_TRUE(env_->wait_for([] { return env_->calls_of("set_title_bar_color").size() >= 3; }))
      << "no samples while the page kept resizing";
  const double lasted =
      env_->eval(window, "(resizing.end = performance.now()) - resizing.start").get<double>();
  env_->harness().pump(500ms);  // the sample still due after the last event
  const auto calls = env_->calls_of("set_title_bar_color");
  env_->take_calls();
  // One sample per 150 ms at most while resizing, and the one due after the last event.
  EXPECT_LE(calls.size(), static_cast<std::size_t>(lasted / 150) + 2)
      << "samples in " << lasted << " ms of resizing";
}

TEST_F(PageLookTest, TheColourScriptRunsOnlyBehindATransparentVisibleTitleBar) {
  struct Case {
    bool transparent, hidden;
    bool injected;
  };
  for (const auto& c : {Case{false, false, false}, Case{true, true, false}}) {
    auto w = env_->window_config();
    w.transparent_title_bar = c.transparent;
    w.hide_title_bar = c.hidden;
    shell::Window window =
        env_->open(w, "yarl-no-bar", env_->server().url(top_page("blue|blue|blue")), true);
    EXPECT_EQ(wait_calls("set_title_bar_color", c.injected).empty(), !c.injected);
    (void)window.destroy();
    env_->harness().pump(100ms);
  }
}

}  // namespace
