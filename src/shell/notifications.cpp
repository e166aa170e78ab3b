#include "shell/notifications.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

namespace shell::notifications {

bool session_bus_present() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  return std::filesystem::exists(std::filesystem::path(g_get_user_runtime_dir()) / "bus");
}

namespace {

using Answer = std::function<void(bool)>;

void on_server_information(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) g_error_free(error);
  if (reply) g_variant_unref(reply);
  (*answer)(reply != nullptr);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    if (error) g_error_free(error);
    (*answer)(false);
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "GetServerInformation", nullptr,
                         G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                         on_server_information, answer.release());
  g_object_unref(bus);
}

}  // namespace

void ask_server(std::function<void(bool)> on_answer) {
  if (!session_bus_present()) {
    on_answer(false);
    return;
  }
  // The answer travels through GLib's callbacks, which own it until the last one runs.
  auto answer = std::make_unique<Answer>(std::move(on_answer));
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, answer.release());
}

}  // namespace shell::notifications
