// Notifications and the launcher badge as a site uses them: pages of real app windows call the
// page's Notification and Badging API (or the commands), on a private session bus with a
// notification server of the tests' own or dunst, watched from outside on the bus and the display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/config.hpp"
#include "app/invoke.hpp"
#include "app/notification.hpp"
#include "app/window.hpp"
#include "shell/launcher.hpp"
#include "shell/notification_center.hpp"
#include "support/app_harness.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/shell_harness.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Before anything touches the bus or the folders.
const std::string& bus = test::private_session_bus();
const test::TempHome& home = test::process_home();

const char* PAGE = R"(<!doctype html><title>page</title><p>notifications</p>
<script>
  // What the page's own feature detection finds while it loads.
  window.atLoad = {notification: Notification.name, setAppBadge: typeof navigator.setAppBadge,
                   clearAppBadge: typeof navigator.clearAppBadge,
                   hook: typeof window.__yarlNotificationClick};
  window.events = [];
  window.raise = (title, options) => {
    const n = new Notification(title, options);
    for (const type of ['show', 'click', 'close', 'error'])
      n.addEventListener(type, (e) => events.push(type + ':' + e.target.title));
    return n;
  };
</script>)";

const std::string APP_URI = "application://studio.brenwix.yarl.quillmere.desktop";

class Notifications : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<test::HttpServer>();
    server->route("/", test::HttpResponse::text(200, PAGE, "text/html"));
    auto config = yarl_test::shipped_app_config();
    config.windows[0].url = server->url("/");
    auto shell_config = yarl_test::shipped_shell_config();
    auto started = yarl_test::start_app(config, shell_config);
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
    auto app = harness->app();
    for (const char* label : {"yarl", "yarl-1"}) {
      auto built = app::window::create_app_window(app, config, shell_config, label);
      ASSERT_TRUE(built) << built.error().message;
      ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads(label) > 0; }, 15s));
      ASSERT_TRUE(built->set_title(std::string("notify-") + label));
      ASSERT_TRUE(built->show());
    }
    main = *app.get_window("yarl");
    other = *app.get_window("yarl-1");
    notifications = std::make_unique<test::FakeNotificationServer>();
    ASSERT_TRUE(notifications->start());
    // The server is asked without waiting; its answer comes through the main loop.
    app::notification::init(app);
    ASSERT_TRUE(harness->run_until(
        [] { return app::notification::NOTIFICATION_DELEGATE_INSTALLED.load(); }, 5s));
  }
  static void TearDownTestSuite() {
    notifications.reset();
    main = other = {};
    harness.reset();
  }

  void SetUp() override {
    if (!notifications) {
      notifications = std::make_unique<test::FakeNotificationServer>();
      ASSERT_TRUE(notifications->start());
    }
    app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(true);
    std::lock_guard lock(app::notification::dedupe().mutex);
    app::notification::dedupe().list.clear();
  }

  static json eval(const shell::Window& window, const std::string& js) {
    auto answer = harness->eval_json(window, js);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : json();
  }
  // A command from the page: {"ok": value} or {"err": text}.
  static json call(const shell::Window& window, const std::string& command,
                   const std::string& args_js) {
    return eval(window, "window.__YARL__.core.invoke(" + json(command).dump() + ", " + args_js +
                            ").then(v => ({ok: v === undefined ? null : v}), e => ({err: "
                            "String(e)}))");
  }
  static json notify(const shell::Window& window, const std::string& id, const std::string& title,
                     const std::string& body = "B") {
    return call(window, "send_notification",
                "{params: {id: " + json(id).dump() + ", title: " + json(title).dump() +
                    ", body: " + json(body).dump() + ", icon: ''}}");
  }
  // Runs statements in the page.
  static void run(const shell::Window& window, const std::string& statements) {
    eval(window, "(() => { " + statements + "; return null; })()");
  }
  static bool delivered_has(const std::string& identifier) {
    const auto all = delivered();
    return std::find(all.begin(), all.end(), identifier) != all.end();
  }
  static json events(const shell::Window& window) { return eval(window, "window.events"); }
  static bool wait_notified(std::size_t count) {
    return harness->run_until([&] { return notifications->notified().size() >= count; }, 5s);
  }
  static std::vector<std::string> delivered() {
    return shell::notifications::Center::default_center()->delivered();
  }
  // Lets replies and signals in flight arrive.
  static void settle() { harness->pump(150ms); }
  static test::xwin::WindowId x_window(const shell::Window& window) {
    auto found = test::xwin::visible_windows_titled("notify-" + window.label());
    EXPECT_EQ(found.size(), 1u) << window.label();
    return found.empty() ? 0 : found.front();
  }
  // Gives `window` the focus through the window manager, as a user's click on it would, and
  // waits until the other window's page has learnt that it lost it.
  static void focus(const shell::Window& window) {
    ASSERT_TRUE(test::xwin::activate(x_window(window)));
    ASSERT_TRUE(harness->run_until([&] { return window.is_focused().value_or(false); }));
    const shell::Window& away = window == main ? other : main;
    ASSERT_TRUE(harness->run_until([&] { return eval(away, "document.hasFocus()") == false; }));
  }

  static inline std::unique_ptr<test::HttpServer> server;
  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline std::unique_ptr<test::FakeNotificationServer> notifications;
  static inline shell::Window main, other;
};

const json NATIVE = {{"ok", {{"nativeClick", true}, {"suppressed", false}}}};
const json SUPPRESSED = {{"ok", {{"nativeClick", false}, {"suppressed", true}}}};
const json PLUGIN = {{"ok", {{"nativeClick", false}, {"suppressed", false}}}};

TEST_F(Notifications, APageNotificationReachesTheServerAndItsClickRaisesTheWindow) {
  const std::size_t before = notifications->notified().size();
  run(main, "window.events = []; window.n = raise('T', {body: 'B'})");
  ASSERT_TRUE(wait_notified(before + 1));
  const auto call = notifications->notified().back();
  EXPECT_EQ(call.summary, "T");
  EXPECT_EQ(call.body, "B");
  EXPECT_EQ(call.app_name, "Quillmere");
  EXPECT_EQ(call.text_hints.at("desktop-entry"), "studio.brenwix.yarl.quillmere");
  ASSERT_GE(call.actions.size(), 2u);
  EXPECT_EQ(call.actions[0], "default");
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:T"}; }));
  const std::string id = eval(main, "n._id").get<std::string>();
  EXPECT_EQ(delivered(), std::vector<std::string>{"yarl|" + id});

  // Minimized, then clicked: back, shown, focused, and the page hears the click.
  ASSERT_TRUE(test::xwin::minimize(x_window(main)));
  ASSERT_TRUE(harness->run_until([] { return main.is_minimized().value_or(false); }));
  notifications->click(call.id);
  EXPECT_TRUE(harness->run_until(
      [] { return !main.is_minimized().value_or(true) && main.is_focused().value_or(false); }));
  EXPECT_TRUE(harness->run_until([] { return events(main) == json{"show:T", "click:T"}; }));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(events(other), json::array());

  // Hidden, then clicked.
  run(main, "window.events = []; window.n = raise('T2', {body: 'B'})");
  ASSERT_TRUE(wait_notified(before + 2));
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:T2"}; }));
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(harness->run_until([] { return !main.is_visible().value_or(true); }));
  notifications->click(notifications->notified().back().id);
  EXPECT_TRUE(harness->run_until(
      [] { return main.is_visible().value_or(false) && main.is_focused().value_or(false); }));
  EXPECT_TRUE(harness->run_until([] { return events(main) == json{"show:T2", "click:T2"}; }));
}

// The page's texts are plain text: a server that reads markup in the body gets it escaped, on
// both paths; the title is never markup.
TEST_F(Notifications, TheBodyShowsAsWrittenAlsoWhereTheServerReadsMarkup) {
  const std::string title = "A & <B>";
  const std::string body = "Tom & Jerry <b>x</b>";
  const std::string escaped = "Tom &amp; Jerry &lt;b&gt;x&lt;/b&gt;";
  const struct Case {
    std::vector<std::string> capabilities;
    bool native;
    std::string shown;
  } cases[] = {
      {{"actions", "body", "body-markup"}, true, escaped},
      {{"actions", "body"}, true, body},
      {{"body", "body-markup"}, false, escaped},
      {{"body"}, false, body},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    notifications->set_capabilities(c.capabilities);
    app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(c.native);
    const std::size_t before = notifications->notified().size();
    EXPECT_EQ(notify(main, "markup" + std::to_string(n++), title, body),
              c.native ? NATIVE : PLUGIN);
    ASSERT_TRUE(wait_notified(before + 1));
    EXPECT_EQ(notifications->notified().back().summary, title);
    EXPECT_EQ(notifications->notified().back().body, c.shown);
    notifications->close_by_user(notifications->notified().back().id);
  }
  EXPECT_TRUE(harness->run_until([] { return delivered().empty(); }));
  notifications->set_capabilities({"actions", "body"});
  app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(true);
}

TEST_F(Notifications, CloseWithdrawsItFromTheServer) {
  const std::size_t before = notifications->notified().size();
  run(main, "window.events = []; window.n = raise('Closing', {body: 'B'})");
  ASSERT_TRUE(wait_notified(before + 1));
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:Closing"}; }));
  const std::uint32_t server_id = notifications->notified().back().id;
  run(main, "n.close(); n.close()");
  EXPECT_TRUE(harness->run_until([&] {
    const auto& closed = notifications->closed();
    return std::count(closed.begin(), closed.end(), server_id) == 1;
  }));
  EXPECT_TRUE(harness->run_until([] {
    return events(main) == json{"show:Closing", "close:Closing"};
  }));
  EXPECT_TRUE(delivered().empty());

  // Another window's notification with the same page id stays.
  ASSERT_EQ(notify(main, "same-id", "mine"), NATIVE);
  ASSERT_EQ(notify(other, "same-id", "theirs"), NATIVE);
  ASSERT_TRUE(wait_notified(before + 3));
  settle();
  EXPECT_EQ(call(main, "close_notification", "{id: 'same-id'}"), (json{{"ok", nullptr}}));
  settle();
  EXPECT_EQ(delivered(), std::vector<std::string>{"yarl-1|same-id"});
  EXPECT_EQ(notifications->open_ids(),
            std::vector<std::uint32_t>{notifications->notified().back().id});
  // Closed by the user on the server: forgotten.
  notifications->close_by_user(notifications->notified().back().id);
  EXPECT_TRUE(harness->run_until([] { return delivered().empty(); }));
}

TEST_F(Notifications, AnotherWindowsRepeatWithinASecondShowsOnce) {
  const std::size_t before = notifications->notified().size();
  EXPECT_EQ(notify(main, "d1", "Same", "message"), NATIVE);
  EXPECT_EQ(notify(other, "d2", "Same", "message"), SUPPRESSED);
  EXPECT_EQ(notify(main, "d3", "Same", "message"), NATIVE);
  ASSERT_TRUE(wait_notified(before + 2));
  settle();
  EXPECT_EQ(notifications->notified().size(), before + 2);

  // The page hears nothing of a suppressed one.
  run(other, "window.events = []; window.s = raise('Same', {body: 'message'})");
  settle();
  EXPECT_EQ(events(other), json::array());
  EXPECT_EQ(notifications->notified().size(), before + 2);
}

TEST_F(Notifications, IdsAreCheckedBeforeAnythingIsShown) {
  const std::size_t before = notifications->notified().size();
  const std::string length = "Notification id must be 1-64 characters";
  const std::string chars = "Notification id must be alphanumeric, '-' or '_'";
  const std::pair<std::string, std::string> cases[] = {
      {"", length},   {std::string(65, 'a'), length}, {"a b", chars},
      {"a.b", chars}, {"caf\xc3\xa9", chars},         {std::string(64, 'Z'), ""},
  };
  for (const auto& [id, error] : cases) {
    const json expected = error.empty() ? NATIVE : json{{"err", error}};
    EXPECT_EQ(notify(main, id, "id " + id), expected) << id;
    if (!error.empty()) {
      EXPECT_EQ(call(main, "close_notification", "{id: " + json(id).dump() + "}"),
                (json{{"err", error}}))
          << id;
    }
  }
  ASSERT_TRUE(wait_notified(before + 1));
  settle();
  EXPECT_EQ(notifications->notified().size(), before + 1);
}

TEST_F(Notifications, MalformedArgumentsAreTheShellsInvalidArgumentsError) {
  const std::size_t before = notifications->notified().size();
  (void)call(main, "set_dock_badge", "{count: 7}");
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  } cases[] = {
      {"send_notification", "{}", "params"},
      {"send_notification", "{params: 'x'}", "params"},
      {"send_notification", "{params: {id: 1, title: 'T', body: 'B', icon: ''}}", "params"},
      {"send_notification", "{params: {id: 'a', title: 'T', body: 'B'}}", "params"},
      {"send_notification", "{params: {id: 'a', title: 'T', body: 'B', icon: '', silent: 1}}",
       "params"},
      {"send_notification", "{params: ['a', 'T', 'B']}", "params"},
      {"send_notification", "{params: ['a', 'T', 'B', '', false, 1]}", "params"},
      {"close_notification", "{}", "id"},
      {"close_notification", "{id: 5}", "id"},
      {"set_dock_badge", "{count: 1.5}", "count"},
      {"set_dock_badge", "{count: '3'}", "count"},
      {"set_dock_badge", "{count: 9223372036854775808}", "count"},
      {"set_dock_badge_label", "{label: 5}", "label"},
      {"set_dock_badge_label", "{label: ['x']}", "label"},
  };
  for (const auto& c : cases) {
    const json answer = call(main, c.command, c.args);
    ASSERT_TRUE(answer.contains("err")) << c.command << " " << c.args << ": " << answer.dump();
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(std::string("invalid args `") + c.key +
                                                             "` for command `" + c.command + "`"))
        << answer.dump();
  }
  // The array form is accepted, with or without the fifth value.
  EXPECT_EQ(call(main, "send_notification", "{params: ['arr1', 'Array', 'one', '']}"), NATIVE);
  EXPECT_EQ(call(main, "send_notification", "{params: ['arr2', 'Array', 'two', '', true]}"),
            NATIVE);
  ASSERT_TRUE(wait_notified(before + 2));
  settle();
  EXPECT_EQ(notifications->notified().size(), before + 2);
  EXPECT_EQ(shell::launcher::badge(), "7");
  EXPECT_EQ(app::invoke::DOCK_BADGE_COUNT.load(), 7);
}

TEST_F(Notifications, AClickForAClosedWindowOnlyDropsIt) {
  auto config = yarl_test::shipped_app_config();
  config.windows[0].url = server->url("/");
  auto extra = app::window::create_app_window(harness->app(), config,
                                              yarl_test::shipped_shell_config(), "yarl-9");
  ASSERT_TRUE(extra);
  ASSERT_TRUE(harness->run_until([] { return harness->finished_loads("yarl-9") > 0; }, 15s));
  const std::size_t before = notifications->notified().size();
  ASSERT_EQ(notify(*extra, "gone", "Gone"), NATIVE);
  ASSERT_TRUE(wait_notified(before + 1));
  settle();
  ASSERT_TRUE(extra->destroy());
  ASSERT_TRUE(harness->run_until([] { return !harness->app().get_window("yarl-9"); }));
  ASSERT_TRUE(delivered_has("yarl-9|gone"));
  notifications->click(notifications->notified().back().id);
  EXPECT_TRUE(harness->run_until([] { return !delivered_has("yarl-9|gone"); }));
  EXPECT_EQ(eval(main, "1 + 1"), 2);

  // A page without the click hook: its window still comes back, and nothing fails.
  run(other, "delete window.__yarlNotificationClick");
  ASSERT_EQ(notify(other, "nohook", "No hook"), NATIVE);
  ASSERT_TRUE(wait_notified(before + 2));
  settle();
  ASSERT_TRUE(other.hide());
  ASSERT_TRUE(harness->run_until([] { return !other.is_visible().value_or(true); }));
  notifications->click(notifications->notified().back().id);
  EXPECT_TRUE(harness->run_until([] { return other.is_visible().value_or(false); }));
  EXPECT_EQ(eval(other, "typeof window.__yarlNotificationClick"), "undefined");
}

TEST_F(Notifications, WithoutAServerAtStartThePluginPathAnswersBothFlagsFalse) {
  notifications->stop();
  ASSERT_TRUE(
      harness->run_until([] { return !test::name_has_owner("org.freedesktop.Notifications"); }));
  // A fresh start without a server: the probe finds none.
  app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(false);
  app::notification::init(harness->app());
  harness->pump(1500ms);  // past the question's 1 s timeout
  EXPECT_FALSE(app::notification::NOTIFICATION_DELEGATE_INSTALLED.load());

  // Nobody to show it: an error text, at once.
  const auto started = std::chrono::steady_clock::now();
  const json answer = notify(main, "p0", "Nobody");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_TRUE(answer["err"].get<std::string>().starts_with("Failed to show notification: "));
  // The page hears "error".
  run(main, "window.events = []; raise('Nobody', {body: 'B'})");
  EXPECT_TRUE(harness->run_until([] { return events(main) == json{"error:Nobody"}; }));

  // A server that came later shows them through the plugin, icon included, without the click
  // action, and repeats from other windows are all shown.
  ASSERT_TRUE(notifications->start());
  const std::size_t before = notifications->notified().size();
  EXPECT_EQ(call(main, "send_notification",
                 "{params: {id: 'p1', title: 'Plain', body: 'B', icon: 'mail-unread'}}"),
            PLUGIN);
  EXPECT_EQ(notify(other, "p2", "Plain"), PLUGIN);
  ASSERT_TRUE(wait_notified(before + 2));
  EXPECT_EQ(notifications->notified()[before].icon, "mail-unread");
  EXPECT_TRUE(notifications->notified()[before].actions.empty());
  EXPECT_EQ(notifications->notified()[before].app_name, "Quillmere");

  // Without the native click, focusing the window soon after counts as the click on the latest
  // notification raised in the background.
  focus(other);
  run(main, "window.events = []; window.bg = raise('Background', {body: 'B'})");
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:Background"}; }));
  focus(main);
  EXPECT_TRUE(harness->run_until([] {
    return events(main) == json{"show:Background", "click:Background"};
  }));

  app::notification::init(harness->app());
  EXPECT_TRUE(harness->run_until(
      [] { return app::notification::NOTIFICATION_DELEGATE_INSTALLED.load(); }, 5s));
}

TEST_F(Notifications, AServerThatLeavesMidRunGivesErrorsAndTheAppGoesOn) {
  const std::size_t before = notifications->notified().size();
  ASSERT_EQ(notify(main, "m1", "Before"), NATIVE);
  ASSERT_TRUE(wait_notified(before + 1));
  settle();
  notifications->stop();
  auto* center = shell::notifications::Center::default_center();
  ASSERT_TRUE(harness->run_until([&] { return !center->server_present(); }));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(notify(main, "m2", "After"),
            (json{{"err",
                   "Failed to dispatch notification: the notification server has left the "
                   "session bus"}}));
  EXPECT_EQ(call(main, "close_notification", "{id: 'm1'}"), (json{{"ok", nullptr}}));
  EXPECT_EQ(eval(main, "1 + 1"), 2);

  // Back again: native delivery works as before.
  ASSERT_TRUE(notifications->start());
  ASSERT_TRUE(harness->run_until([&] { return center->server_present(); }));
  const std::size_t again = notifications->notified().size();
  EXPECT_EQ(notify(main, "m3", "Again"), NATIVE);
  EXPECT_TRUE(wait_notified(again + 1));
}

// A server that the bus starts on demand is not gone for good when it quits: the next
// notification starts it again.
TEST_F(Notifications, AServerTheBusStartsOnDemandComesBackWithTheNextNotification) {
  const fs::path config = home.path() / "dunst-on-demand" / "dunstrc";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[global]\n    monitor = 0\n    follow = none\n";
  const fs::path service = test::bus_service_dir() / "org.freedesktop.Notifications.service";
  std::ofstream(service)
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/dunst "
         "-config "
      << config.string() << "\n";
  ASSERT_TRUE(test::reload_bus_config());

  notifications->stop();
  auto* center = shell::notifications::Center::default_center();
  ASSERT_TRUE(harness->run_until([&] { return !center->server_present(); }));
  EXPECT_EQ(notify(main, "od1", "On demand"), NATIVE);
  const auto displayed = [] {
    return test::run_process("/usr/bin/dunstctl", {{"count", "displayed"}}).out;
  };
  EXPECT_TRUE(harness->run_until([&] { return displayed() == "1\n"; }, 10s));
  EXPECT_TRUE(harness->run_until([&] { return center->server_present(); }));
  EXPECT_TRUE(delivered_has("yarl|od1"));

  // Back to the tests' own server.
  const pid_t dunst = test::name_owner_pid("org.freedesktop.Notifications");
  fs::remove(service);
  ASSERT_TRUE(test::reload_bus_config());
  ASSERT_GT(dunst, 0);
  ::kill(dunst, SIGTERM);
  ASSERT_TRUE(
      harness->run_until([] { return !test::name_has_owner("org.freedesktop.Notifications"); }));
  ASSERT_TRUE(notifications->start());
  ASSERT_TRUE(harness->run_until([&] { return center->server_present(); }));
}

// ---- the badge ----------------------------------------------------------------------------

TEST_F(Notifications, BadgeCommandsShowOnTheLauncherEntry) {
  test::LauncherWatcher watcher;
  const json OK = {{"ok", nullptr}};
  const std::string too_long = "Badge label must be 16 characters or fewer";
  struct Step {
    const char* command;
    const char* args;
    json answer;
    std::optional<std::string> badge;
    std::int64_t count;
  } steps[] = {
      {"clear_dock_badge", "{}", OK, std::nullopt, 0},
      {"increment_dock_badge", "{}", OK, "1", 1},
      {"increment_dock_badge", "{}", OK, "2", 2},
      {"increment_dock_badge", "{}", OK, "3", 3},
      {"set_dock_badge", "{count: 99999}", OK, "99999", 99999},
      {"increment_dock_badge", "{}", OK, "99999", 99999},
      {"set_dock_badge", "{count: 5}", OK, "5", 5},
      {"increment_dock_badge", "{}", OK, "6", 6},
      {"set_dock_badge", "{count: 0}", OK, std::nullopt, 0},
      {"set_dock_badge", "{count: 4}", OK, "4", 4},
      {"set_dock_badge", "{count: -3}", OK, std::nullopt, 0},
      {"set_dock_badge", "{count: 4}", OK, "4", 4},
      {"set_dock_badge", "{}", OK, std::nullopt, 0},
      {"set_dock_badge", "{count: 4}", OK, "4", 4},
      {"set_dock_badge", "{count: null}", OK, std::nullopt, 0},
      {"set_dock_badge", "{count: 4}", OK, "4", 4},
      {"set_dock_badge", "{count: 100000}", OK, std::nullopt, 0},
      {"set_dock_badge", "{count: 8}", OK, "8", 8},
      {"set_dock_badge_label", "{label: '\u2022'}", OK, "\u2022", 0},
      {"increment_dock_badge", "{}", OK, "1", 1},
      {"set_dock_badge_label", "{label: '  new\u3000'}", OK, "new", 0},
      {"set_dock_badge_label", "{label: 'abcdefghijklmnop'}", OK, "abcdefghijklmnop", 0},
      {"set_dock_badge", "{count: 2}", OK, "2", 2},
      {"set_dock_badge_label", "{label: 'abcdefghijklmnopq'}", json{{"err", too_long}}, "2", 0},
      {"set_dock_badge_label",
       "{label: '\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9'}",
       OK,
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9",
       0},
      {"set_dock_badge_label", "{label: '   '}", OK, std::nullopt, 0},
      {"set_dock_badge_label", "{label: 'x'}", OK, "x", 0},
      {"set_dock_badge_label", "{}", OK, std::nullopt, 0},
      {"clear_dock_badge", "{}", OK, std::nullopt, 0},
  };
  for (const auto& step : steps) {
    const std::string what = std::string(step.command) + " " + step.args;
    EXPECT_EQ(call(main, step.command, step.args), step.answer) << what;
    settle();
    EXPECT_EQ(shell::launcher::badge(), step.badge) << what;
    EXPECT_EQ(app::invoke::DOCK_BADGE_COUNT.load(), step.count) << what;
  }
  // Every shown change went out as the launcher entry's signal, for the desktop entry's URI.
  ASSERT_TRUE(harness->run_until([&] { return watcher.updates().size() >= 3; }));
  for (const auto& update : watcher.updates()) EXPECT_EQ(update.app_uri, APP_URI);
  bool saw_three = false, saw_label = false;
  for (const auto& update : watcher.updates()) {
    if (update.count == 3 && update.count_visible == true) saw_three = true;
    if (update.count_visible == false && update.urgent == true) saw_label = true;
  }
  EXPECT_TRUE(saw_three);
  EXPECT_TRUE(saw_label);
  const auto& last = watcher.updates().back();
  EXPECT_EQ(last.count_visible, false);
  EXPECT_EQ(last.urgent, false);
}

TEST_F(Notifications, UnreadNotificationsCountOnTheBadgeUntilTheNextInteraction) {
  (void)call(main, "clear_dock_badge", "{}");
  run(main, "navigator.clearAppBadge()");
  focus(other);
  const std::size_t before = notifications->notified().size();
  run(main, "window.events = []; raise('U1', {body: 'one'}); raise('U2', {body: 'two'})");
  ASSERT_TRUE(wait_notified(before + 2));
  EXPECT_TRUE(harness->run_until([] { return shell::launcher::badge() == "2"; }));

  // A real click in the page reads them.
  const auto window = x_window(main);
  ASSERT_TRUE(test::run_process(
                  "/usr/bin/xdotool",
                  {{"mousemove", "--window", std::to_string(window), "200", "200", "click", "1"}})
                  .exited);
  EXPECT_TRUE(harness->run_until([] { return shell::launcher::badge() == std::nullopt; }));

  // The page that sets its badge itself turns the automatic count off.
  eval(main, "navigator.setAppBadge(4)");
  EXPECT_TRUE(harness->run_until([] { return shell::launcher::badge() == "4"; }));
  focus(other);
  run(main, "raise('U3', {body: 'three'})");
  ASSERT_TRUE(wait_notified(before + 3));
  ASSERT_TRUE(harness->run_until([] { return events(main).size() == 3; }));
  settle();
  EXPECT_EQ(shell::launcher::badge(), "4");
  ASSERT_TRUE(test::run_process(
                  "/usr/bin/xdotool",
                  {{"mousemove", "--window", std::to_string(window), "200", "200", "click", "1"}})
                  .exited);
  settle();
  EXPECT_EQ(shell::launcher::badge(), "4");

  // The Badging API's counts.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"navigator.setAppBadge(3.7)", "3"},         {"navigator.setAppBadge(250000)", "99999"},
      {"navigator.setAppBadge(0)", std::nullopt},  {"navigator.setAppBadge()", "\u2022"},
      {"navigator.setAppBadge(-1)", std::nullopt}, {"navigator.setAppBadge(6)", "6"},
      {"navigator.clearAppBadge()", std::nullopt},
  };
  for (const auto& [js, badge] : cases) {
    EXPECT_EQ(eval(main, std::string(js) + ".then(() => 'resolved')"), "resolved") << js;
    EXPECT_TRUE(harness->run_until([&] { return shell::launcher::badge() == badge; })) << js;
  }
  for (const char* bad : {"NaN", "'3'", "Infinity"})
    EXPECT_EQ(eval(main, std::string("navigator.setAppBadge(") + bad +
                             ").then(() => 'resolved', e => e instanceof TypeError && e.message)"),
              "Badge count must be a finite number.")
        << bad;
}

TEST_F(Notifications, ThePageSideNotificationLooksLikeTheWebOne) {
  const json answer = eval(main, R"((async () => {
    const n = new Notification('P', {tag: 't', icon: '/icon.png', silent: true, data: {a: 1}});
    const seen = {title: n.title, body: n.body, tag: n.tag, dir: n.dir, icon: n.icon,
                  silent: n.silent, data: n.data, id: /^yarl-\d+-[0-9a-z]{1,8}$/.test(n._id),
                  hidden: Object.keys(n).includes('_id'), onclick: n.onclick};
    const replaced = new Notification('Q', {tag: 't'});
    let closed = false;
    n.onclose = () => { closed = true; };
    await new Promise((r) => setTimeout(r, 50));
    Notification.permission = 'denied';
    const permission = await Notification.requestPermission();
    Notification.permission = 'granted';
    replaced.close();
    return {seen, closed, permission, isBridge: window.Notification === n.constructor};
  })())");
  EXPECT_EQ(answer["seen"]["title"], "P");
  EXPECT_EQ(answer["seen"]["body"], "");
  EXPECT_EQ(answer["seen"]["dir"], "auto");
  EXPECT_EQ(answer["seen"]["icon"], server->url("/icon.png"));
  EXPECT_EQ(answer["seen"]["id"], true);
  EXPECT_EQ(answer["seen"]["hidden"], false);
  EXPECT_EQ(answer["seen"]["onclick"], nullptr);
  EXPECT_EQ(answer["closed"], true);
  EXPECT_EQ(answer["permission"], "denied");
  EXPECT_EQ(answer["isBridge"], true);
  // The bridge is in place before the page's own scripts run.
  EXPECT_EQ(eval(main, "window.atLoad"), (json{{"notification", "YarlNotification"},
                                               {"setAppBadge", "function"},
                                               {"clearAppBadge", "function"},
                                               {"hook", "function"}}));
}

TEST_F(Notifications, TheBridgeClosesReplacedAndEarlyClosedNotifications) {
  // A second notification with the same tag closes the first before it is sent.
  const std::size_t before = notifications->notified().size();
  run(main, "window.events = []; window.a = raise('A', {tag: 't'})");
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:A"}; }));
  // The page hears "show" at once; the server may see it a little later.
  std::uint32_t first = 0;
  ASSERT_TRUE(harness->run_until([&] {
    for (const auto& call : notifications->notified())
      if (call.summary == "A") first = call.id;
    return first != 0;
  }));
  run(main, "window.b = raise('B', {tag: 't'})");
  // "close" comes in a task of its own, so the reply for B may come before or after it.
  EXPECT_TRUE(harness->run_until([] {
    const json seen = events(main);
    return seen == json{"show:A", "close:A", "show:B"} ||
           seen == json{"show:A", "show:B", "close:A"};
  })) << events(main).dump();
  EXPECT_TRUE(harness->run_until([&] {
    const auto closed = notifications->closed();
    return std::find(closed.begin(), closed.end(), first) != closed.end();
  }));

  run(main, "b.close()");
  ASSERT_TRUE(harness->run_until([] { return events(main).back() == "close:B"; }));

  // The 201st live notification closes the oldest.
  run(main,
      "window.events = []; window.many = []; for (let i = 0; i < 201; i++) many.push(raise('M' + "
      "i, {body: 'B'}))");
  EXPECT_TRUE(harness->run_until([] {
    const json seen = events(main);
    return std::count(seen.begin(), seen.end(), "show:M200") == 1;
  }));
  settle();
  const json seen = events(main);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "close:M0"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "close:M1"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "show:M0"), 0);
  run(main, "many.forEach((n) => n.close())");
  ASSERT_TRUE(harness->run_until([] { return events(main).size() >= 401; }));

  // Closed before the reply: no "show", no count, and it is withdrawn from the server.
  (void)call(main, "clear_dock_badge", "{}");
  run(main, "window.events = []; const q = raise('Quick', {body: 'B'}); q.close()");
  std::uint32_t quick = 0;
  ASSERT_TRUE(harness->run_until([&] {
    for (const auto& call : notifications->notified())
      if (call.summary == "Quick") quick = call.id;
    return quick != 0;
  })) << notifications->notified().size() - before
      << " notified";
  EXPECT_TRUE(harness->run_until([&] {
    const auto closed = notifications->closed();
    return std::find(closed.begin(), closed.end(), quick) != closed.end();
  }));
  settle();
  EXPECT_EQ(events(main), json{"close:Quick"});
  EXPECT_EQ(shell::launcher::badge(), std::nullopt);
  const auto open = notifications->open_ids();
  EXPECT_EQ(std::find(open.begin(), open.end(), quick), open.end());

  // Suppressed here because another window showed it: that window counted it, and reading here
  // still clears the automatic badge.
  run(other, "raise('Twice', {body: 'B'})");
  run(main, "raise('Twice', {body: 'B'})");
  EXPECT_TRUE(harness->run_until([] { return shell::launcher::badge() == "1"; }));
  settle();
  EXPECT_EQ(events(main), json{"close:Quick"});
  ASSERT_TRUE(test::run_process("/usr/bin/xdotool",
                                {{"mousemove", "--window", std::to_string(x_window(main)), "200",
                                  "200", "click", "1"}})
                  .exited);
  EXPECT_TRUE(harness->run_until([] { return shell::launcher::badge() == std::nullopt; }));
}

// A panel finds the desktop entry (name and icon) for the windows through their WM class.
TEST_F(Notifications, WindowsCarryTheDesktopEntrysClass) {
  for (const auto& window : {main, other}) {
    const auto xprop = test::run_process(
        "/usr/bin/xprop", {{"-id", std::to_string(x_window(window)), "WM_CLASS", "_NET_WM_ICON"}});
    EXPECT_NE(xprop.out.find("WM_CLASS(STRING) = \"studio.brenwix.yarl.quillmere\", \"Quillmere\""),
              std::string::npos)
        << xprop.out;
    // The icon in the sizes a panel draws.
    std::string sizes;
    const std::regex size_pattern(R"(Icon \((\d+) x \d+\))");
    for (std::sregex_iterator it(xprop.out.begin(), xprop.out.end(), size_pattern), end; it != end;
         ++it)
      sizes += (*it)[1].str() + " ";
    EXPECT_EQ(sizes, "16 24 32 48 64 128 ");
  }
}

// ---- a real server and a real click -------------------------------------------------------

TEST_F(Notifications, DunstShowsItAndARealClickOnTheBubbleRaisesTheWindow) {
  notifications.reset();
  ASSERT_TRUE(
      harness->run_until([] { return !test::name_has_owner("org.freedesktop.Notifications"); }));
  test::Dunst dunst(home.path() / "dunst");
  ASSERT_TRUE(dunst.ready());
  app::notification::init(harness->app());
  ASSERT_TRUE(harness->run_until(
      [] { return app::notification::NOTIFICATION_DELEGATE_INSTALLED.load(); }, 5s));

  run(main, "window.events = []; window.n = raise('From dunst', {body: 'Click me'})");
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:From dunst"}; }));
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; }, 5s));
  ASSERT_TRUE(test::xwin::minimize(x_window(main)));
  ASSERT_TRUE(harness->run_until([] { return main.is_minimized().value_or(false); }));

  // The bubble is dunst's own window at the top left.
  std::vector<test::xwin::WindowId> bubbles;
  ASSERT_TRUE(harness->run_until([&] {
    auto found = test::run_process("/usr/bin/xdotool",
                                   {{"search", "--onlyvisible", "--classname", "Dunst"}});
    bubbles.clear();
    std::istringstream ids(found.out);
    for (test::xwin::WindowId id; ids >> id;) bubbles.push_back(id);
    return !bubbles.empty();
  }));
  ASSERT_TRUE(test::run_process("/usr/bin/xdotool",
                                {{"mousemove", "--window", std::to_string(bubbles.front()), "30",
                                  "10", "click", "1"}})
                  .exited);
  EXPECT_TRUE(harness->run_until(
      [] { return !main.is_minimized().value_or(true) && main.is_focused().value_or(false); }));
  EXPECT_TRUE(harness->run_until([] {
    return events(main) == json{"show:From dunst", "click:From dunst"};
  }));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(dunst.ctl({"count", "displayed"}), "0\n");
  const std::string history = dunst.ctl({"history"});
  EXPECT_NE(history.find("From dunst"), std::string::npos) << history;
  EXPECT_NE(history.find("Quillmere"), std::string::npos) << history;

  // close() withdraws from dunst too.
  run(main, "window.events = []; window.n = raise('Withdrawn', {body: 'B'})");
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; }, 5s));
  run(main, "n.close()");
  EXPECT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "0\n"; }, 5s));

  // dunst reads markup in the body: the page's text shows as written, not in bold.
  run(main, "raise('Markup', {body: 'Tom & Jerry <b>x</b>'})");
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; }, 5s));
  (void)dunst.ctl({"close-all"});
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "0\n"; }, 5s));
  const json shown = json::parse(dunst.ctl({"history"}), nullptr, false);
  std::string message;
  if (shown.contains("data") && !shown["data"].empty())
    for (const auto& entry : shown["data"][0])
      if (entry["summary"]["data"] == "Markup") message = entry["message"]["data"];
  EXPECT_NE(message.find("Tom &amp; Jerry &lt;b&gt;x&lt;/b&gt;"), std::string::npos) << message;
  dunst.stop();
}

}  // namespace
