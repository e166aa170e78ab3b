// The window-state plugin: per-window geometry and state in a JSON file, keyed by label.
#include <cstddef>
#include <cstdio>

#include "shell/files.hpp"
#include "shell/internal.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// The state of thousands of windows fits in far less.
constexpr std::size_t STATE_FILE_LIMIT = 1024 * 1024;

// The saved state; an empty one when nothing readable is there (a FIFO at the name would make a
// plain read wait for a writer for ever), when the file is larger than any save writes, or when
// it holds no JSON object.
nlohmann::json read_state(const std::filesystem::path& file) {
  auto text = files::read_small_file(file, STATE_FILE_LIMIT);
  if (!text || !*text) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(**text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

Result<void> write_state(const std::filesystem::path& file, const nlohmann::json& state) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  // Written beside it and renamed over it, so a crash never leaves half a file.
  if (auto written = files::replace_file(file, state.dump(2)); !written)
    return fail("cannot replace " + file.string() + ": " + written.error().message);
  return {};
}

// The state of one window (main thread). Size and position are kept from before a maximize or
// fullscreen, so a restore does not bring back a screen-filling "normal" size.
nlohmann::json capture(WindowImpl& w, std::uint32_t flags, nlohmann::json previous) {
  nlohmann::json entry = previous.is_object() ? std::move(previous) : nlohmann::json::object();
  bool filled = w.maximized || w.fullscreen;
  if ((flags & STATE_SIZE) && !filled) {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    entry["width"] = width;
    entry["height"] = height;
  }
  if ((flags & STATE_POSITION) && !filled) {
    int x = 0, y = 0;
    gtk_window_get_position(w.window, &x, &y);
    entry["x"] = x;
    entry["y"] = y;
  }
  if (flags & STATE_MAXIMIZED) entry["maximized"] = w.maximized;
  if (flags & STATE_VISIBLE)
    entry["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
  if (flags & STATE_DECORATIONS)
    entry["decorated"] = static_cast<bool>(gtk_window_get_decorated(w.window));
  if (flags & STATE_FULLSCREEN) entry["fullscreen"] = w.fullscreen;
  return entry;
}

void restore(WindowImpl& w, std::uint32_t flags, const nlohmann::json& entry) {
  auto number = [&](const char* key) -> std::optional<int> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<int>();
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (flags & STATE_SIZE) {
    auto width = number("width"), height = number("height");
    if (width && height && *width > 0 && *height > 0) {
      gtk_window_set_default_size(w.window, *width, *height);
      gtk_window_resize(w.window, *width, *height);
    }
  }
  if (flags & STATE_POSITION) {
    auto x = number("x"), y = number("y");
    if (x && y) gtk_window_move(w.window, *x, *y);
  }
  if (flags & STATE_DECORATIONS)
    if (auto on = flag("decorated")) gtk_window_set_decorated(w.window, *on);
  if (flags & STATE_MAXIMIZED)
    if (auto on = flag("maximized"); on && *on) gtk_window_maximize(w.window);
  if (flags & STATE_FULLSCREEN)
    if (auto on = flag("fullscreen"); on && *on) gtk_window_fullscreen(w.window);
  if (flags & STATE_VISIBLE)
    if (auto on = flag("visible")) {
      if (*on)
        gtk_widget_show(GTK_WIDGET(w.window));
      else
        gtk_widget_hide(GTK_WIDGET(w.window));
    }
}

Result<void> save_windows(const AppHandle& app, std::uint32_t flags,
                          const std::vector<Window>& windows) {
  auto file = window_state_file(app);
  nlohmann::json state = read_state(file);
  for (const auto& window : windows) {
    WindowImpl* w = window.impl().get();
    if (!w || !w->alive()) continue;
    state[w->label] = capture(*w, flags, state.value(w->label, nlohmann::json::object()));
  }
  return write_state(file, state);
}

}  // namespace

std::filesystem::path window_state_file(const AppHandle& app) {
  return app.paths().app_config_dir / "window-state.json";
}

Result<void> save_window_state(const AppHandle& app, std::uint32_t flags) {
  if (!app.impl()) return fail("the app is gone");
  return detail::call_on_main<void>(app.impl().get(), [app, flags]() -> Result<void> {
    return save_windows(app, flags, app.windows());
  });
}

Plugin window_state(std::uint32_t flags) {
  Plugin plugin;
  plugin.name = "window-state";
  // What a save killed before its rename left behind is never read: it only takes room.
  plugin.setup = [](AppHandle app) -> Result<void> {
    files::remove_interrupted_replacements(window_state_file(app));
    return {};
  };
  plugin.on_window_created = [flags](Window window) {
    WindowImpl* w = window.impl().get();
    if (!w || !w->alive()) return;
    nlohmann::json state = read_state(window_state_file(window.app()));
    if (auto it = state.find(w->label); it != state.end() && it->is_object())
      restore(*w, flags, *it);
  };
  plugin.on_window_event = [flags](Window window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    if (auto saved = save_windows(window.app(), flags, {window}); !saved)
      std::fprintf(stderr, "[Yarl] Failed to save the window state: %s\n",
                   saved.error().message.c_str());
  };
  // Quitting closes no window, so what a close would have saved is saved here.
  plugin.on_run_event = [flags](AppHandle app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::ExitRequested) return;
    if (auto saved = save_windows(app, flags, app.windows()); !saved)
      std::fprintf(stderr, "[Yarl] Failed to save the window state: %s\n",
                   saved.error().message.c_str());
  };
  plugin.command = [flags](std::string_view op, const InvokeRequest& request,
                           const Responder& responder) {
    if (op == "save_window_state") {
      std::uint32_t asked = request.args.value("flags", flags);
      auto saved = save_windows(request.app(), asked, request.app().windows());
      if (saved)
        responder.resolve(nullptr);
      else
        responder.reject(saved.error().message);
      return true;
    }
    if (op == "restore_state") {
      std::uint32_t asked = request.args.value("flags", flags);
      nlohmann::json state = read_state(window_state_file(request.app()));
      WindowImpl* w = request.window_impl.get();
      if (auto it = state.find(w->label); it != state.end() && it->is_object() && w->alive())
        restore(*w, asked, *it);
      responder.resolve(nullptr);
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace shell::plugins
