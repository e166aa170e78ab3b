// The page commands as a page calls them: through the shell's page-side invoke, in a real window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/window.hpp"
#include "context.hpp"
#include "lib.hpp"
#include "support/app_harness.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A private home for the whole program, set before the toolkit reads it.
const test::TempHome& home = test::process_home();

using test::read_file;

class PageCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<test::HttpServer>();
    for (const char* page : {"/", "/one", "/two"})
      server->route(page,
                    test::HttpResponse::text(200, std::string("<p>") + page + "</p>", "text/html"));
    server->route("/files/notes.txt", test::HttpResponse::text(200, "notes"));
    config = yarl_test::shipped_app_config();
    config.windows[0].url = server->url("/");
    shell_config = yarl_test::shipped_shell_config();
    auto started = yarl_test::start_app(config, shell_config);
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
    auto app = harness->app();

    auto built = app::window::create_app_window(app, config, shell_config, "yarl");
    ASSERT_TRUE(built) << built.error().message;
    window = *built;
    ASSERT_TRUE(harness->run_until([] { return harness->finished_loads("yarl") > 0; }));
  }
  static void TearDownTestSuite() {
    window = {};
    harness.reset();
  }

  // Another app window, loaded.
  static shell::Window open(const std::string& label) {
    auto built = app::window::create_app_window(harness->app(), config, shell_config, label);
    EXPECT_TRUE(built) << built.error().message;
    EXPECT_TRUE(harness->run_until([&] { return harness->finished_loads(label) > 0; }));
    return built ? *built : shell::Window{};
  }

  // Calls a command from the page: {"ok": value} or {"err": text}.
  static json call(const std::string& command, const std::string& args_js) {
    return call_in(window, command, args_js);
  }
  static json call_in(const shell::Window& from, const std::string& command,
                      const std::string& args_js) {
    auto answer = harness->eval_json(
        from, "window.__YARL__.core.invoke(" + json(command).dump() + ", " + args_js +
                  ").then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}))");
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : json();
  }

  // A call whose argument text the page writes itself: {"ok": true, "value": ...} or
  // {"ok": false, "error": "..."}. In `body_js`, deep(n) gives n arrays, one inside the other.
  static json post(const std::string& command, const std::string& body_js) {
    auto answer = harness->eval_json(window,
                                     "(() => { const deep = (n) => '['.repeat(n) + ']'.repeat(n);"
                                     " return fetch('ipc://localhost/" +
                                         command + "', {method: 'POST', body: " + body_js +
                                         "}).then((r) => r.json()); })()",
                                     60s);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : json();
  }

  static void load(const std::string& path) {
    const int before = harness->finished_loads("yarl");
    ASSERT_TRUE(window.navigate(server->url(path)));
    ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads("yarl") > before; }));
  }

  static std::string page_url() { return window.url().value_or(""); }
  static void fire(const std::string& command, const std::string& args_js);

  static inline std::unique_ptr<test::HttpServer> server;
  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline shell::Window window;
  static inline app::config::YarlConfig config;
  static inline shell::ShellConfig shell_config;
};

const json OK = {{"ok", nullptr}};

TEST_F(PageCommands, ZoomIsClampedAndSetOnTheCallingView) {
  const std::pair<int, double> cases[] = {{10, 0.3}, {45, 0.45}, {100, 1.0}, {250, 2.0}};
  for (auto [percent, factor] : cases) {
    EXPECT_EQ(call("set_zoom", "{percent: " + std::to_string(percent) + "}"), OK) << percent;
    EXPECT_DOUBLE_EQ(window.zoom().value(), factor) << percent;
  }
  EXPECT_EQ(call("set_zoom", "{percent: 12.5e1}"), OK);
  EXPECT_DOUBLE_EQ(window.zoom().value(), 1.25);
}

// The page that asks for a history step or a reload goes away with it, so its promise may never
// be answered: the step itself is what shows.
void PageCommands::fire(const std::string& command, const std::string& args_js) {
  ASSERT_TRUE(window.eval("window.__YARL__.core.invoke(" + json(command).dump() + ", " + args_js +
                          ").catch(() => {})"));
}

TEST_F(PageCommands, HistoryStepsAndReload) {
  load("/one");
  load("/two");
  int loads = harness->finished_loads("yarl");
  fire("webview_navigate", "{action: 'back'}");
  EXPECT_TRUE(harness->run_until([&] {
    return page_url() == server->url("/one") && harness->finished_loads("yarl") > loads;
  }));
  loads = harness->finished_loads("yarl");
  fire("webview_navigate", "{action: 'forward'}");
  EXPECT_TRUE(harness->run_until([&] {
    return page_url() == server->url("/two") && harness->finished_loads("yarl") > loads;
  }));

  const auto before = server->requests_for("/two").size();
  loads = harness->finished_loads("yarl");
  fire("webview_navigate", "{action: 'reload'}");
  EXPECT_TRUE(harness->run_until([&] {
    return server->requests_for("/two").size() > before && harness->finished_loads("yarl") > loads;
  }));
}

// A window without history: a step back answers null, and the page stays.
TEST_F(PageCommands, BackWithoutHistoryAnswersNull) {
  shell::Window fresh = open("yarl-7");
  EXPECT_EQ(call_in(fresh, "webview_navigate", "{action: 'back'}"), OK);
  harness->pump(300ms);
  EXPECT_EQ(fresh.url().value_or(""), server->url("/"));
  EXPECT_EQ(harness->finished_loads("yarl-7"), 1);
  ASSERT_TRUE(fresh.destroy());
}

// One page's theme reaches every window of the app.
TEST_F(PageCommands, ThemeReachesEveryWindow) {
  std::vector<shell::Window> windows = {window, open("yarl-3"), open("yarl-4")};
  for (auto [mode, theme] :
       {std::pair{"dark", shell::Theme::Dark}, std::pair{"light", shell::Theme::Light}}) {
    EXPECT_EQ(call_in(windows[1], "update_theme_mode", "{mode: " + json(mode).dump() + "}"), OK);
    for (const auto& w : windows) EXPECT_EQ(w.theme().value(), theme) << mode << " " << w.label();
  }
  for (std::size_t i = 1; i < windows.size(); ++i) ASSERT_TRUE(windows[i].destroy());
  harness->pump(100ms);
}

// Two theme calls in a row, the second sent before the first is answered: every window, and the
// colour scheme the pages see, end in the second call's theme, round after round.
TEST_F(PageCommands, TheSecondOfTwoThemeCallsInARowWins) {
  std::vector<shell::Window> windows = {window, open("yarl-5"), open("yarl-6")};
  for (int round = 0; round < 40; ++round) {
    const bool dark_last = round % 2 == 0;
    const std::string first = dark_last ? "light" : "dark";
    const std::string second = dark_last ? "dark" : "light";
    const shell::Theme theme = dark_last ? shell::Theme::Dark : shell::Theme::Light;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + first + " then " + second);
    auto answers = harness->eval_json(
        windows[round % 3],
        "Promise.all([" + json(first).dump() + ", " + json(second).dump() +
            "].map((mode) => window.__YARL__.core.invoke('update_theme_mode', {mode})))"
            ".then((values) => values.map((v) => v === undefined ? null : v),"
            " (e) => String(e))");
    ASSERT_TRUE(answers) << answers.error().message;
    ASSERT_EQ(*answers, json({nullptr, nullptr}));
    for (const auto& w : windows) ASSERT_EQ(w.theme().value(), theme) << w.label();
    const std::string scheme =
        "matchMedia('(prefers-color-scheme: " + second + ")').matches ? 'yes' : 'no'";
    ASSERT_TRUE(harness->run_until(
        [&] {
          auto seen = harness->eval_json(window, scheme);
          return seen && *seen == "yes";
        },
        30s))
        << "the page does not see the " << second << " scheme";
  }
  for (std::size_t i = 1; i < windows.size(); ++i) ASSERT_TRUE(windows[i].destroy());
  harness->pump(100ms);
}

TEST_F(PageCommands, ThemeIsDarkOnlyForTheExactWord) {
  const std::pair<const char*, shell::Theme> cases[] = {{"dark", shell::Theme::Dark},
                                                        {"light", shell::Theme::Light},
                                                        {"Dark", shell::Theme::Light},
                                                        {"", shell::Theme::Light},
                                                        {"dark", shell::Theme::Dark}};
  for (auto [mode, theme] : cases) {
    EXPECT_EQ(call("update_theme_mode", "{mode: " + json(mode).dump() + "}"), OK) << mode;
    EXPECT_EQ(window.theme().value(), theme) << mode;
  }
  (void)call("update_theme_mode", "{mode: 'light'}");
}

TEST_F(PageCommands, TitleBarColourIsOpaque) {
  EXPECT_EQ(call("set_title_bar_color", "{red: 0, green: 0, blue: 0}"), OK);
  EXPECT_EQ(window.background_color().value(), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(call("set_title_bar_color", "{red: 12, green: 200, blue: 255}"), OK);
  EXPECT_EQ(window.background_color().value(), (std::array<std::uint8_t, 4>{12, 200, 255, 255}));
}

// Arguments nested far deeper than any record a page sends: each is refused before the command
// sees it, also by the two commands that run as tasks and take a copy of the call, and the app
// goes on. The page writes the text itself (its JSON.stringify gives up long before a million).
TEST_F(PageCommands, ArgumentsNestedTooDeepAreRefusedAndTheAppGoesOn) {
  const auto refused = [](const char* command) {
    return json{{"ok", false},
                {"error", shell::invalid_args(command, "args", "nested deeper than 64 levels")}};
  };
  const struct Case {
    const char* command;
    const char* body_js;
    bool refused;
  } cases[] = {
      {"download_file", R"('{"params": ' + deep(1000000) + '}')", true},
      {"update_theme_mode", R"('{"mode": "dark", "more": ' + deep(1000000) + '}')", true},
      {"set_zoom", R"('{"percent": 150, "more": ' + deep(1000000) + '}')", true},
      {"set_zoom", "deep(1000000)", true},
      // The argument object and the arrays in it: 65 levels, then 64.
      {"set_zoom", R"('{"percent": 150, "more": ' + deep(64) + '}')", true},
      {"set_zoom", R"('{"percent": 150, "more": ' + deep(63) + '}')", false},
  };
  // The window's theme is light here, whatever ran before, so that a refused dark one shows.
  ASSERT_EQ(call("update_theme_mode", "{mode: 'light'}"), OK);
  ASSERT_EQ(window.theme().value(), shell::Theme::Light);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body_js);
    ASSERT_EQ(call("set_zoom", "{percent: 100}"), OK);
    const json answer = post(c.command, c.body_js);
    if (c.refused) {
      EXPECT_EQ(answer, refused(c.command));
      EXPECT_DOUBLE_EQ(window.zoom().value(), 1.0);
    } else {
      EXPECT_EQ(answer, json({{"ok", true}, {"value", nullptr}}));
      EXPECT_DOUBLE_EQ(window.zoom().value(), 1.5);
    }
  }
  EXPECT_EQ(window.theme().value(), shell::Theme::Light);
  EXPECT_EQ(call("set_zoom", "{percent: 100}"), OK);
}

// A page text cut inside a surrogate pair (as String.prototype.slice leaves it) is saved under a
// name with U+FFFD in its place, as a browser hands such text to the system; a pair that the page
// writes as two escapes stays one character.
TEST_F(PageCommands, ADownloadNameWithALoneSurrogateIsSavedWithAReplacementCharacter) {
  const fs::path downloads = home.path() / "Downloads";
  const std::string url = json(server->url("/files/notes.txt")).dump();
  EXPECT_EQ(call("download_file", "{params: {url: " + url + R"(, filename: 'x\uD800y.txt'}})"), OK);
  EXPECT_EQ(read_file(downloads / "x\uFFFDy.txt"), "notes");
  EXPECT_EQ(post("download_file", R"('{"params": {"url": )" + url +
                                      R"(, "filename": "\\ud83d\\ude00\\udc00.txt"}}')"),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(read_file(downloads / "\U0001F600\uFFFD.txt"), "notes");
}

struct Refusal {
  const char* command;
  const char* args;
  const char* contains;  // in the rejection text
};

TEST_F(PageCommands, RefusedCallsRejectThePromiseAndChangeNothing) {
  const Refusal cases[] = {
      {"set_zoom", "{percent: '150'}", "`percent`"},
      {"set_zoom", "{}", "`percent`"},
      {"webview_navigate", "{action: 'Reload'}",
       "Unknown webview_navigate action 'Reload' (expected reload|back|forward)"},
      {"set_title_bar_color", "{red: 256, green: 300, blue: -1}", "`red`"},
      {"set_title_bar_color", "{red: 1, blue: 1}", "`green`"},
      {"set_title_bar_color", "{red: 1, green: 1.5, blue: 1}", "`green`"},
      {"update_theme_mode", "{}", "`mode`"},
      {"download_file", "{}", "params"},
      // Names are matched byte for byte; the shell refuses what no permission names.
      {"Set_zoom", "{percent: 100}", "Command Set_zoom not"},
      {"set_zoom ", "{percent: 100}", "Command set_zoom  not"},
      {"no_such_command", "{}", "Command no_such_command not"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto colour = window.background_color().value();
    const double zoom = window.zoom().value();
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_NE(answer["err"].get<std::string>().find(c.contains), std::string::npos)
        << answer["err"];
    EXPECT_EQ(window.background_color().value(), colour);
    EXPECT_DOUBLE_EQ(window.zoom().value(), zoom);
  }
}

}  // namespace
