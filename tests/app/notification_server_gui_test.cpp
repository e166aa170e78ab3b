// The app's question to the desktop's notification server, on a private session bus: asked
// without waiting for the answer, so that a silent server cannot hold the start, and asked again
// when a server comes later or answers late, so that notifications still reach it natively with
// their click (the tests' own server, and dunst, the real one, also started on demand by the bus).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "app/notification.hpp"
#include "app/window.hpp"
#include "support/app_harness.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Before anything touches the bus or the folders.
const std::string& bus = test::private_session_bus();
const test::TempHome& home = test::process_home();

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method></interface></node>)";

// Holds the server's name on a connection of its own and answers nothing: every call to it
// waits until its own timeout.
class SilentServer {
 public:
  SilentServer() {
    GError* error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) throw std::runtime_error(error->message);
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          // Kept unanswered until the server goes.
          static_cast<SilentServer*>(self)->pending_.push_back(invocation);
        },
        nullptr,
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, kPath, info_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, kName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  ~SilentServer() {
    for (GDBusMethodInvocation* invocation : pending_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.yarl.Test.Gone", "gone");
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::size_t calls() const { return pending_.size(); }
  // Answers what it was asked after all, as a server that was only slow would.
  void answer() {
    for (GDBusMethodInvocation* invocation : std::exchange(pending_, {}))
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "silent-server", "yarl", "1.0", "1.2"));
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  unsigned registration_ = 0;
  unsigned owner_ = 0;
  std::vector<GDBusMethodInvocation*> pending_;
};

bool name_owned() { return test::name_has_owner(kName); }

const json NATIVE = {{"ok", {{"nativeClick", true}, {"suppressed", false}}}};

// The flag is process-wide and never cleared by the app: each case starts from "no answer yet"
// with no server on the bus, as a fresh start would.
class NotificationServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<test::HttpServer>();
    server->route("/",
                  test::HttpResponse::text(200, "<!doctype html><title>page</title>", "text/html"));
    auto config = yarl_test::shipped_app_config();
    config.windows[0].url = server->url("/");
    auto started = yarl_test::start_app(config, yarl_test::shipped_shell_config());
    ASSERT_TRUE(started) << started.error().message;
    harness = std::move(*started);
    auto built = app::window::create_app_window(harness->app(), config,
                                                yarl_test::shipped_shell_config(), "yarl");
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_TRUE(harness->run_until([] { return harness->finished_loads("yarl") > 0; }));
    window = *built;
  }
  static void TearDownTestSuite() {
    window = {};
    harness.reset();
    server.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(harness->run_until([] { return !name_owned(); }));
    app::notification::NOTIFICATION_DELEGATE_INSTALLED.store(false);
  }

  static bool installed() {
    return app::notification::NOTIFICATION_DELEGATE_INSTALLED.load(std::memory_order_acquire);
  }
  // Setup's step; it comes back without waiting for the server's answer, whatever the bus does.
  // Every server of these tests answers late or never, so an answer already there would mean that
  // setup waited for it.
  static void init() {
    app::notification::init(harness->app());
    EXPECT_FALSE(installed()) << "setup waited for the answer";
  }
  // A notification from the page, sent now: the page's answer (as {"ok": ...} or {"err": ...})
  // comes later, into `window.answers[n]`.
  static void send(int n) {
    ASSERT_TRUE(harness->eval_json(window, R"((() => {
      window.answers = window.answers || {};
      window.__YARL__.core.invoke('send_notification',
          {params: {id: 'n)" + std::to_string(n) +
                                               R"(', title: 'Hello', body: 'B', icon: ''}})
        .then(v => { answers[)" + std::to_string(n) +
                                               R"(] = {ok: v}; },
              e => { answers[)" + std::to_string(n) +
                                               R"(] = {err: String(e)}; });
      return null; })())"));
  }
  static json answer(int n) {
    json got;
    harness->run_until(
        [&] {
          auto value = harness->eval_json(
              window, "(window.answers || {})[" + std::to_string(n) + "] || null");
          got = value ? *value : json();
          return !got.is_null();
        },
        30s);
    return got;
  }

  static inline std::unique_ptr<test::HttpServer> server;
  static inline std::unique_ptr<yarl_test::ShellHarness> harness;
  static inline shell::Window window;
};

// A server that holds its answer holds nothing: setup has come back while the question is still
// open, so the answer, when it comes, still counts.
TEST_F(NotificationServer, ASilentServerHoldsNothing) {
  SilentServer silent;
  ASSERT_TRUE(harness->run_until(name_owned));
  init();
  EXPECT_TRUE(harness->run_until([&] { return silent.calls() >= 1; }));
  EXPECT_FALSE(installed());
  silent.answer();
  EXPECT_TRUE(harness->run_until(installed)) << "the question was not open any more";
}

// A server that holds its name but answers only after 2 s: setup does not wait for it, and the
// first notification asks it again and waits for that answer, so it goes out with its click.
TEST_F(NotificationServer, AServerThatAnswersLateIsFound) {
  test::FakeNotificationServer late;
  late.set_information_delay(2s);
  ASSERT_TRUE(late.start());
  init();
  send(1);
  EXPECT_EQ(answer(1), NATIVE);
  EXPECT_TRUE(installed());
  // The page has its answer once the server has answered the notification.
  ASSERT_EQ(late.notified().size(), 1u);
  ASSERT_FALSE(late.notified()[0].actions.empty());
  EXPECT_EQ(late.notified()[0].actions[0], "default");
}

// No server at the start; a real one (dunst) that comes later is asked as soon as it takes its
// name, before any notification.
TEST_F(NotificationServer, AServerThatStartsAfterTheAppIsFound) {
  init();
  harness->pump(1500ms);
  EXPECT_FALSE(installed());

  test::Dunst dunst(home.path() / "dunst-later");
  ASSERT_TRUE(dunst.ready()) << "dunst did not take the server's name";
  EXPECT_TRUE(harness->run_until(installed));
  send(2);
  EXPECT_EQ(answer(2), NATIVE);
  EXPECT_TRUE(harness->run_until([&] { return dunst.ctl({"count", "displayed"}) == "1\n"; }));
  dunst.stop();
}

// A server that the bus starts on demand and that takes 2 s to come up: started at setup, found
// when it has taken its name, and a notification sent meanwhile waits for it.
TEST_F(NotificationServer, AServerTheBusStartsSlowlyOnDemandIsFound) {
  const fs::path config = home.path() / "dunst-slow" / "dunstrc";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[global]\n    monitor = 0\n    follow = none\n";
  const fs::path service = test::bus_service_dir() / "org.freedesktop.Notifications.service";
  std::ofstream(service) << "[D-BUS Service]\nName=org.freedesktop.Notifications\n"
                         << "Exec=/bin/sh -c \"sleep 2; exec /usr/bin/dunst -config "
                         << config.string() << "\"\n";
  ASSERT_TRUE(test::reload_bus_config());

  init();
  send(3);
  EXPECT_EQ(answer(3), NATIVE);
  EXPECT_TRUE(installed());
  const auto displayed = [] {
    return test::run_process("/usr/bin/dunstctl", {{"count", "displayed"}}).out;
  };
  EXPECT_TRUE(harness->run_until([&] { return displayed() == "1\n"; }));

  fs::remove(service);
  ASSERT_TRUE(test::reload_bus_config());
  const pid_t dunst = test::name_owner_pid(kName);
  ASSERT_GT(dunst, 0);
  ::kill(dunst, SIGTERM);
}

}  // namespace
