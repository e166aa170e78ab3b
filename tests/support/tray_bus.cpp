/*
 * Talks to this process's tray items on a D-Bus connection as a panel would. newest_tray_item
 * lists the bus names and picks the item name carrying this process id and the highest trailing
 * number. call_tray_item sends an asynchronous call and runs the harness's loop until the answer
 * arrives, so the app can answer from that same loop. tray_menu_entries unpacks a GetLayout reply
 * into entry ids and labels and then releases the reply.
 */
#include "support/tray_bus.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace test {

std::string newest_tray_item(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (!reply) return "";
  // Item names for this process end in "-N": of names ending "-1" and "-3", the one ending "-3" is
  // returned.
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  std::string newest;
  int newest_n = 0;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const char* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) {
    const std::string text = name;
    if (!text.starts_with(prefix)) continue;
    const int n = std::stoi(text.substr(prefix.size()));
    if (n > newest_n) newest_n = n, newest = text;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return newest;
}

GVariant* call_tray_item(yarl_test::ShellHarness& harness, GDBusConnection* bus,
                         const std::string& name, const char* path, const char* interface,
                         const char* method, GVariant* args) {
  GVariant* reply = nullptr;
  // A synchronous call would block the very loop that must answer it, so the call is asynchronous
  // and run_until drives the loop until the callback stores a reply.
  g_dbus_connection_call(
      bus, name.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        *static_cast<GVariant**>(data) =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      },
      &reply);
  harness.run_until([&] { return reply != nullptr; });
  EXPECT_NE(reply, nullptr) << method << " got no answer";
  return reply;
}

std::vector<TrayMenuEntry> tray_menu_entries(GVariant* layout_reply) {
  std::vector<TrayMenuEntry> entries;
  if (!layout_reply) return entries;
  // GetLayout answers (u(ia{sv}av)): child 1 is the root entry, whose child 2 is the array of
  // top-level entries, each boxed in a variant.
  GVariant* layout = g_variant_get_child_value(layout_reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    entries.push_back(std::move(entry));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  // The reply is released here too, so the caller must not use it after this call.
  g_variant_unref(layout_reply);
  return entries;
}

}  // namespace test
