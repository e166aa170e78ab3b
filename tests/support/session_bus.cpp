/*
 * Provides D-Bus fixtures for tests. It starts one private dbus-daemon per test program and sets
 * DBUS_SESSION_BUS_ADDRESS in this process, so every later own_connection and every child reaches
 * that bus. Queries to the bus daemon each run on a fresh connection. FakeNotificationServer keeps
 * its settings and records in a State guarded by a mutex: the test thread writes settings and
 * reads records, and the server thread's method handler reads settings and appends records. start
 * spawns the server thread and waits until the name is owned; stop quits its loop and joins.
 * LauncherWatcher records Update signals, and Dunst runs dunst with a written configuration.
 */
#include "support/session_bus.hpp"

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "shell/app.hpp"

namespace test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Deleter that lets unique_ptr release GObjects; null is skipped.
struct Unref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, Unref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Searches only these three fixed folders, not PATH, and throws naming the program when none has
// it.
fs::path on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path candidate = fs::path(dir) / program;
    if (fs::exists(candidate)) return candidate;
  }
  throw std::runtime_error(std::string(program) + " is not installed");
}

// A connection of its own to the session bus, apart from the one the app under test shares.
ConnectionPtr own_connection() {
  GError* error = nullptr;
  // Resolves the session bus address, which is DBUS_SESSION_BUS_ADDRESS once the private bus has
  // set it.
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    ErrorPtr owned(error);
    throw std::runtime_error(std::string("no session bus: ") + (error ? error->message : ""));
  }
  // A new, unshared connection on each call. The flags make it authenticate as a client and
  // register with the bus, so it gets a unique name of its own.
  ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  // Takes ownership of the error on both the success and failure paths.
  ErrorPtr owned(error);
  if (!connection) throw std::runtime_error("cannot connect to the session bus");
  return connection;
}

struct PrivateBus {
  fs::path dir;
  std::unique_ptr<Child> daemon;
  std::string address;

  PrivateBus() {
    char pattern[] = "/tmp/yarl-bus-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    const fs::path socket = dir / "bus";
    // Left empty; tests may add service files here and reload the configuration.
    fs::create_directories(dir / "services");
    // The bus listens on a socket inside dir, authenticates with EXTERNAL and allows any send,
    // ownership or eavesdropping.
    std::ofstream(dir / "session.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << socket.string()
                                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" << (dir / "services").string()
                                        << R"(</servicedir>
  <!-- As on a desktop's session bus: the daemon's own low default of calls awaiting their
       replies would refuse some of a page's burst of notifications. -->
  <limit name="max_replies_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // --nofork keeps dbus-daemon as the process that Child tracks and kills.
    daemon = std::make_unique<Child>(
        on_path("dbus-daemon"), ProcessOptions{{"--nofork", "--nopidfile",
                                                "--config-file=" + (dir / "session.conf").string()},
                                               {},
                                               10s});
    // Waits for the socket file for at most 3000 × 10 ms = 30 s.
    for (int i = 0; i < 3000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(socket)) throw std::runtime_error("the private session bus did not start");
    address = "unix:path=" + socket.string();
    // Set in this process, so GIO here and every child built by child_environment use the private
    // bus; it must run before anything resolves the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~PrivateBus() {
    // Stopping the daemon first (the Child destructor kills it) lets the folder with its socket be
    // removed afterwards.
    daemon.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Introspection data that serve parses to register the notification object.
const char* NOTIFICATIONS_XML = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// A function-local static: the bus starts on the first call and is torn down at program exit.
static const PrivateBus& the_bus() {
  static const PrivateBus bus;
  return bus;
}

const std::string& private_session_bus() { return the_bus().address; }

std::filesystem::path bus_service_dir() { return the_bus().dir / "services"; }

namespace {

// Calls a method of the bus daemon on a fresh connection with a 2000 ms timeout. It returns null
// on any error, with the error freed, and the caller owns and unrefs a non-null reply.
GVariant* call_bus(const char* method, GVariant* args, const char* reply_type) {
  auto connection = own_connection();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  ErrorPtr owned(error);
  return reply;
}

}  // namespace

bool reload_bus_config() {
  // Makes the daemon read its configuration and service folder again.
  GVariant* reply = call_bus("ReloadConfig", nullptr, "()");
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

pid_t name_owner_pid(const std::string& name) {
  GVariant* reply =
      call_bus("GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
  // Failure, for instance a name with no owner, gives 0.
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

bool name_has_owner(const std::string& name) {
  auto connection = own_connection();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  ErrorPtr owned(error);
  // An error counts as no owner.
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

void forge_action_invoked(std::uint32_t id, const std::string& action,
                          const std::string& destination) {
  // The signal comes from a connection that does not own the notification name, so its sender
  // differs from the server's.
  auto forger = own_connection();
  GError* error = nullptr;
  // An empty destination becomes nullptr, which broadcasts to every listener.
  g_dbus_connection_emit_signal(forger.get(), destination.empty() ? nullptr : destination.c_str(),
                                "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, action.c_str()), &error);
  ErrorPtr owned(error);
  if (error) throw std::runtime_error(std::string("cannot emit: ") + error->message);
  // Flushes so the signal leaves before the connection is released at the end of scope.
  g_dbus_connection_flush_sync(forger.get(), nullptr, nullptr);
}

// ---- the tests' own server ----------------------------------------------------------------

// The server answers on a thread of its own: the app asks it with blocking calls from the main
// thread.
struct FakeNotificationServer::State {
  // Guards the settings and records shared between the test thread and the server thread; mutable
  // so the const readers can lock it.
  mutable std::mutex mutex;
  std::vector<NotifyCall> notified;
  std::vector<std::uint32_t> closed;
  // Ids answered as shown that no CloseNotification, click or close_by_user has removed yet.
  std::vector<std::uint32_t> open;
  // Starts at 1, so 0 stays free for refused and unanswered calls in NotifyCall.
  std::uint32_t next_id = 1;
  std::vector<std::string> capabilities{"actions", "body"};
  std::chrono::milliseconds information_delay{0};
  bool refuse_information = false;
  NotifyAnswer notify_answer;
  // Notify calls left unanswered; dropped, still unanswered, when the server stops.
  std::vector<GDBusMethodInvocation*> unanswered;

  // The server thread's.
  GMainContext* context = nullptr;
  // Created by start and released by stop after the thread has been joined.
  GMainLoop* loop = nullptr;
  ConnectionPtr connection;
  guint registration = 0;
  guint owner = 0;
  // Written by the name callbacks on the server thread and polled by start on the test thread,
  // hence atomic.
  std::atomic<int> owned{0};  // 0 waiting, 1 owned, -1 lost
  std::thread thread;

  // Called from the test thread (click, close_by_user) and from the handler on the server thread.
  // With no connection, the floating args are sunk and released so they do not leak. The flush
  // sends the signal at once.
  void emit(const char* signal, GVariant* args) {
    GDBusConnection* c = connection.get();
    if (!c) {
      g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, args, nullptr);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  // Removes the id from open_ids; repeated ids are all erased.
  void forget(std::uint32_t id) {
    std::lock_guard lock(mutex);
    std::erase(open, id);
  }
  void serve();
};

namespace {

// Fixed answer: server name, vendor, version and the specification version it claims.
void answer_information(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(ssss)", "yarl-test-server", "yarl", "1.0", "1.2"));
}

}  // namespace

void FakeNotificationServer::State::serve() {
  // Makes this context the thread default, so the connection's method calls, the name callbacks
  // and the delayed answers dispatch here, in this thread's loop.
  g_main_context_push_thread_default(context);
  connection = own_connection();
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, &error);
  ErrorPtr owned_error(error);
  // A capture-less handler in a static table; the State arrives as user data, registered below as
  // this.
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* state = static_cast<State*>(data);
        if (g_strcmp0(method, "GetServerInformation") == 0) {
          // Settings are copied under the lock and used after it is released, so the lock is never
          // held while replying.
          std::chrono::milliseconds delay{0};
          bool refuse = false;
          {
            std::lock_guard lock(state->mutex);
            delay = state->information_delay;
            refuse = state->refuse_information;
          }
          if (refuse) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "not told");
          } else if (delay.count() == 0) {
            answer_information(invocation);
          } else {
            // Answered later on the server's own loop; a server that stops first drops it.
            GSource* later = g_timeout_source_new(static_cast<guint>(delay.count()));
            g_source_set_callback(
                later,
                [](gpointer data) -> gboolean {
                  auto** pending = static_cast<GDBusMethodInvocation**>(data);
                  answer_information(std::exchange(*pending, nullptr));
                  return G_SOURCE_REMOVE;
                },
                std::make_unique<GDBusMethodInvocation*>(invocation).release(),
                [](gpointer data) {
                  std::unique_ptr<GDBusMethodInvocation*> pending(
                      static_cast<GDBusMethodInvocation**>(data));
                  if (*pending) g_object_unref(*pending);
                });
            g_source_attach(later, state->context);
            g_source_unref(later);
          }
        } else if (g_strcmp0(method, "GetCapabilities") == 0) {
          GVariantBuilder caps;
          g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
          {
            std::lock_guard lock(state->mutex);
            for (const auto& capability : state->capabilities)
              g_variant_builder_add(&caps, "s", capability.c_str());
          }
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        } else if (g_strcmp0(method, "Notify") == 0) {
          NotifyCall call;
          const gchar *app_name, *icon, *summary, *body;
          GVariantIter *actions, *hints;
          gint32 timeout;
          // The &s strings are borrowed from parameters and copied into call below; the two
          // iterators are owned and freed after the loops.
          g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &call.replaces_id, &icon,
                        &summary, &body, &actions, &hints, &timeout);
          call.app_name = app_name;
          call.icon = icon;
          call.summary = summary;
          call.body = body;
          const gchar* action;
          while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
          const gchar* key;
          GVariant* value;
          while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            call.hint_names.emplace_back(key);
            // Every hint key goes into hint_names in order, but only string-typed values reach
            // text_hints.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
              call.text_hints[key] = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
          }
          g_variant_iter_free(actions);
          g_variant_iter_free(hints);
          NotifyAnswer answer;
          {
            std::lock_guard lock(state->mutex);
            answer = state->notify_answer;
            // Shown gets the next id and is marked open. Unanswered keeps the invocation without
            // replying, so the caller runs into its timeout. Refused keeps id 0. Every call is
            // recorded whatever the answer.
            if (answer.kind == NotifyAnswer::Shown) {
              call.id = state->next_id++;
              state->open.push_back(call.id);
            } else if (answer.kind == NotifyAnswer::Unanswered) {
              state->unanswered.push_back(invocation);
            }
            state->notified.push_back(call);
          }
          if (answer.kind == NotifyAnswer::Shown)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
          else if (answer.kind == NotifyAnswer::Refused)
            g_dbus_method_invocation_return_dbus_error(invocation, answer.error.c_str(),
                                                       answer.message.c_str());
        } else if (g_strcmp0(method, "CloseNotification") == 0) {
          guint32 id = 0;
          g_variant_get(parameters, "(u)", &id);
          bool was_open = false;
          {
            std::lock_guard lock(state->mutex);
            state->closed.push_back(id);
            // Every CloseNotification is recorded and answered, but only an id that was open
            // yields NotificationClosed, here with reason 3. Closing id 5 twice therefore emits
            // the signal once.
            was_open = std::find(state->open.begin(), state->open.end(), id) != state->open.end();
            std::erase(state->open, id);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
          if (was_open) state->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
        }
      },
      nullptr,
      nullptr,
      {}};
  // When the XML fails to parse, registration stays 0 and the unregister below is skipped.
  if (info) {
    registration =
        g_dbus_connection_register_object(connection.get(), "/org/freedesktop/Notifications",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
  }
  // owned becomes 1 when the name is acquired and -1 when it cannot be had or is lost.
  owner = g_bus_own_name_on_connection(
      connection.get(), "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<State*>(data)->owned.store(1);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<State*>(data)->owned.store(-1);
      },
      this, nullptr);
  // Runs until stop quits the loop from the test thread.
  g_main_loop_run(loop);
  // Teardown gives up the name, removes the object and closes the connection, so the name leaves
  // the bus. It then dispatches what is still pending on the context before popping it.
  g_bus_unown_name(owner);
  if (registration) g_dbus_connection_unregister_object(connection.get(), registration);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  connection.reset();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
}

// The thread lambda holds a raw State pointer, which stays valid because stop joins before state_
// can be released.
FakeNotificationServer::FakeNotificationServer() : state_(std::make_shared<State>()) {}

FakeNotificationServer::~FakeNotificationServer() { stop(); }

bool FakeNotificationServer::start(std::chrono::milliseconds timeout) {
  // Already started: only reports whether the name is currently owned.
  if (state_->thread.joinable()) return state_->owned.load() == 1;
  state_->owned.store(0);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
  // First waits for the name callbacks to settle and requires success, then waits until the bus
  // daemon reports an owner to a separate connection. Each wait gets the full timeout.
  return shell::run_loop_until([this] { return state_->owned.load() != 0; }, timeout) &&
         state_->owned.load() == 1 &&
         shell::run_loop_until([] { return name_has_owner("org.freedesktop.Notifications"); },
                               timeout);
}

// After the join, no handler can touch the state. open is emptied, while notified and closed stay
// for the test to inspect. Unanswered invocations are released without a reply.
void FakeNotificationServer::stop() {
  if (!state_->thread.joinable()) return;
  g_main_loop_quit(state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  state_->loop = nullptr;
  state_->context = nullptr;
  std::lock_guard lock(state_->mutex);
  state_->open.clear();
  for (GDBusMethodInvocation* invocation : state_->unanswered) g_object_unref(invocation);
  state_->unanswered.clear();
}

void FakeNotificationServer::set_capabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(state_->mutex);
  state_->capabilities = std::move(capabilities);
}

void FakeNotificationServer::set_information_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->information_delay = delay;
}

void FakeNotificationServer::refuse_information(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_information = refuse;
}

void FakeNotificationServer::set_notify_answer(NotifyAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->notify_answer = std::move(answer);
}

std::vector<NotifyCall> FakeNotificationServer::notified() const {
  std::lock_guard lock(state_->mutex);
  return state_->notified;
}
std::vector<std::uint32_t> FakeNotificationServer::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}
std::vector<std::uint32_t> FakeNotificationServer::open_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

// Runs on the test thread. The id is forgotten between the two signals, and the closing reason is
// 2.
void FakeNotificationServer::click(std::uint32_t id, const std::string& action) {
  state_->emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
  state_->forget(id);
  state_->emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
}

// Unlike click, no ActionInvoked is emitted.
void FakeNotificationServer::close_by_user(std::uint32_t id, std::uint32_t reason) {
  state_->forget(id);
  state_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

// ---- the launcher-entry watcher -----------------------------------------------------------

struct LauncherWatcher::State {
  // updates is filled by the signal callback, which GDBus runs in the thread-default context of
  // the constructing thread, so entries arrive only while that loop is iterated.
  ConnectionPtr connection;
  guint subscription = 0;
  std::vector<LauncherUpdate> updates;
};

LauncherWatcher::LauncherWatcher() : state_(std::make_shared<State>()) {
  state_->connection = own_connection();
  // Matches Update on that interface from any sender and any object path.
  state_->subscription = g_dbus_connection_signal_subscribe(
      state_->connection.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        // Signals with another signature are ignored.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
        LauncherUpdate update;
        update.sender = sender ? sender : "";
        const gchar* uri;
        GVariantIter* properties;
        g_variant_get(parameters, "(&sa{sv})", &uri, &properties);
        update.app_uri = uri;
        const gchar* key;
        GVariant* value;
        while (g_variant_iter_next(properties, "{&sv}", &key, &value)) {
          // Only the three known keys with the expected types are taken; anything else leaves its
          // field nullopt, so a count sent as an int32 is not recorded.
          if (g_strcmp0(key, "count") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
            update.count = g_variant_get_int64(value);
          else if (g_strcmp0(key, "count-visible") == 0 &&
                   g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            update.count_visible = g_variant_get_boolean(value);
          else if (g_strcmp0(key, "urgent") == 0 &&
                   g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            update.urgent = g_variant_get_boolean(value);
          g_variant_unref(value);
        }
        g_variant_iter_free(properties);
        static_cast<State*>(data)->updates.push_back(update);
      },
      state_.get(), nullptr);
}

LauncherWatcher::~LauncherWatcher() {
  // Unsubscribes before state_ and its connection can go away.
  if (state_->subscription)
    g_dbus_connection_signal_unsubscribe(state_->connection.get(), state_->subscription);
}

// The reference stays valid while the watcher lives and grows as the loop is iterated.
const std::vector<LauncherUpdate>& LauncherWatcher::updates() const { return state_->updates; }
void LauncherWatcher::clear() { state_->updates.clear(); }

// ---- dunst --------------------------------------------------------------------------------

Dunst::Dunst(const fs::path& dir) : config_(dir / "dunstrc") {
  // A timeout of 0 in each urgency section keeps bubbles up until they are closed.
  fs::create_directories(dir);
  // Top left, out of the app windows' way; a left click runs the default action. The body is
  // read as markup, as in Debian's shipped configuration.
  std::ofstream(config_) << R"([global]
    monitor = 0
    follow = none
    width = 300
    origin = top-left
    offset = 20x20
    notification_limit = 0
    idle_threshold = 0
    show_indicators = no
    markup = full
    icon_theme = hicolor
    enable_recursive_icon_lookup = true
    mouse_left_click = do_action, close_current
    mouse_middle_click = close_current
    mouse_right_click = close_all
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
)";
  // dunst inherits this process's environment, so it joins the private bus once the_bus has set
  // the address.
  child_ = std::make_unique<Child>(on_path("dunst"),
                                   ProcessOptions{{"-config", config_.string()}, {}, 10s});
}

Dunst::~Dunst() { stop(); }

// Checks only that some connection owns the notification name, not that it is this dunst.
bool Dunst::ready(std::chrono::milliseconds timeout) {
  return shell::run_loop_until([] { return name_has_owner("org.freedesktop.Notifications"); },
                               timeout);
}

void Dunst::stop() {
  // SIGTERM with the default 30 s wait; since child_ is then reset, a second stop or the
  // destructor does nothing.
  if (child_) (void)child_->stop(SIGTERM);
  child_.reset();
}

std::string Dunst::ctl(const std::vector<std::string>& args) const {
  // dunstctl inherits the same environment and so reaches the same bus; only its standard output
  // is returned.
  return run_process(on_path("dunstctl"), ProcessOptions{args, {}, 30s}).out;
}

}  // namespace test
