#pragma once
// Session-bus parts for tests of notifications and the launcher badge: a private bus that starts
// no service on demand (so "no notification server" can be true), a notification server of the
// tests' own that records what it is asked and can report clicks, a watcher of the launcher-entry
// signal, and dunst, the real server from Debian, with a private configuration.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test {

// A private session bus for the whole test program, pointed at on first use (at namespace scope
// in the test file, before anything touches the bus). Its configuration has no service
// directories: nothing is ever started on demand.
const std::string& private_session_bus();

// One Notify call as the server saw it.
struct NotifyCall {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> text_hints;  // hints whose value is a string
  std::vector<std::string> hint_names;
  std::uint32_t id = 0;  // what it answered; 0 when it refused or did not answer
};

// How the tests' own server answers Notify: with an id, as a server that shows the notification;
// with a D-Bus error (`error` named, carrying `message`), as one that refuses it; or not at all,
// so that the caller's call runs into its own timeout.
struct NotifyAnswer {
  enum Kind { Shown, Refused, Unanswered } kind = Shown;
  std::string error, message;
};

// Serves org.freedesktop.Notifications on a connection and a thread of its own.
class FakeNotificationServer {
 public:
  FakeNotificationServer();
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Iterates the main loop until the name is owned; false when it could not be.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Leaves the bus: the name goes away with the connection.
  void stop();

  // What GetCapabilities answers ("actions" and "body" unless set).
  void set_capabilities(std::vector<std::string> capabilities);
  // How GetServerInformation is answered: after `delay` (at once unless set), or, refused, with
  // an error, as by a server that does not tell it (the app then takes the plugin path).
  void set_information_delay(std::chrono::milliseconds delay);
  void refuse_information(bool refuse);
  // Shown unless set; every Notify is recorded whatever the answer.
  void set_notify_answer(NotifyAnswer answer);
  std::vector<NotifyCall> notified() const;
  std::vector<std::uint32_t> closed() const;  // CloseNotification calls, in order
  // Notifications shown and neither closed nor clicked away.
  std::vector<std::uint32_t> open_ids() const;
  // Emits ActionInvoked (the click) and then NotificationClosed, as servers do.
  void click(std::uint32_t id, const std::string& action = "default");
  // Emits NotificationClosed with a reason (1 expired, 2 dismissed by the user).
  void close_by_user(std::uint32_t id, std::uint32_t reason = 2);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Records the com.canonical.Unity.LauncherEntry "Update" signals on a connection of its own.
struct LauncherUpdate {
  std::string sender;
  std::string app_uri;
  std::optional<std::int64_t> count;
  std::optional<bool> count_visible;
  std::optional<bool> urgent;
};

class LauncherWatcher {
 public:
  LauncherWatcher();
  ~LauncherWatcher();
  LauncherWatcher(const LauncherWatcher&) = delete;
  LauncherWatcher& operator=(const LauncherWatcher&) = delete;
  const std::vector<LauncherUpdate>& updates() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// dunst on the private bus and the current display, with a configuration that invokes the
// default action and closes the bubble on a left click, and looks icon names up in the hicolor
// theme (XDG_DATA_HOME/icons and the system's). Started by the constructor; `ready` waits until
// it owns the notification name.
class Dunst {
 public:
  explicit Dunst(const std::filesystem::path& dir);
  ~Dunst();
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void stop();
  // `dunstctl <args>` against this dunst; its standard output.
  std::string ctl(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path config_;
  std::unique_ptr<Child> child_;
};

// Whether a name has an owner on the private bus (asked on a connection of its own).
bool name_has_owner(const std::string& name);

// Emits the notification server's ActionInvoked signal (a click) from a bus client of its own
// that is not the server: to every listener, or only to the connection `destination` (a unique
// name) when it is given.
void forge_action_invoked(std::uint32_t id, const std::string& action,
                          const std::string& destination = "");

// The private bus's service directory, empty unless a test puts a service file there (then
// `reload_bus_config`), so that the bus starts that service on demand.
std::filesystem::path bus_service_dir();
bool reload_bus_config();
// The process id of a name's owner on the private bus; 0 when it has none.
pid_t name_owner_pid(const std::string& name);

}  // namespace test
