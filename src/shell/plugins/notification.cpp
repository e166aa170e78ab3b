// The notification plugin: org.freedesktop.Notifications on the session bus.
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "shell/internal.hpp"
#include "shell/notifications.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

std::string text_of(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void notify(const InvokeRequest& request, const Responder& responder) {
  nlohmann::json options = request.args.value("options", nlohmann::json::object());
  if (!options.is_object()) {
    responder.reject(invalid_args(request.command, "options", "expected an object"));
    return;
  }
  if (!notifications::session_bus_present()) {
    responder.reject("no notification server: the session bus is not running");
    return;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    responder.reject(std::string("no session bus: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
    return;
  }
  const Context& context = request.app().context();
  std::string app_name = context.config.product_name.value_or(context.config.identifier);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (auto silent = options.find("silent");
      silent != options.end() && silent->is_boolean() && silent->get<bool>())
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  GVariant* params = g_variant_new(
      "(susssasa{sv}i)", app_name.c_str(), 0u, text_of(options, "icon").c_str(),
      text_of(options, "title").c_str(), text_of(options, "body").c_str(), nullptr, &hints, -1);
  auto* pending = std::make_unique<Responder>(responder).release();
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Responder> answer(static_cast<Responder*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          answer->reject(std::string("the notification server did not answer: ") +
                         (error ? error->message : "unknown"));
          if (error) g_error_free(error);
          return;
        }
        g_variant_unref(reply);
        answer->resolve(nullptr);
      },
      pending);
  g_object_unref(bus);
}

}  // namespace

Plugin notification() {
  Plugin plugin;
  plugin.name = "notification";
  plugin.command = [](std::string_view op, const InvokeRequest& request,
                      const Responder& responder) {
    if (op == "is_permission_granted") {
      responder.resolve(true);
    } else if (op == "request_permission" || op == "permission_state" ||
               op == "check_permissions") {
      responder.resolve("granted");
    } else if (op == "notify" || op == "show") {
      notify(request, responder);
    } else if (op == "get_active" || op == "get_pending" || op == "list_channels") {
      responder.resolve(nlohmann::json::array());
    } else if (op == "batch" || op == "cancel" || op == "create_channel" ||
               op == "delete_channel" || op == "register_action_types" ||
               op == "register_listener" || op == "remove_active") {
      responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
  return plugin;
}

}  // namespace shell::plugins
