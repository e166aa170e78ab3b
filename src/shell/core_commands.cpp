// The core areas of page calls that the shell serves itself: the calling window ("window"), its
// web view ("webview") and path helpers ("path"). Each operation acts on the caller's own window
// only; nothing in the arguments can name another one.
#include <filesystem>

#include "shell/internal.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Looks the key up in the request's JSON arguments. A missing key and a value of another type both
// give none, so callers reject both with the same message.
std::optional<bool> bool_arg(const InvokeRequest& request, const char* key) {
  auto it = request.args.find(key);
  if (it == request.args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> string_arg(const InvokeRequest& request, const char* key) {
  auto it = request.args.find(key);
  if (it == request.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// All or nothing: one element that is not a string makes the whole list none, so ["a", 1] is
// rejected rather than cut down to ["a"].
std::optional<std::vector<std::string>> strings_arg(const InvokeRequest& request, const char* key) {
  auto it = request.args.find(key);
  if (it == request.args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A successful void result resolves the call with JSON null, and a failure rejects it with the
// error's message.
void answer(const Responder& responder, const Result<void>& result) {
  if (result)
    responder.resolve(nullptr);
  else
    responder.reject(result.error().message);
}

// For results that carry a value, the call is resolved with that value itself.
template <class T>
void answer(const Responder& responder, const Result<T>& result) {
  if (result)
    responder.resolve(*result);
  else
    responder.reject(result.error().message);
}

// Returns true whenever it knows the op, whether it resolved or rejected the call. False means the
// op is unknown in this area. Theme and dragging read the window's GTK state directly, and the
// other ops go through the Window handle.
bool serve_window(std::string_view op, const InvokeRequest& request, const Responder& responder) {
  Window window = request.window();
  WindowImpl* impl = request.window_impl.get();
  if (op == "theme") {
    // The theme in the window's options wins. Otherwise GTK's prefer-dark setting decides, and
    // anything but dark answers "light".
    Theme theme = Theme::Light;
    if (impl->options.theme) {
      theme = *impl->options.theme;
    } else {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      if (dark) theme = Theme::Dark;
    }
    responder.resolve(theme == Theme::Dark ? "dark" : "light");
  } else if (op == "start_dragging") {
    // The move drag starts from the button, screen position and time of the press the web view
    // recorded last, so there must be both a window and such a press.
    if (!impl->window || !impl->last_button) {
      responder.reject("no pointer press to start dragging from");
      return true;
    }
    const GdkEventButton& press = impl->last_button->button;
    gtk_window_begin_move_drag(impl->window, static_cast<gint>(press.button),
                               static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                               press.time);
    responder.resolve(nullptr);
  } else if (op == "toggle_maximize") {
    answer(responder, window.toggle_maximize());
  } else if (op == "is_fullscreen") {
    answer(responder, window.is_fullscreen());
  } else if (op == "set_fullscreen") {
    // Only a JSON boolean is accepted: 1 or "true" is rejected as invalid arguments and not
    // coerced.
    auto value = bool_arg(request, "value");
    if (!value) {
      responder.reject(invalid_args(request.command, "value", "expected a boolean"));
      return true;
    }
    answer(responder, window.set_fullscreen(*value));
  } else if (op == "set_resizable") {
    auto value = bool_arg(request, "value");
    if (!value) {
      responder.reject(invalid_args(request.command, "value", "expected a boolean"));
      return true;
    }
    answer(responder, window.set_resizable(*value));
  } else if (op == "maximize") {
    answer(responder, window.maximize());
  } else if (op == "minimize") {
    answer(responder, window.minimize());
  } else if (op == "close") {
    // Answer first: closing destroys the web view whose call this is.
    responder.resolve(nullptr);
    (void)window.app().run_on_main_thread([window] { (void)window.close(); });
  } else {
    return false;
  }
  return true;
}

// The view is checked before the op is, so once the view is gone every op in this area, known or
// not, is rejected here and counted as served.
bool serve_webview(std::string_view op, const InvokeRequest& request, const Responder& responder) {
  WindowImpl* impl = request.window_impl.get();
  if (!impl->view) {
    responder.reject("the web view is gone");
    return true;
  }
  if (op == "internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl->view);
    // Either a docked height or an attached inspector counts as open, and the toggle closes it.
    // Otherwise it is shown.
    if (webkit_web_inspector_get_attached_height(inspector) > 0 ||
        webkit_web_inspector_is_attached(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    responder.resolve(nullptr);
  } else if (op == "print") {
    // The print dialog runs its own loop; answer the call before it opens.
    responder.resolve(nullptr);
    Window window = request.window();
    (void)window.app().run_on_main_thread([window] {
      // The view is looked up again inside the queued work, because the window may have lost it by
      // the time this runs. In that case nothing is printed.
      WebKitWebView* view = detail::web_view_of(window);
      if (!view) return;
      GObjectPtr<WebKitPrintOperation> print(webkit_print_operation_new(view));
      webkit_print_operation_run_dialog(print.get(), detail::gtk_window_of(window));
    });
  } else {
    return false;
  }
  return true;
}

// Maps the page's names for base directories to the app's resolved paths. "appLocalData" and
// "appData" give the same directory, "temp" is read from GLib at each call, and any other name
// gives none.
std::optional<fs::path> base_directory(const Paths& paths, std::string_view name) {
  if (name == "data") return paths.data_dir;
  if (name == "config") return paths.config_dir;
  if (name == "cache") return paths.cache_dir;
  if (name == "appLocalData" || name == "appData") return paths.app_local_data_dir;
  if (name == "appConfig") return paths.app_config_dir;
  if (name == "appCache") return paths.app_cache_dir;
  if (name == "home") return paths.home_dir;
  if (name == "download") return paths.download_dir;
  if (name == "temp") return fs::path(g_get_tmp_dir());
  return std::nullopt;
}

// Apart from "resolve", which reads the process's current directory, and "resolve_directory",
// which reads the app's paths, every op works on the strings alone.
bool serve_path(std::string_view op, const InvokeRequest& request, const Responder& responder) {
  // Rejects the call itself when "path" is missing or not a string, so each op only has to return
  // when it gets none.
  auto need_path = [&]() -> std::optional<std::string> {
    auto path = string_arg(request, "path");
    if (!path) responder.reject(invalid_args(request.command, "path", "expected a string"));
    return path;
  };
  if (op == "basename") {
    auto path = need_path();
    if (!path) return true;
    std::string name = fs::path(*path).filename().string();
    // A path ending in a separator has an empty file name, so the last directory's name is taken
    // instead: "/a/b/" gives "b".
    if (name.empty()) name = fs::path(*path).parent_path().filename().string();
    // The suffix is cut only when it is not the whole name: "a.txt" with ".txt" gives "a", but
    // ".txt" with ".txt" stays ".txt".
    if (auto ext = string_arg(request, "ext"); ext && name.ends_with(*ext) && name != *ext)
      name.resize(name.size() - ext->size());
    responder.resolve(name);
  } else if (op == "dirname") {
    auto path = need_path();
    if (!path) return true;
    responder.resolve(fs::path(*path).parent_path().string());
  } else if (op == "extname") {
    auto path = need_path();
    if (!path) return true;
    std::string ext = fs::path(*path).extension().string();
    if (ext.empty()) {
      responder.reject("the path has no extension");
      return true;
    }
    // extension() keeps its leading dot, which is dropped here: "b.tar.gz" answers "gz". A name
    // like ".bashrc" has no extension and is rejected.
    responder.resolve(ext.substr(1));
  } else if (op == "is_absolute") {
    auto path = need_path();
    if (!path) return true;
    responder.resolve(fs::path(*path).is_absolute());
  } else if (op == "normalize") {
    auto path = need_path();
    if (!path) return true;
    responder.resolve(fs::path(*path).lexically_normal().string());
  } else if (op == "join" || op == "resolve") {
    auto parts = strings_arg(request, "paths");
    if (!parts) {
      responder.reject(invalid_args(request.command, "paths", "expected a list of strings"));
      return true;
    }
    // "join" starts from an empty path and "resolve" from the current directory. An absolute part
    // replaces everything before it: ["a", "/b", "c"] gives "/b/c".
    fs::path out = op == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : *parts) out /= part;
    // The result is normalized without touching the disk: "a/./b/../c" gives "a/c". An empty list
    // yields an empty path for "join".
    responder.resolve(out.lexically_normal().string());
  } else if (op == "resolve_directory") {
    auto directory = string_arg(request, "directory");
    // A missing or non-string directory and an unknown name both fall into the same rejection.
    auto base = directory ? base_directory(request.app().paths(), *directory) : std::nullopt;
    if (!base) {
      responder.reject(invalid_args(request.command, "directory", "unknown base directory"));
      return true;
    }
    fs::path out = *base;
    // "path" is optional here; without it, the base directory itself is answered, normalized.
    if (auto path = string_arg(request, "path")) out /= *path;
    responder.resolve(out.lexically_normal().string());
  } else {
    return false;
  }
  return true;
}

}  // namespace

namespace detail {

// A request with no window behind it is never served here. It returns false, like an unknown area.
bool serve_core_command(std::string_view area, std::string_view operation,
                        const InvokeRequest& request, const Responder& responder) {
  if (!request.window_impl) return false;
  if (area == "window") return serve_window(operation, request, responder);
  if (area == "webview") return serve_webview(operation, request, responder);
  if (area == "path") return serve_path(operation, request, responder);
  return false;
}

}  // namespace detail
}  // namespace shell
