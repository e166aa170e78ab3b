// The fullscreen bridge and the toast in the real engine, in a window that the app's own window
// builder makes, under a window manager so that native fullscreen really happens.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "app/config.hpp"
#include "app/window.hpp"
#include "context.hpp"
#include "lib.hpp"
#include "shell/app.hpp"
#include "shell/core/acl.hpp"
#include "support/app_harness.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"
#include "util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::config::YarlConfig;
using nlohmann::json;

// A private home for the whole program, set before the toolkit reads it.
const test::TempHome& home = test::process_home();

// A player: a video inside a container, with a sibling after it, and a record of every change
// event that reaches the document, with when it came on the page's clock. The page also notes the
// interval timers that scripts start in it (the bridge's monitor is one) and when each fires.
constexpr const char* PLAYER_PAGE = R"(<!doctype html><title>Player</title>
<div id="player"><video id="video" style="width: 320px; height: 180px"></video><div id="controls">controls</div></div>
<p id="after">after</p>
<script>
window.intervals = [];
window.ticks = [];
const startInterval = window.setInterval;
window.setInterval = function (callback, delay, ...rest) {
  const timer = startInterval.call(window, function (...args) {
    ticks.push([timer, performance.now()]);
    return callback.apply(this, args);
  }, delay, ...rest);
  intervals.push(timer);
  return timer;
};
window.changes = [];
window.changeTimes = [];
for (const type of ['fullscreenchange', 'webkitfullscreenchange'])
  document.addEventListener(type, (e) => changeTimes.push(performance.now()));
for (const type of ['fullscreenchange', 'webkitfullscreenchange'])
  document.addEventListener(type, (e) => changes.push({
    type,
    target: e.target === document ? 'document' : e.target.id || e.target.tagName,
    element: document.fullscreenElement && (document.fullscreenElement.id ||
                                            document.fullscreenElement.tagName),
  }));
</script>)";

// What the page looks like to the bridge's user.
constexpr const char* PAGE_STATE = R"((() => {
  const video = document.getElementById('video');
  const rect = video.getBoundingClientRect();
  const element = document.fullscreenElement;
  return {
    element: element && (element.id || element.tagName),
    webkit: document.webkitFullscreenElement === element &&
            document.webkitCurrentFullScreenElement === element,
    parent: video.parentNode.id || video.parentNode.tagName,
    next: video.nextElementSibling && video.nextElementSibling.id,
    last: document.body.lastElementChild === video,
    classes: video.className,
    active: document.body.classList.contains('yarl-fullscreen-active'),
    width: video.style.width,
    fills: rect.width === innerWidth && rect.height === innerHeight,
    size: [rect.width, rect.height],
  };
})())";

json change(const char* type, const char* target, const json& element) {
  return {{"type", type}, {"target", target}, {"element", element}};
}

// The four events of one change, as a document listener hears them.
json change_events(const char* element_id, const json& reported) {
  return {change("fullscreenchange", "document", reported),
          change("fullscreenchange", element_id, reported),
          change("webkitfullscreenchange", "document", reported),
          change("webkitfullscreenchange", element_id, reported)};
}

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<test::HttpServer>();
    other = std::make_unique<test::HttpServer>();
    for (auto* s : {server.get(), other.get()})
      s->route("/player", test::HttpResponse::text(200, PLAYER_PAGE, "text/html; charset=utf-8"));

    config = yarl_test::shipped_app_config();
    config.windows[0].url = server->url("/player");
    shell_config = yarl_test::shipped_shell_config();
    auto started = yarl_test::start_app(config, shell_config);
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
  }
  static void TearDownTestSuite() { harness.reset(); }

  void SetUp() override { window = open_player(server->url("/player")); }

  void TearDown() override {
    for (auto& w : harness->app().windows()) (void)w.destroy();
    harness->pump(100ms);
  }

  // The main window on `url`, shown and focused, with the bridge in place.
  static shell::Window open_player(const std::string& url) {
    YarlConfig copy = config;
    copy.windows[0].url = url;
    const int before = harness->finished_loads("yarl");
    auto built = app::window::create_app_window(harness->app(), copy, shell_config, "yarl");
    EXPECT_TRUE(built) << built.error().message;
    if (!built) return {};
    EXPECT_TRUE(harness->run_until([&] { return harness->finished_loads("yarl") > before; }));
    EXPECT_TRUE(built->show());
    EXPECT_TRUE(harness->run_until([&] { return built->is_focused().value_or(false); }));
    EXPECT_TRUE(harness->run_until(
        [&] {
          return eval(*built,
                      "Object.getOwnPropertyDescriptor(document, 'fullscreenElement') !== "
                      "undefined") == true;
        },
        30s))
        << "the bridge was not installed";
    return *built;
  }

  static json eval(const shell::Window& w, const std::string& js) {
    auto value = harness->eval_json(w, js);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : json();
  }
  json page() { return eval(window, PAGE_STATE); }
  json changes() { return eval(window, "window.changes"); }

  // Runs a page call that answers a promise: "ok", or the refusal as text.
  std::string call(const std::string& js) {
    return eval(window, js + ".then(() => 'ok', (e) => 'refused: ' + e)").get<std::string>();
  }

  bool native_fullscreen_becomes(bool on) {
    return harness->run_until([&] { return window.is_fullscreen().value_or(!on) == on; });
  }

  void enter_with_video() {
    ASSERT_EQ(call("document.getElementById('video').requestFullscreen()"), "ok");
    ASSERT_TRUE(native_fullscreen_becomes(true));
  }

  static inline std::unique_ptr<test::HttpServer> server, other;
  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline YarlConfig config;
  static inline shell::ShellConfig shell_config;
  shell::Window window;
};

TEST_F(Bridge, AVideoRequestFillsTheScreenAndExitPutsItBack) {
  EXPECT_EQ(eval(window, "[document.fullscreenEnabled, document.webkitFullscreenEnabled]"),
            json({true, true}));
  EXPECT_EQ(eval(window, "document.getElementById('yarl-fullscreen-style') !== null"), true);

  enter_with_video();
  json entered = page();
  EXPECT_EQ(entered["element"], "video");
  EXPECT_EQ(entered["webkit"], true);
  EXPECT_EQ(entered["parent"], "BODY");
  EXPECT_EQ(entered["last"], true) << "moved to the end of the body";
  EXPECT_EQ(entered["classes"], "yarl-fullscreen-element");
  EXPECT_EQ(entered["active"], true);
  EXPECT_TRUE(harness->run_until([&] { return page()["fills"] == true; })) << page()["size"].dump();
  EXPECT_EQ(changes(), change_events("video", "video"));

  ASSERT_EQ(call("document.exitFullscreen()"), "ok");
  EXPECT_TRUE(native_fullscreen_becomes(false));
  json left = page();
  EXPECT_EQ(left["element"], nullptr);
  EXPECT_EQ(left["parent"], "player");
  EXPECT_EQ(left["next"], "controls") << "back before its former next sibling";
  EXPECT_EQ(left["classes"], "");
  EXPECT_EQ(left["active"], false);
  EXPECT_EQ(left["width"], "320px") << "its own inline style is restored";
  json all = change_events("video", "video");
  for (auto& e : change_events("video", nullptr)) all.push_back(e);
  EXPECT_EQ(changes(), all);

  // Nothing is fullscreen any more: a further exit changes nothing.
  EXPECT_EQ(call("document.webkitExitFullscreen()"), "ok");
  EXPECT_EQ(changes().size(), 8u);
}

// The monitor's ticks are counted rather than timed: on a loaded machine every step between the
// native window and the page can take longer than the monitor's period. The page's state ends at
// the monitor's next tick after the window left fullscreen; another tick can come first only
// while the answer to that one is still on its way, which only a loaded machine gives, so such a
// round is done again.
TEST_F(Bridge, LeavingNativeFullscreenFromOutsideEndsThePageState) {
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = eval(window, "window.intervals.length").get<std::size_t>();
    const std::size_t changed = changes().size();
    enter_with_video();
    const json started = eval(window, "window.intervals");
    ASSERT_EQ(started.size(), before + 1) << "the bridge started no monitor of its own";
    const std::string ticks_of_monitor =
        "window.ticks.filter(([timer]) => timer === " + started.back().dump() +
        ").map(([, at]) => at)";
    // A few of its ticks while the window is fullscreen: one every 500 ms.
    json ticks;
    ASSERT_TRUE(harness->run_until([&] {
      return (ticks = eval(window, ticks_of_monitor)).size() >= 4;
    })) << ticks.dump();
    const double period = (ticks[3].get<double>() - ticks[0].get<double>()) / 3;
    EXPECT_GE(period, 450) << ticks.dump();
    EXPECT_LE(period, 1000) << "the monitor looks every 500 ms: " << ticks.dump();

    ASSERT_TRUE(window.set_fullscreen(false));
    ASSERT_TRUE(native_fullscreen_becomes(false));
    const double left = eval(window, "performance.now()").get<double>();
    EXPECT_TRUE(harness->run_until([&] { return page()["element"].is_null(); }));
    ASSERT_TRUE(harness->run_until([&] { return changes().size() == changed + 8; }));
    const json all = changes();
    EXPECT_EQ(json(std::vector<json>(all.begin() + changed + 4, all.end())),
              change_events("video", nullptr));
    EXPECT_EQ(page()["parent"], "player");
    // Past two of the monitor's periods: it has stopped, and the window stays as it is.
    harness->pump(1200ms);
    EXPECT_FALSE(window.is_fullscreen().value_or(true));

    const double ended = eval(window, "window.changeTimes")[changed + 4].get<double>();
    int after_leaving = 0;
    for (const json& tick : eval(window, ticks_of_monitor)) {
      if (tick.get<double>() <= left) continue;
      ++after_leaving;
      EXPECT_LT(tick.get<double>(), ended) << "a tick after the page's state ended";
    }
    if (after_leaving <= 1) return;
    std::printf("[ note     ] %d ticks came after the window left fullscreen\n", after_leaving);
  }
  FAIL() << "in no round did the monitor's next tick end the page's state";
}

TEST_F(Bridge, EscapeLeavesFullscreenWithoutTakingTheKey) {
  enter_with_video();
  EXPECT_EQ(eval(window, R"((() => {
    let seen = false;
    document.addEventListener('keydown', (e) => { seen = e.key === 'Escape'; });
    const passed = document.dispatchEvent(
        new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
    return {passed, seen, element: document.fullscreenElement};
  })())"),
            json({{"passed", true}, {"seen", true}, {"element", nullptr}}));
  EXPECT_TRUE(native_fullscreen_becomes(false));
  EXPECT_EQ(page()["next"], "controls");
  EXPECT_TRUE(harness->run_until([&] { return changes().size() == 8u; }));

  // With nothing fullscreen, Escape does nothing.
  eval(window, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
  harness->pump(300ms);
  EXPECT_EQ(changes().size(), 8u);
}

TEST_F(Bridge, WhenTheSiblingIsGoneTheVideoReturnsToTheEndOfItsContainer) {
  enter_with_video();
  eval(window, "document.getElementById('controls').remove()");
  ASSERT_EQ(call("document.exitFullscreen()"), "ok");
  json left = page();
  EXPECT_EQ(left["parent"], "player");
  EXPECT_EQ(eval(window, "document.getElementById('player').lastElementChild.id"), "video");
}

TEST_F(Bridge, TheRootAndTheBodyStayInPlaceAndTheirVideosKeepTheirSize) {
  for (const char* element : {"documentElement", "body"}) {
    SCOPED_TRACE(element);
    ASSERT_EQ(call(std::string("document.") + element + ".webkitRequestFullscreen()"), "ok");
    ASSERT_TRUE(native_fullscreen_becomes(true));
    json entered = page();
    EXPECT_EQ(entered["element"], element == std::string("body") ? "BODY" : "HTML");
    EXPECT_EQ(entered["parent"], "player");
    EXPECT_EQ(entered["next"], "controls");
    EXPECT_EQ(entered["size"], json({320, 180}));
    EXPECT_EQ(eval(window, "document.getElementById('after').previousElementSibling.id"), "player");
    ASSERT_EQ(call("document.webkitCancelFullScreen()"), "ok");
    ASSERT_TRUE(native_fullscreen_becomes(false));
    EXPECT_EQ(page()["element"], nullptr);
  }
}

// A second request while an element is fullscreen, for the same element or another: after the
// exit the page is exactly as it was, inline styles with their longhands included.
TEST_F(Bridge, ASecondRequestLeavesThePageAsItWasAfterExit) {
  eval(window, R"((document.getElementById('video').style.cssText =
      'width: 320px; height: 180px; margin-top: 7px; background-color: rgb(1, 2, 3);', true))");
  const std::string page_markup = "document.body.outerHTML";
  const json before = eval(window, page_markup);
  struct Case {
    const char* second;
    const char* fullscreen;  // the element the page reports after the second request
  };
  for (const Case& c : {Case{"video", "video"}, Case{"controls", "controls"}}) {
    SCOPED_TRACE(c.second);
    enter_with_video();
    ASSERT_EQ(
        call(std::string("document.getElementById('") + c.second + "').webkitRequestFullscreen()"),
        "ok");
    json during = page();
    EXPECT_EQ(during["element"], c.fullscreen);
    if (std::string(c.second) == "controls") {
      // The first element is already back in its player, as the page had it.
      EXPECT_EQ(during["parent"], "player");
      EXPECT_EQ(during["classes"], "");
      EXPECT_EQ(eval(window, "document.body.lastElementChild.id"), "controls");
    }
    ASSERT_EQ(call("document.exitFullscreen()"), "ok");
    ASSERT_TRUE(native_fullscreen_becomes(false));
    EXPECT_EQ(page()["element"], nullptr);
    EXPECT_EQ(eval(window, page_markup), before);
  }
}

TEST_F(Bridge, ARefusedRequestLeavesThePageAlone) {
  for (auto& w : harness->app().windows()) (void)w.destroy();
  harness->pump(100ms);
  window = open_player(other->url("/player"));
  const std::string answer = call("document.getElementById('video').requestFullscreen()");
  EXPECT_TRUE(answer.starts_with("refused: ")) << answer;
  EXPECT_NE(answer.find("not allowed"), std::string::npos) << answer;
  json state = page();
  EXPECT_EQ(state["element"], nullptr);
  EXPECT_EQ(state["parent"], "player");
  EXPECT_EQ(state["classes"], "");
  EXPECT_EQ(changes(), json::array());
  harness->pump(500ms);
  EXPECT_FALSE(window.is_fullscreen().value_or(true));
}

// ---- toasts -----------------------------------------------------------------------------------

// Records when each toast is added to the page, starts to fade, and is removed.
constexpr const char* TOAST_RECORDER = R"((() => {
  window.toastLog = [];
  const faded = new WeakSet();
  const texts = ['first', 'second'];
  const log = (what, node) => {
    if (node.nodeName === 'DIV' && texts.includes(node.textContent))
      toastLog.push({what, text: node.textContent, at: performance.now()});
  };
  new MutationObserver((records) => {
    for (const r of records) {
      r.addedNodes.forEach((n) => log('added', n));
      r.removedNodes.forEach((n) => log('removed', n));
      if (r.type === 'attributes' && r.target.style.opacity === '0' && !faded.has(r.target)) {
        faded.add(r.target);
        log('faded', r.target);
      }
    }
  }).observe(document.body, {childList: true, attributes: true, subtree: true,
                             attributeFilter: ['style']});
  return true;
})())";

constexpr const char* TOASTS_SHOWN = R"(Array.from(document.querySelectorAll('body > div'))
  .filter((d) => ['first', 'second'].includes(d.textContent))
  .map((d) => { const r = d.getBoundingClientRect();
                return {text: d.textContent, rect: [r.left, r.top, r.right, r.bottom],
                        offsets: [innerWidth - r.right, innerHeight - r.bottom]}; }))";

// The toasts' times are read from the page's own clock, with room above them for a loaded
// machine's late timers, but less than the second toast came after the first: a fade that waited
// for the latest toast would be late by that much.
TEST_F(Bridge, ToastsOverlapAndEachFadesOnItsOwnClock) {
  ASSERT_EQ(eval(window, TOAST_RECORDER), true);
  const auto time_of = [&](const char* text, const char* what) -> std::optional<double> {
    for (const auto& entry : eval(window, "toastLog"))
      if (entry["text"] == text && entry["what"] == what) return entry["at"].get<double>();
    return std::nullopt;
  };
  app_lib::util::show_toast(window, "first");
  std::optional<double> first;
  ASSERT_TRUE(harness->run_until([&] { return (first = time_of("first", "added")).has_value(); }));
  // The second 2 s after the first, while the first is still shown.
  ASSERT_TRUE(harness->run_until(
      [&] { return eval(window, "performance.now()").get<double>() >= *first + 2000; }));
  app_lib::util::show_toast(window, "second");
  json shown;
  ASSERT_TRUE(harness->run_until([&] { return (shown = eval(window, TOASTS_SHOWN)).size() == 2; }))
      << shown.dump();
  EXPECT_EQ(shown[0]["text"], "first");
  EXPECT_EQ(shown[1]["text"], "second");
  EXPECT_EQ(shown[0]["rect"], shown[1]["rect"]) << "on top of each other";
  EXPECT_EQ(shown[0]["offsets"], json({28, 24})) << "at the bottom right";
  ASSERT_TRUE(harness->run_until([&] { return eval(window, TOASTS_SHOWN).empty(); }));

  // Each toast's own times: it fades 3 s after it came and is gone 0.5 s later.
  json log = eval(window, "toastLog");
  for (const char* text : {"first", "second"}) {
    SCOPED_TRACE(text);
    std::map<std::string, double> times;
    for (const auto& entry : log)
      if (entry["text"] == text) times[entry["what"]] = entry["at"].get<double>();
    ASSERT_EQ(times.size(), 3u) << log.dump();
    EXPECT_GE(times["faded"] - times["added"], 2750) << log.dump();
    EXPECT_LE(times["faded"] - times["added"], 3000 + 1500) << log.dump();
    EXPECT_GE(times["removed"] - times["faded"], 250) << log.dump();
    EXPECT_LE(times["removed"] - times["faded"], 500 + 1500) << log.dump();
  }
}

}  // namespace
