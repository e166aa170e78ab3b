// The notification plugin: org.freedesktop.Notifications on the session bus.
#include "shell/notification_center.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// A missing key, or a value that is not a string, gives an empty text.
std::string text_of(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void notify(const InvokeRequest& request, const Responder& responder) {
  // A request without options notifies with empty texts; options that are present but not an
  // object are rejected.
  nlohmann::json options = request.args.value("options", nlohmann::json::object());
  if (!options.is_object()) {
    responder.reject(invalid_args(request.command, "options", "expected an object"));
    return;
  }
  auto silent = options.find("silent");
  // Only a boolean true silences the notification, so "yes" or 1 do not. The responder is copied
  // into the callback, which lets the page get its answer whenever show reports back.
  notifications::show(notifications::Sender::of(request.app()), text_of(options, "title"),
                      text_of(options, "body"), text_of(options, "icon"),
                      silent != options.end() && silent->is_boolean() && silent->get<bool>(),
                      [responder](Result<void> shown) {
                        if (shown)
                          responder.resolve(nullptr);
                        else
                          responder.reject(shown.error().message);
                      });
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
      // Permission is always reported granted, and the user is never asked.
      responder.resolve("granted");
    } else if (op == "notify" || op == "show") {
      notify(request, responder);
    } else if (op == "get_active" || op == "get_pending" || op == "list_channels") {
      // No notifications or channels are kept, so every list is empty.
      responder.resolve(nlohmann::json::array());
    } else if (op == "batch" || op == "cancel" || op == "create_channel" ||
               op == "delete_channel" || op == "register_action_types" ||
               op == "register_listener" || op == "remove_active") {
      // These operations are accepted and do nothing.
      responder.resolve(nullptr);
    } else {
      // Unknown operations return false and are left unhandled.
      return false;
    }
    return true;
  };
  return plugin;
}

}  // namespace shell::plugins
