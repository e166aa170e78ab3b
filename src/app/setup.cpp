/*
 * Builds the tray, registers the activation shortcut, and handles what both fire. tray_language
 * reduces the first preferred language to English, Simplified or Traditional Chinese, and
 * tray_label and tray_menu draw their texts from TRAY_LABELS in that table's order. The tray and
 * shortcut handlers set the shared reveal flag before acting on windows. The shortcut handler
 * shares one ShortcutClock across presses to debounce them.
 */
#include "app/setup.hpp"

#include <array>
#include <cstdio>
#include <memory>

#include "app/window.hpp"
#include "shell/plugins.hpp"

namespace app::setup {

namespace {

// One menu item: its event id and its label in each TrayLanguage.
struct TrayLabels {
  std::string_view id, english, simplified, traditional;
};

constexpr std::array<TrayLabels, 4> TRAY_LABELS{{
    {"tray_new_window", "New Window", "新建窗口", "新增視窗"},
    {"hide_app", "Hide", "隐藏", "隱藏"},
    {"show_app", "Show", "显示", "顯示"},
    {"quit", "Quit", "退出", "結束"},
}};

}  // namespace

TrayLanguage tray_language(std::optional<std::string_view> preferred) {
  if (!preferred) return TrayLanguage::English;
  std::string lower(*preferred);
  // Only ASCII letters are lowered; other bytes pass unchanged.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Starts with one empty part, so an empty text gives a single empty part and falls to English.
  std::vector<std::string> parts(1);
  for (char c : lower) {
    if (c == '-' || c == '_' || c == '.' || c == '@')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.front() != "zh") return TrayLanguage::English;
  // Parts after the first decide: "zh-Hant-TW" splits to zh, hant, tw and gives Traditional;
  // "zh_CN.UTF-8" splits to zh, cn, utf, 8 and gives Simplified; "en-US" is English at the first
  // part.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i] == "hant" || parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo")
      return TrayLanguage::TraditionalChinese;
  return TrayLanguage::SimplifiedChinese;
}

std::string_view tray_label(std::string_view id, TrayLanguage language) {
  for (const auto& labels : TRAY_LABELS) {
    if (labels.id != id) continue;
    switch (language) {
      case TrayLanguage::English:
        return labels.english;
      case TrayLanguage::SimplifiedChinese:
        return labels.simplified;
      case TrayLanguage::TraditionalChinese:
        return labels.traditional;
    }
  }
  // An id not in the table gets an empty label.
  return {};
}

std::vector<shell::TrayMenuItem> tray_menu(bool multi_window, TrayLanguage language) {
  std::vector<shell::TrayMenuItem> items;
  for (const auto& labels : TRAY_LABELS) {
    // Every item is made; New Window goes into the menu only for a multi-window app.
    shell::TrayMenuItem item{std::string(labels.id), std::string(tray_label(labels.id, language))};
    if (labels.id == "tray_new_window" && !multi_window) continue;
    items.push_back(std::move(item));
  }
  return items;
}

std::uint32_t quit_state_flags(bool fullscreen) {
  using namespace app_lib;
  const std::uint32_t most =
      STATE_SIZE | STATE_POSITION | STATE_MAXIMIZED | STATE_VISIBLE | STATE_DECORATIONS;
  return fullscreen ? most | STATE_FULLSCREEN : most;
}

shell::Result<void> set_system_tray(const shell::AppHandle& app, bool multi_window,
                                    const std::string& icon_path,
                                    const app_lib::RevealFlag& window_revealed, bool fullscreen) {
  // 1. The language of the user's first preferred language, once.
  const auto languages = shell::preferred_languages();
  // Only the first preferred language counts; with none the tray is English.
  const TrayLanguage language = tray_language(
      languages.empty() ? std::nullopt : std::optional<std::string_view>(languages.front()));

  // 2. and 3. The menu.
  shell::TrayOptions options;
  options.menu = tray_menu(multi_window, language);

  // 4. The tray the shell makes from its compiled context gives way to the app's own.
  (void)app.remove_tray_by_id("yarl-tray");

  // 5. Handlers.
  options.on_menu_event = [window_revealed, fullscreen](shell::AppHandle handle,
                                                        const std::string& id) {
    // The fullscreen setting is captured by value, so Quit saves with the setting given when the
    // tray was built.
    handle_tray_menu_event(handle, id, window_revealed, fullscreen);
  };
  options.on_icon_event = [window_revealed](shell::AppHandle handle,
                                            const shell::TrayIconEvent& event) {
    handle_tray_icon_event(handle, event, window_revealed);
  };

  // 6. The icon: the configured file, else the window icon, else none.
  if (!icon_path.empty())
    if (auto image = shell::load_image_file(icon_path)) options.icon = std::move(*image);
  // Example: an empty path, or a file that fails to load, falls back to the default window icon;
  // without that too the tray is built with no icon.
  if (!options.icon) options.icon = app.default_window_icon();
  if (!options.icon)
    std::fprintf(stderr, "[Yarl] No tray icon available; tray will build without an icon.\n");

  // 7. and 8.
  auto id = app.build_tray(std::move(options));
  // A build failure is returned as it is; after a successful build the icon is set as not a
  // template image.
  if (!id) return std::unexpected(id.error());
  return app.set_tray_icon_as_template(*id, false);
}

void handle_tray_menu_event(const shell::AppHandle& app, const std::string& id,
                            const app_lib::RevealFlag& window_revealed, bool fullscreen) {
  // Ids other than these four are ignored.
  if (id == "tray_new_window") {
    window::open_additional_window_safe(app);
  } else if (id == "hide_app") {
    // The reveal flag is set before windows are hidden, just as before they are shown.
    window_revealed->store(true, std::memory_order_release);
    window::hide_all_windows(app);
  } else if (id == "show_app") {
    window_revealed->store(true, std::memory_order_release);
    window::show_all_windows(app);
  } else if (id == "quit") {
    (void)shell::plugins::save_window_state(app, quit_state_flags(fullscreen));
    // The window state was saved just above and a failed save is ignored, so exit always follows.
    app.exit(0);
  }
}

void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event,
                            const app_lib::RevealFlag& window_revealed) {
  // Only a left-button release of a click toggles the windows; presses, other buttons and other
  // kinds of event are ignored.
  if (event.kind != shell::TrayIconEvent::Kind::Click ||
      event.button != shell::TrayIconEvent::Button::Left ||
      event.state != shell::TrayIconEvent::ButtonState::Up)
    return;
  window_revealed->store(true, std::memory_order_release);
  window::toggle_windows(app);
}

void set_global_shortcut(const shell::AppHandle& app, const std::string& shortcut,
                         const app_lib::RevealFlag& window_revealed) {
  // An unparsable shortcut is logged and nothing is registered; the app goes on without it.
  auto hotkey = shell::parse_hotkey(shortcut);
  if (!hotkey) {
    std::fprintf(stderr, "[Yarl] Invalid activation shortcut '%s': %s\n", shortcut.c_str(),
                 hotkey.error().message.c_str());
    return;
  }
  auto clock = std::make_shared<ShortcutClock>();
  // Starting the clock at setup means a press within 300 ms of registration is ignored too.
  clock->last_trigger = std::chrono::steady_clock::now();
  if (auto ready = app.init_global_shortcuts(); !ready) {
    std::fprintf(stderr,
                 "[Yarl] Failed to register global shortcut plugin '%s': %s; continuing without "
                 "it.\n",
                 shortcut.c_str(), ready.error().message.c_str());
    return;
  }
  auto bound = app.bind_global_shortcut(
      *hotkey, [app, registered = *hotkey, clock, window_revealed](const shell::Hotkey& fired) {
        handle_activation_shortcut(app, fired, registered, *clock, window_revealed);
      });
  if (!bound)
    std::fprintf(stderr, "[Yarl] Failed to bind global shortcut '%s': %s\n", shortcut.c_str(),
                 bound.error().message.c_str());
}

void handle_activation_shortcut(const shell::AppHandle& app, const shell::Hotkey& fired,
                                const shell::Hotkey& registered, ShortcutClock& clock,
                                const app_lib::RevealFlag& window_revealed) {
  std::lock_guard lock(clock.mutex);
  const auto now = std::chrono::steady_clock::now();
  // A reading not after the last one counts as zero elapsed, so that press is debounced.
  const auto elapsed = now > clock.last_trigger ? now - clock.last_trigger
                                                : std::chrono::steady_clock::duration::zero();
  // Example: presses 200 ms and 350 ms after the last act: the 200 ms one is dropped, the 350 ms
  // one acts and restarts the clock.
  if (elapsed < SHORTCUT_DEBOUNCE) return;
  // Any press that passes the debounce restarts it, including one for another hotkey, which then
  // does nothing.
  clock.last_trigger = std::chrono::steady_clock::now();
  if (fired != registered) return;
  window_revealed->store(true, std::memory_order_release);
  window::toggle_windows(app);
}

}  // namespace app::setup
