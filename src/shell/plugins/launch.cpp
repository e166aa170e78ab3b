// Opening addresses with the system's handler, and the address rule of the shell plugin.
#include <gio/gio.h>

#include <optional>
#include <regex>

#include "shell/plugins.hpp"

namespace shell::plugins {

Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  // The URI goes to GLib with no launch context, so GLib picks the default handler for its scheme.
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // GLib may report failure without setting an error, so a fallback message is used; the text is
  // copied before the error is freed.
  std::string message = error ? error->message : "no handler for " + uri;
  if (error) g_error_free(error);
  return fail(message);
}

bool shell_open_allowed(std::string_view address) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(address.begin(), address.end(), rule);
}

namespace {

void launch_and_answer(const Launcher& launcher, const std::string& uri,
                       const Responder& responder) {
  // The launcher's error text goes to the page as the rejection; a success resolves with null.
  if (auto launched = launcher(uri); !launched)
    responder.reject(launched.error().message);
  else
    responder.resolve(nullptr);
}

std::optional<std::string> string_arg(const InvokeRequest& request, const char* key) {
  auto it = request.args.find(key);
  // A present value that is not a string counts the same as a missing one.
  if (it == request.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An open that a page passes on for one of its frames takes one click or key press of the user
// inside that frame, so that a frame can open no more addresses than the user clicked or typed
// in it. Without a frame named nothing opens.
bool once_per_input(const InvokeRequest& request) {
  auto it = request.args.find("per_input");
  // A missing key, or any value other than JSON true, means false.
  return it != request.args.end() && *it == true;
}

std::optional<PageFrame> frame_arg(const InvokeRequest& request) {
  auto it = request.args.find("frame");
  // A missing key gives no frame; otherwise page_frame_of decides whether the value names one.
  return it == request.args.end() ? std::nullopt : page_frame_of(*it);
}

}  // namespace

Plugin shell(Launcher launcher) {
  Plugin plugin;
  plugin.name = "shell";
  plugin.command = [launcher](std::string_view op, const InvokeRequest& request,
                              const Responder& responder) {
    // Returning false leaves every other operation unclaimed by this plugin.
    if (op != "open") return false;
    auto path = string_arg(request, "path");
    bool per_input = once_per_input(request);
    auto frame = per_input ? frame_arg(request) : std::nullopt;
    if (!path) {
      responder.reject(invalid_args(request.command, "path", "expected a string"));
    } else if (per_input && !frame) {
      responder.reject(
          invalid_args(request.command, "frame", "expected a frame's origin and place"));
    } else if (!shell_open_allowed(*path)) {
      responder.reject("Refused to open " + *path +
                       ": only mailto:, tel: and http(s) addresses may be opened");
    } else if (per_input && !request.window().take_frame_press(*frame).value_or(false)) {
      responder.reject(
          "Refused to open " + *path +
          ": no click or key press of the user in the last 5 s is left to open it with");
    } else {
      launch_and_answer(launcher, *path, responder);
    }
    // True means the operation was handled, whether it was resolved or rejected.
    return true;
  };
  return plugin;
}

Plugin opener(Launcher launcher) {
  Plugin plugin;
  plugin.name = "opener";
  plugin.command = [launcher](std::string_view op, const InvokeRequest& request,
                              const Responder& responder) {
    if (op == "open_url") {
      auto url = string_arg(request, "url");
      // open_url applies no per-input rule, and it gives the same rejection for a missing url as
      // for a refused address.
      if (!url || !shell_open_allowed(*url))
        responder.reject("the address is not allowed to be opened");
      else
        launch_and_answer(launcher, *url, responder);
      return true;
    }
    if (op == "open_path" || op == "reveal_item_in_dir") {
      auto path = string_arg(request, "path");
      // Relative paths are rejected, so the open never depends on the working directory.
      if (!path || !std::filesystem::path(*path).is_absolute()) {
        responder.reject(invalid_args(request.command, "path", "expected an absolute path"));
        return true;
      }
      std::filesystem::path target = *path;
      // "/home/u/a.txt" opens "/home/u", the folder that holds the item.
      if (op == "reveal_item_in_dir") target = target.parent_path();
      gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      std::string text = uri ? uri : "";
      g_free(uri);
      launch_and_answer(launcher, text, responder);
      return true;
    }
    // Any other operation is left to other handlers.
    return false;
  };
  return plugin;
}

}  // namespace shell::plugins
