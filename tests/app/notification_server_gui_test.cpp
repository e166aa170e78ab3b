// Setup's question to the desktop's notification server, on a private session bus: asked without
// waiting for the answer, so that a silent server cannot hold the start, and answered later by a
// real server (dunst).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "app/notification.hpp"
#include "support/app_harness.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/shell_harness.hpp"

namespace {

using namespace std::chrono_literals;

// A private home for the whole program, set before the toolkit reads it.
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

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  unsigned registration_ = 0;
  unsigned owner_ = 0;
  std::vector<GDBusMethodInvocation*> pending_;
};

bool name_owned() { return test::name_has_owner(kName); }

// One test: the flag is set once for the whole process, so the silent server comes first.
TEST(NotificationServer, ASilentServerHoldsNothingAndARealOneIsFoundLater) {
  auto started =
      yarl_test::start_app(yarl_test::shipped_app_config(), yarl_test::shipped_shell_config());
  ASSERT_TRUE(started) << started.error().message;
  auto harness = std::move(*started);
  auto& installed = app::notification::NOTIFICATION_DELEGATE_INSTALLED;

  {
    SilentServer silent;
    ASSERT_TRUE(harness->run_until(name_owned, 5s));
    const auto asked = std::chrono::steady_clock::now();
    app::notification::init(harness->app());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms) << "setup waited for the answer";
    EXPECT_TRUE(harness->run_until([&] { return silent.calls() == 1; }, 5s));
    harness->pump(1500ms);  // past the question's 1 s timeout
    EXPECT_FALSE(installed.load(std::memory_order_acquire));
  }
  ASSERT_TRUE(harness->run_until([] { return !name_owned(); }, 5s));

  test::Dunst dunst(home.path() / "dunst");
  ASSERT_TRUE(dunst.ready()) << "dunst did not take the server's name";
  const auto asked = std::chrono::steady_clock::now();
  app::notification::init(harness->app());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_TRUE(harness->run_until([&] { return installed.load(std::memory_order_acquire); }, 5s));
}

}  // namespace
