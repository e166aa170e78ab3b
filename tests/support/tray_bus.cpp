#include "support/tray_bus.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace test {

std::string newest_tray_item(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return "";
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
  g_dbus_connection_call(
      bus, name.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        *static_cast<GVariant**>(data) =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      },
      &reply);
  harness.run_until([&] { return reply != nullptr; }, std::chrono::seconds(5));
  EXPECT_NE(reply, nullptr) << method << " got no answer";
  return reply;
}

}  // namespace test
