#include "shell/notifications.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace shell::notifications {

bool session_bus_present() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  return std::filesystem::exists(std::filesystem::path(g_get_user_runtime_dir()) / "bus");
}

bool server_available() {
  if (!session_bus_present()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // A server that can be started on demand answers too: the call activates it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace shell::notifications
