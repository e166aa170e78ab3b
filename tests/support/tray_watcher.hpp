/*
 * Plays the panel's side of the tray for tests of whole app builds. Watcher runs its own GLib main
 * context on a dedicated thread. There it exports a watcher object on the session bus, claims the
 * watcher's name and records each item that registers. The constructor waits up to 5 s for the
 * name to be owned or the attempt to fail, and wait_for_item waits on the same condition variable
 * for a registration. The free helpers make synchronous 5 s calls from the test's thread to read
 * and click the item's dbusmenu or activate the item, and turn errors into test failures.
 */
#pragma once
// A panel's side of the tray, for tests that start whole app builds: a StatusNotifierWatcher of
// the test's own on the session bus sees the app's item register, and the item's menu is read
// and clicked over com.canonical.dbusmenu as a panel does, on a thread of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/tray_bus.hpp"

namespace test {

using namespace std::chrono_literals;

// org.kde.StatusNotifierWatcher, as a panel runs it: records the items that register.
class Watcher {
 public:
  Watcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Waits at most 5 s; if neither flag is set by then, owned() answers false.
    changed_.wait_for(lock, 5s, [this] { return owned_ || failed_; });
  }
  ~Watcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  // The bus name of the item that the process `pid` registered.
  std::optional<std::string> wait_for_item(int pid, std::chrono::milliseconds timeout) {
    // Every registration is scanned each time the predicate runs, so when one process registered
    // several items the last one wins.
    const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    std::optional<std::string> found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& item : items_)
        if (item.first.starts_with(prefix)) found = item.first;
      return found.has_value();
    });
    return found;
  }
  GDBusConnection* bus() const { return bus_; }

 private:
  // Declares the two registration methods and three read-only properties the exported object
  // answers.
  static constexpr const char* kXml = R"xml(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)xml";

  void run() {
    GMainContext* context = g_main_context_new();
    // Pushed as the thread default so the bus, name and object callbacks below dispatch on this
    // thread's loop.
    g_main_context_push_thread_default(context);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            // Records the service string and the caller's unique bus name.
            self->items_.emplace_back(service, sender ? sender : "");
            self->changed_.notify_all();
          }
          // Every method call, RegisterStatusNotifierHost included, gets an empty success reply.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer data) -> GVariant* {
          auto* self = static_cast<Watcher*>(data);
          // A host is reported registered and the protocol version as 0.
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          // Any other property read answers the registered service strings in registration order.
          std::lock_guard lock(self->mutex_);
          GVariantBuilder names;
          g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
          for (const auto& item : self->items_)
            g_variant_builder_add(&names, "s", item.first.c_str());
          return g_variant_builder_end(&names);
        },
        nullptr,
        {}};
    // Setup fails when the session bus can't be reached or the object can't be registered; failed_
    // then wakes the constructor.
    bool ok = bus_ &&
              g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr) != 0;
    g_dbus_node_info_unref(info);
    guint owner = 0;
    if (ok)
      owner = g_bus_own_name_on_connection(
          bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Watcher*>(data);
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
            self->changed_.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Watcher*>(data);
            std::lock_guard lock(self->mutex_);
            self->failed_ = true;
            self->changed_.notify_all();
          },
          this, nullptr);
    if (!ok) {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    }
    // Runs until the destructor quits it; the name is released and the context popped only
    // afterwards.
    loop_ = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false, failed_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

// One watcher for the whole program, as a desktop has one.
inline Watcher& watcher() {
  // A function-local static is built once, on the first call, even when several threads call at
  // once.
  static Watcher instance;
  return instance;
}

// A call to the item as a panel makes it; none (and a test failure) on error.
inline GVariant* call(GDBusConnection* bus, const std::string& name, const char* path,
                      const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), path, interface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Errors become a test failure and null comes back; the caller owns a non-null reply.
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

using MenuEntry = test::TrayMenuEntry;

inline std::vector<MenuEntry> read_menu(GDBusConnection* bus, const std::string& name) {
  // GetLayout from parent 0 with depth -1 and no property filter; tray_menu_entries frees the
  // reply.
  return tray_menu_entries(call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
}

inline void click_menu(GDBusConnection* bus, const std::string& name, int id) {
  // Sends a "clicked" event to entry id with an empty string payload and timestamp 0; the reply is
  // only freed.
  if (GVariant* reply = call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u)))
    g_variant_unref(reply);
}

inline void activate(GDBusConnection* bus, const std::string& name) {
  // Activates the item at position (10, 10).
  if (GVariant* reply = call(bus, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "Activate", g_variant_new("(ii)", 10, 10)))
    g_variant_unref(reply);
}

inline std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  // Labels in menu order, an empty string for an entry without one.
  for (const auto& entry : menu) out.push_back(entry.label);
  return out;
}

inline int id_of(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const auto& entry : menu)
    if (entry.label == label) return entry.id;
  // Answers -1 along with the test failure when no entry has that label.
  ADD_FAILURE() << "no menu item " << label;
  return -1;
}

}  // namespace test
