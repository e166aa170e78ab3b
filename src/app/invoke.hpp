#pragma once
// The app's page commands that are served in the handler or as tasks.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace app::invoke {

// Every window of the app takes the theme: dark exactly for "dark".
void update_theme_mode(const shell::AppHandle& app, const std::string& mode);
// percent / 100, kept between 0.3 and 2.0.
shell::Result<void> set_zoom(const shell::Window& window, double percent);
// "reload", "back" or "forward".
shell::Result<void> webview_navigate(const shell::Window& window, const std::string& action);
shell::Result<void> set_title_bar_color(const shell::Window& window, std::uint8_t red,
                                        std::uint8_t green, std::uint8_t blue);

// ---- the launcher badge ---------------------------------------------------------------------

// The number on the badge shared by all windows: 0 (no count shown) or 1 to 99999.
extern std::atomic<std::int64_t> DOCK_BADGE_COUNT;
inline constexpr std::int64_t MAX_BADGE_COUNT = 99999;
inline constexpr std::size_t MAX_BADGE_LABEL_CHARS = 16;

shell::Result<void> increment_dock_badge(const shell::AppHandle& app);
shell::Result<void> set_dock_badge(const shell::AppHandle& app, std::optional<std::int64_t> count);
shell::Result<void> set_dock_badge_label(const shell::AppHandle& app,
                                         std::optional<std::string> label);
shell::Result<void> clear_dock_badge(const shell::AppHandle& app);
// The badge text of a count (none outside 1 to 99999), shown through `apply_badge_label`.
shell::Result<void> apply_badge_count(const shell::AppHandle& app,
                                      std::optional<std::int64_t> count);
// Shows the text on the badge, or clears it, on the main thread.
shell::Result<void> apply_badge_label(const shell::AppHandle& app, std::optional<std::string> text);

}  // namespace app::invoke
