// The window-state plugin: per-window geometry and state in a JSON file, keyed by label.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "shell/core/outside_json.hpp"
#include "shell/files.hpp"
#include "shell/internal.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// The state of thousands of windows fits in far less.
constexpr std::size_t STATE_FILE_LIMIT = 1024 * 1024;

// The file holds an object of windows by label, each an object of properties: two levels.
constexpr std::size_t STATE_FILE_DEPTH = 2;

// The properties a save writes, each with the one JSON type it writes it in.
enum class PropertyType { Whole, Flag };
constexpr std::pair<const char*, PropertyType> PROPERTIES[] = {
    {"width", PropertyType::Whole},    {"height", PropertyType::Whole},
    {"x", PropertyType::Whole},        {"y", PropertyType::Whole},
    {"maximized", PropertyType::Flag}, {"visible", PropertyType::Flag},
    {"decorated", PropertyType::Flag}, {"fullscreen", PropertyType::Flag},
};

bool is_int(const nlohmann::json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX);
  if (!value.is_number_integer()) return false;
  const auto n = value.get<std::int64_t>();
  return n >= INT_MIN && n <= INT_MAX;
}

// What a document holds in the form a save writes it: each window's known properties of the
// right type. The rest (other keys, other types, entries with nothing known) is dropped, so that
// a save never writes back what was not understood.
nlohmann::json understood(const nlohmann::json& document) {
  nlohmann::json state = nlohmann::json::object();
  for (const auto& [label, entry] : document.items()) {
    if (!entry.is_object()) continue;
    nlohmann::json known = nlohmann::json::object();
    for (const auto& [key, type] : PROPERTIES) {
      auto it = entry.find(key);
      if (it == entry.end()) continue;
      if (type == PropertyType::Whole ? is_int(*it) : it->is_boolean()) known[key] = *it;
    }
    if (!known.empty()) state[label] = std::move(known);
  }
  return state;
}

// The saved state. Nothing there (or an empty file) is no state; a file that cannot be read
// without blocking (a FIFO at the name would wait for a writer for ever), that is larger than any
// save writes, that is nested deeper than the format or that holds no JSON object is a read
// failure, with its reason.
Result<nlohmann::json> read_state(const std::filesystem::path& file) {
  auto text = files::read_small_file(file, STATE_FILE_LIMIT);
  if (!text) return std::unexpected(text.error());
  if (!*text || (*text)->empty()) return nlohmann::json::object();
  auto document = parse_outside_json(**text, STATE_FILE_DEPTH);
  if (!document) return fail(document.error().message);
  if (!document->is_object()) return fail("not a JSON object");
  return understood(*document);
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
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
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

// Gives the window what the file saved for its label.
void restore_saved(const AppHandle& app, WindowImpl& w, std::uint32_t flags) {
  auto state = read_state(window_state_file(app));
  if (!state) {
    std::fprintf(stderr, "[Yarl] Could not read the window state: %s\n",
                 state.error().message.c_str());
    return;
  }
  if (auto it = state->find(w.label); it != state->end()) restore(w, flags, *it);
}

Result<void> save_windows(const AppHandle& app, std::uint32_t flags,
                          const std::vector<Window>& windows) {
  auto file = window_state_file(app);
  // What cannot be read was reported when the windows were built; the save replaces it.
  nlohmann::json state = read_state(file).value_or(nlohmann::json::object());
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
    if (w && w->alive()) restore_saved(window.app(), *w, flags);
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
      WindowImpl* w = request.window_impl.get();
      if (w->alive()) restore_saved(request.app(), *w, asked);
      responder.resolve(nullptr);
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace shell::plugins
