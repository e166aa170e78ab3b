#pragma once
// The tray and the activation shortcut.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "shell/app.hpp"

namespace app::setup {

enum class TrayLanguage { English, SimplifiedChinese, TraditionalChinese };

// The tray language of a preferred-language text ("zh-Hant-TW", "zh_HK", "en-US"); English when
// there is none.
TrayLanguage tray_language(std::optional<std::string_view> preferred);

// The label of a tray menu item (tray_new_window, hide_app, show_app, quit) in a language.
std::string_view tray_label(std::string_view id, TrayLanguage language);

// The tray menu in its order: tray_new_window only with `multi_window`.
std::vector<shell::TrayMenuItem> tray_menu(bool multi_window, TrayLanguage language);

// The window-state properties Quit saves: all six with fullscreen, else all but fullscreen.
std::uint32_t quit_state_flags(bool fullscreen);

shell::Result<void> set_system_tray(const shell::AppHandle& app, bool multi_window,
                                    const std::string& icon_path,
                                    const app_lib::RevealFlag& window_revealed, bool fullscreen);
void set_global_shortcut(const shell::AppHandle& app, const std::string& shortcut,
                         const app_lib::RevealFlag& window_revealed);

void handle_tray_menu_event(const shell::AppHandle& app, const std::string& id,
                            const app_lib::RevealFlag& window_revealed, bool fullscreen);
void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event,
                            const app_lib::RevealFlag& window_revealed);

// When the shortcut last acted; presses closer than 300 ms to it are ignored.
struct ShortcutClock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_trigger;
};
inline constexpr std::chrono::milliseconds SHORTCUT_DEBOUNCE{300};

void handle_activation_shortcut(const shell::AppHandle& app, const shell::Hotkey& fired,
                                const shell::Hotkey& registered, ShortcutClock& clock,
                                const app_lib::RevealFlag& window_revealed);

}  // namespace app::setup
