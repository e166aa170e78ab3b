// Notifications and the launcher badge as a site uses them: pages of real app windows call the
// page's Notification and Badging API (or the commands), on a private session bus with a
// notification server of the tests' own or dunst, watched from outside on the bus and the display.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/config.hpp"
#include "app/invoke.hpp"
#include "app/navigation.hpp"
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
using Clock = std::chrono::steady_clock;

// A repeat from another window counts as one only within a second of the first. Whether the calls
// of a round came within it is told by the test's clock around them, which can only make the span
// look longer; a round that took a second or more cannot tell, and only a loaded machine is that
// slow, so it is done again.
constexpr int kRounds = 5;
bool within_the_second(Clock::time_point start) { return Clock::now() - start < 1s; }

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
  window.clicks = 0;
  document.addEventListener('click', () => { window.clicks += 1; }, true);
  window.raise = (title, options) => {
    const n = new Notification(title, options);
    for (const type of ['show', 'click', 'close', 'error'])
      n.addEventListener(type, (e) => events.push(type + ':' + e.target.title));
    return n;
  };
</script>)";

const std::string APP_URI = "application://studio.brenwix.yarl.quillmere.desktop";
// The icon the desktop entry names.
const std::string APP_ICON = "studio.brenwix.yarl.quillmere";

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
      ASSERT_TRUE(harness->run_until([&] { return harness->finished_loads(label) > 0; }));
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
        [] { return app::notification::NOTIFICATION_DELEGATE_INSTALLED.load(); }, 30s));
  }
  static void TearDownTestSuite() {
    notifications.reset();
    main = other = {};
    harness.reset();
  }

  // Every case starts from the same state, whatever ran before: the tests' own server as it
  // starts, nothing shown on it and nothing delivered that the app still remembers.
  void SetUp() override {
    if (!notifications) {
      notifications = std::make_unique<test::FakeNotificationServer>();
      ASSERT_TRUE(notifications->start());
    }
    notifications->set_capabilities({"actions", "body"});
    notifications->refuse_information(false);
    notifications->set_notify_answer({});
    for (const std::uint32_t id : notifications->open_ids()) notifications->close_by_user(id);
    ASSERT_TRUE(harness->run_until([] { return delivered().empty(); }));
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
  // Loads the window's page again: a page whose bridge has seen nothing yet. The page's title is
  // the same, so the window keeps the one by which the tests find it on the display.
  static void fresh_page(const shell::Window& window) {
    const int loads = harness->finished_loads(window.label());
    app::navigation::reload_webview(window);
    ASSERT_TRUE(
        harness->run_until([&] { return harness->finished_loads(window.label()) > loads; }));
  }
  static bool wait_notified(std::size_t count) {
    return harness->run_until([&] { return notifications->notified().size() >= count; });
  }
  // Until the tests' server has been asked to close the notification it answered `id` for.
  static bool wait_closed(std::uint32_t id) {
    return harness->run_until([&] {
      const auto closed = notifications->closed();
      return std::find(closed.begin(), closed.end(), id) != closed.end();
    });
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
  // A real click into the page of `window`, brought to the top first (the windows overlap, and
  // which one lies on top depends on what ran before); waits until the page has had it.
  static void click_page(const shell::Window& window) {
    const auto id = std::to_string(x_window(window));
    const json before = eval(window, "window.clicks");
    ASSERT_TRUE(test::run_process("/usr/bin/xdotool", {{"windowraise", id}}).exited);
    ASSERT_TRUE(test::run_process("/usr/bin/xdotool",
                                  {{"mousemove", "--window", id, "200", "200", "click", "1"}})
                    .exited);
    ASSERT_TRUE(harness->run_until([&] { return eval(window, "window.clicks") != before; }))
        << "the click did not reach " << window.label();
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
  run(other, "window.events = []");
  run(main, "window.events = []; window.n = raise('T', {body: 'B'})");
  ASSERT_TRUE(wait_notified(before + 1));
  const auto call = notifications->notified().back();
  EXPECT_EQ(call.summary, "T");
  EXPECT_EQ(call.body, "B");
  EXPECT_EQ(call.app_name, "Quillmere");
  EXPECT_EQ(call.text_hints.at("desktop-entry"), "studio.brenwix.yarl.quillmere");
  EXPECT_EQ(call.icon, APP_ICON);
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

// Only the notification server reports clicks: the same signal from another client on the bus,
// sent to everyone or to the app alone, does nothing.
TEST_F(Notifications, AClickForgedByAnotherBusClientDoesNothing) {
  const std::size_t before = notifications->notified().size();
  run(main, "window.events = []; window.n = raise('Forged', {body: 'B'})");
  ASSERT_TRUE(wait_notified(before + 1));
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:Forged"}; }));
  const std::uint32_t id = notifications->notified().back().id;
  const std::string identifier = "yarl|" + eval(main, "n._id").get<std::string>();
  ASSERT_TRUE(harness->run_until([&] { return delivered_has(identifier); }));
  ASSERT_TRUE(test::xwin::minimize(x_window(main)));
  ASSERT_TRUE(harness->run_until([] { return main.is_minimized().value_or(false); }));

  GError* error = nullptr;
  GDBusConnection* app_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(app_bus, nullptr) << (error ? error->message : "");
  const std::string app_name = g_dbus_connection_get_unique_name(app_bus);
  g_object_unref(app_bus);
  for (const std::string& destination : {std::string(), app_name}) {
    SCOPED_TRACE(destination.empty() ? "to everyone" : "to the app");
    test::forge_action_invoked(id, "default", destination);
    harness->pump(300ms);
    EXPECT_TRUE(main.is_minimized().value_or(false));
    EXPECT_EQ(events(main), json{"show:Forged"});
    EXPECT_TRUE(delivered_has(identifier));
    const auto closed = notifications->closed();
    EXPECT_EQ(std::find(closed.begin(), closed.end(), id), closed.end());
  }

  // The server's own click still works.
  notifications->click(id);
  EXPECT_TRUE(harness->run_until(
      [] { return !main.is_minimized().value_or(true) && main.is_focused().value_or(false); }));
  EXPECT_TRUE(harness->run_until([] {
    return events(main) == json{"show:Forged", "click:Forged"};
  }));
  EXPECT_FALSE(delivered_has(identifier));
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
    // A server that does not tell its information is never taken for one: the plugin path.
    notifications->refuse_information(!c.native);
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
  notifications->refuse_information(false);
  app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(true);
}

// A D-Bus string ends at a NUL character: a text that holds one is refused on every path, not
// shown cut short.
TEST_F(Notifications, ATextWithANulCharacterIsRefusedNotCut) {
  const std::string cannot = " holds a NUL character, which a notification cannot carry";
  const struct Case {
    bool native;
    const char* command;
    const char* args;
    std::string error;
  } cases[] = {
      {true, "send_notification",
       "{params: {id: 'nul1', title: 'Hello\\u0000world', body: 'B', icon: ''}}",
       "Failed to show notification: the title" + cannot},
      {true, "send_notification", "{params: {id: 'nul2', title: 'T', body: 'B\\u0000x', icon: ''}}",
       "Failed to show notification: the body" + cannot},
      {false, "send_notification",
       "{params: {id: 'nul3', title: 'Hello\\u0000world', body: 'B', icon: ''}}",
       "Failed to show notification: the title" + cannot},
      {false, "send_notification",
       "{params: {id: 'nul4', title: 'T', body: 'B', icon: 'mail\\u0000unread'}}",
       "Failed to show notification: the icon" + cannot},
  };
  const std::size_t before = notifications->notified().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    notifications->refuse_information(!c.native);
    app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(c.native);
    EXPECT_EQ(call(main, c.command, c.args), (json{{"err", c.error}}));
  }
  notifications->refuse_information(false);
  app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(true);
  // The shell's notification plugin refuses it too.
  std::optional<shell::Result<void>> shown;
  shell::notifications::show(shell::notifications::Sender::of(harness->app()), "T",
                             std::string("B\0x", 3), "", false,
                             [&](shell::Result<void> result) { shown = result; });
  ASSERT_TRUE(harness->run_until([&] { return shown.has_value(); }));
  ASSERT_FALSE(*shown);
  EXPECT_EQ(shown->error().message, "the body" + cannot);
  settle();
  EXPECT_EQ(notifications->notified().size(), before);
  EXPECT_TRUE(delivered().empty());

  // Nothing was recorded: another window's same message is shown.
  EXPECT_EQ(notify(other, "nul5", "Hello"), NATIVE);
  const std::uint32_t nul5 = notifications->notified().back().id;
  EXPECT_EQ(call(other, "close_notification", "{id: 'nul5'}"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(harness->run_until([] { return delivered().empty(); }));
  // The withdrawal travels to the server after the answer: the next case counts the server's
  // closes, so this one must have arrived first.
  EXPECT_TRUE(wait_closed(nul5));
}

// The page learns what the server made of its notification: one the server refuses is a failure
// with the server's own message on both paths, and the page's Notification hears "error"; one it
// does not answer fails once the call's wait has run out. Nothing of either is left to click or
// withdraw, and the server's next one is shown again, its click coming back to the page.
TEST_F(Notifications, ANotificationTheServerRefusesIsAFailureOnBothPaths) {
  using Answer = test::NotifyAnswer;
  const std::string refused = "Failed to show notification: no more bubbles";
  const std::string unanswered =
      "Failed to show notification: the notification server did not answer: ";
  const struct Case {
    bool native;
    Answer::Kind answer;
    std::string error;  // the whole text; for an unanswered one its start (GLib's own follows)
  } cases[] = {
      {true, Answer::Refused, refused},
      {false, Answer::Refused, refused},
      {true, Answer::Unanswered, unanswered},
      {false, Answer::Unanswered, unanswered},
  };
  const json OK = {{"ok", nullptr}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "refused" + std::to_string(n++);
    SCOPED_TRACE(id);
    notifications->refuse_information(!c.native);
    app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(c.native);
    notifications->set_notify_answer(
        {c.answer, "org.freedesktop.DBus.Error.Failed", "no more bubbles"});
    const std::size_t before = notifications->notified().size();
    const std::size_t closed = notifications->closed().size();

    run(main, "window.events = []; window.n = raise(" + json(id).dump() + ", {body: 'page'})");
    const auto asked = Clock::now();
    const json answer = notify(main, id, id, "command");
    const std::string error = answer.contains("err") ? answer["err"].get<std::string>() : "";
    if (c.answer == Answer::Refused) {
      EXPECT_EQ(error, c.error) << answer.dump();
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << answer.dump();
      EXPECT_GE(Clock::now() - asked, 4500ms) << "not the call's own wait";
    }
    // A refused message still counts for the other windows' repeats within the second.
    if (c.native && c.answer == Answer::Refused) {
      const json repeat = notify(other, id + "again", id, "command");
      if (within_the_second(asked))
        EXPECT_EQ(repeat, SUPPRESSED);
      else
        std::printf("[ note     ] the repeat came a second or more later\n");
    }
    EXPECT_TRUE(harness->run_until([&] { return events(main) == json{"error:" + id}; }))
        << events(main).dump();
    EXPECT_EQ(notifications->notified().size(), before + 2) << "the server was not asked";

    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(call(main, "close_notification", "{id: " + json(id).dump() + "}"), OK);
    run(main, "n.close()");
    settle();
    EXPECT_EQ(notifications->closed().size(), closed);
    EXPECT_EQ(events(main), json{"error:" + id});
  }

  // A server that shows it: "show", the native click, and the click comes back to the page.
  notifications->set_notify_answer({});
  notifications->refuse_information(false);
  app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(true);
  const std::size_t before = notifications->notified().size();
  run(main, "window.events = []; window.n = raise('Shown', {body: 'page'})");
  EXPECT_EQ(notify(main, "shown", "Shown", "command"), NATIVE);
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:Shown"}; }));
  ASSERT_TRUE(wait_notified(before + 2));
  const auto calls = notifications->notified();
  const auto from_page = std::find_if(calls.begin() + before, calls.end(), [](const auto& call) {
    return call.summary == "Shown" && call.body == "page";
  });
  ASSERT_NE(from_page, calls.end());
  notifications->click(from_page->id);
  EXPECT_TRUE(harness->run_until([] { return events(main) == json{"show:Shown", "click:Shown"}; }));
}

// A page text cut inside a surrogate pair (as String.prototype.slice leaves it) reaches the server
// with U+FFFD in place of the lone half, as a browser hands such text to the system; a whole pair
// stays the one character it is. On both paths.
TEST_F(Notifications, ALoneSurrogateInAPageTextShowsAsAReplacementCharacter) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "plugin");
    notifications->refuse_information(!native);
    app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(native);
    const std::size_t before = notifications->notified().size();
    const std::string id = native ? "'cut1'" : "'cut2'";
    EXPECT_EQ(call(main, "send_notification",
                   "{params: {id: " + id + R"(, title: 'x\uD800y', body: '\uDE00 and \uD83D\uDE00',
                               icon: ''}})"),
              native ? NATIVE : PLUGIN);
    ASSERT_TRUE(wait_notified(before + 1));
    EXPECT_EQ(notifications->notified().back().summary, "x\uFFFDy");
    EXPECT_EQ(notifications->notified().back().body, "\uFFFD and \U0001F600");
    notifications->close_by_user(notifications->notified().back().id);
  }
  notifications->refuse_information(false);
  app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(true);
  EXPECT_TRUE(harness->run_until([] { return delivered().empty(); }));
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
  // The withdrawal goes to the server without waiting for it: once it is there, the other
  // window's notification is still open, and stays so.
  const std::vector<std::uint32_t> theirs{notifications->notified().back().id};
  EXPECT_TRUE(harness->run_until([&] { return notifications->open_ids() == theirs; }));
  settle();
  EXPECT_EQ(delivered(), std::vector<std::string>{"yarl-1|same-id"});
  EXPECT_EQ(notifications->open_ids(), theirs);
  // Closed by the user on the server: forgotten.
  notifications->close_by_user(notifications->notified().back().id);
  EXPECT_TRUE(harness->run_until([] { return delivered().empty(); }));
}

TEST_F(Notifications, AnotherWindowsRepeatWithinASecondShowsOnce) {
  for (int round = 1; round <= kRounds; ++round) {
    const std::string title = "Same " + std::to_string(round);
    const std::size_t before = notifications->notified().size();
    const auto start = Clock::now();
    EXPECT_EQ(notify(main, "d1", title, "message"), NATIVE);
    const json repeat = notify(other, "d2", title, "message");
    const json again = notify(main, "d3", title, "message");
    // The page hears nothing of a suppressed one: its bridge has had the answer once the command
    // sent after it from the same page is answered.
    const json after =
        eval(other, "window.events = [], window.s = raise(" + json(title).dump() +
                        ", {body: 'message'}), window.__YARL__.core.invoke('send_notification', "
                        "{params: {id: 'd4', title: " +
                        json(title).dump() + ", body: 'message', icon: ''}})");
    const bool within = within_the_second(start);
    ASSERT_TRUE(wait_notified(before + 2));
    settle();
    if (!within) {
      std::printf("[ note     ] round %d took a second or more\n", round);
      continue;
    }
    EXPECT_EQ(repeat, SUPPRESSED);
    EXPECT_EQ(again, NATIVE) << "the same window's repeat";
    EXPECT_EQ((json{{"ok", after}}), SUPPRESSED);
    EXPECT_EQ(events(other), json::array());
    EXPECT_EQ(notifications->notified().size(), before + 2);
    return;
  }
  FAIL() << "no round of calls came within a second";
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
  ASSERT_TRUE(harness->run_until([] { return harness->finished_loads("yarl-9") > 0; }));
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

  // Nobody to show it: an error text, at once, rather than once the call's wait has run out.
  const json answer = notify(main, "p0", "Nobody");
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_TRUE(answer["err"].get<std::string>().starts_with("Failed to show notification: "));
  EXPECT_EQ(answer["err"].get<std::string>().find("did not answer"), std::string::npos)
      << answer.dump();
  // The page hears "error".
  run(main, "window.events = []; raise('Nobody', {body: 'B'})");
  EXPECT_TRUE(harness->run_until([] { return events(main) == json{"error:Nobody"}; }));

  // A server that came later but does not tell its information shows them through the plugin,
  // with the page's icon or else the app's, without the click action, and repeats from other
  // windows are all shown.
  notifications->refuse_information(true);
  ASSERT_TRUE(notifications->start());
  const std::size_t before = notifications->notified().size();
  EXPECT_EQ(call(main, "send_notification",
                 "{params: {id: 'p1', title: 'Plain', body: 'B', icon: 'mail-unread'}}"),
            PLUGIN);
  EXPECT_EQ(notify(other, "p2", "Plain"), PLUGIN);
  ASSERT_TRUE(wait_notified(before + 2));
  EXPECT_EQ(notifications->notified()[before].icon, "mail-unread");
  EXPECT_EQ(notifications->notified()[before + 1].icon, APP_ICON);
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

  notifications->refuse_information(false);
  app::notification::init(harness->app());
  EXPECT_TRUE(harness->run_until(
      [] { return app::notification::NOTIFICATION_DELEGATE_INSTALLED.load(); }, 30s));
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
  EXPECT_TRUE(harness->run_until([&] { return displayed() == "1\n"; }));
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
    std::optional<std::int64_t> launcher_count = std::nullopt;  // the count the launcher shows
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
      // A label of digits shows as a count, kept within the counts' limit.
      {"set_dock_badge_label", "{label: '42'}", OK, "42", 0, 42},
      {"set_dock_badge_label", "{label: '123456'}", OK, "123456", 0, 99999},
      {"set_dock_badge_label", "{label: '0000000000123456'}", OK, "0000000000123456", 0, 99999},
      {"set_dock_badge_label", "{label: '   '}", OK, std::nullopt, 0},
      {"set_dock_badge_label", "{label: 'x'}", OK, "x", 0},
      {"set_dock_badge_label", "{}", OK, std::nullopt, 0},
      {"clear_dock_badge", "{}", OK, std::nullopt, 0},
  };
  for (const auto& step : steps) {
    const std::string what = std::string(step.command) + " " + step.args;
    const std::size_t updates = watcher.updates().size();
    EXPECT_EQ(call(main, step.command, step.args), step.answer) << what;
    settle();
    EXPECT_EQ(shell::launcher::badge(), step.badge) << what;
    EXPECT_EQ(app::invoke::DOCK_BADGE_COUNT.load(), step.count) << what;
    if (step.launcher_count) {
      ASSERT_TRUE(harness->run_until([&] { return watcher.updates().size() > updates; })) << what;
      EXPECT_EQ(watcher.updates().back().count, step.launcher_count) << what;
      EXPECT_EQ(watcher.updates().back().count_visible, true) << what;
    }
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
  click_page(main);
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
  click_page(main);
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
  // The page hears "show" once the server has answered.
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
  EXPECT_TRUE(wait_closed(first));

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
  EXPECT_TRUE(wait_closed(quick));
  settle();
  EXPECT_EQ(events(main), json{"close:Quick"});
  EXPECT_EQ(shell::launcher::badge(), std::nullopt);
  const auto open = notifications->open_ids();
  EXPECT_EQ(std::find(open.begin(), open.end(), quick), open.end());

  // Suppressed here because another window showed it: that window counted it, and reading here
  // still clears the automatic badge. On fresh pages, so that nothing before left this page
  // counting on the badge.
  for (int round = 1; round <= kRounds; ++round) {
    fresh_page(main);
    fresh_page(other);
    (void)call(main, "clear_dock_badge", "{}");
    const std::string title = json("Twice " + std::to_string(round)).dump();
    const std::size_t shown = notifications->notified().size();
    const auto start = Clock::now();
    run(other, "raise(" + title + ", {body: 'B'})");
    ASSERT_TRUE(wait_notified(shown + 1));
    // The page's bridge has had its answer once the command sent after it is answered.
    eval(main, "window.events = [], raise(" + title +
                   ", {body: 'B'}), window.__YARL__.core.invoke('send_notification', {params: "
                   "{id: 'twice', title: " +
                   title + ", body: 'B', icon: ''}})");
    if (!within_the_second(start)) {
      std::printf("[ note     ] round %d took a second or more\n", round);
      continue;
    }
    EXPECT_TRUE(harness->run_until([] { return shell::launcher::badge() == "1"; }));
    settle();
    ASSERT_EQ(notifications->notified().size(), shown + 1) << "not suppressed here";
    EXPECT_EQ(events(main), json::array());
    click_page(main);
    EXPECT_TRUE(harness->run_until([] { return shell::launcher::badge() == std::nullopt; }));
    return;
  }
  FAIL() << "no round of calls came within a second";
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

// The app's icon where an installed app's lies: under its name in the hicolor theme of the user's
// data folder, beside the theme's index, which dunst reads from the same folder.
fs::path install_app_icon() {
  const fs::path theme = fs::path(std::getenv("XDG_DATA_HOME")) / "icons" / "hicolor";
  const fs::path apps = theme / "48x48" / "apps";
  fs::create_directories(apps);
  fs::copy_file("/usr/share/icons/hicolor/index.theme", theme / "index.theme",
                fs::copy_options::overwrite_existing);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  const fs::path png = apps / (APP_ICON + ".png");
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  return png;
}

// A field of the notification with this summary in dunst's history; null when there is none.
json history_field(const test::Dunst& dunst, const std::string& summary, const char* field) {
  const json history = json::parse(dunst.ctl({"history"}), nullptr, false);
  if (history.contains("data") && !history["data"].empty())
    for (const auto& entry : history["data"][0])
      if (entry["summary"]["data"] == summary && entry.contains(field)) return entry[field]["data"];
  return nullptr;
}

TEST_F(Notifications, DunstShowsItAndARealClickOnTheBubbleRaisesTheWindow) {
  notifications.reset();
  ASSERT_TRUE(
      harness->run_until([] { return !test::name_has_owner("org.freedesktop.Notifications"); }));
  const fs::path icon = install_app_icon();
  test::Dunst dunst(home.path() / "dunst");
  ASSERT_TRUE(dunst.ready());
  app::notification::init(harness->app());
  ASSERT_TRUE(harness->run_until(
      [] { return app::notification::NOTIFICATION_DELEGATE_INSTALLED.load(); }, 30s));

  run(main, "window.events = []; window.n = raise('From dunst', {body: 'Click me'})");
  ASSERT_TRUE(harness->run_until([] { return events(main) == json{"show:From dunst"}; }));
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; }));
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
  // dunst found the app's icon by the name the desktop entry gives it.
  EXPECT_EQ(history_field(dunst, "From dunst", "icon_path"), icon.string()) << history;

  // close() withdraws from dunst too.
  run(main, "window.events = []; window.n = raise('Withdrawn', {body: 'B'})");
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; }));
  run(main, "n.close()");
  EXPECT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "0\n"; }));

  // dunst reads markup in the body: the page's text shows as written, not in bold.
  run(main, "raise('Markup', {body: 'Tom & Jerry <b>x</b>'})");
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; }));
  (void)dunst.ctl({"close-all"});
  ASSERT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "0\n"; }));
  const json message = history_field(dunst, "Markup", "message");
  ASSERT_TRUE(message.is_string()) << message.dump();
  EXPECT_NE(message.get<std::string>().find("Tom &amp; Jerry &lt;b&gt;x&lt;/b&gt;"),
            std::string::npos)
      << message;
  dunst.stop();
}

}  // namespace
