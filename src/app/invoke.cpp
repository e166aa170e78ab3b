#include "app/invoke.hpp"

#include <algorithm>

#include "app/navigation.hpp"

namespace app::invoke {

void update_theme_mode(const shell::AppHandle& app, const std::string& mode) {
  const shell::Theme theme = mode == "dark" ? shell::Theme::Dark : shell::Theme::Light;
  // One window failing must not keep the others in the old theme.
  for (const auto& window : app.windows()) (void)window.set_theme(theme);
}

shell::Result<void> set_zoom(const shell::Window& window, double percent) {
  const double factor = std::clamp(percent / 100.0, 0.3, 2.0);
  if (auto set = window.set_zoom(factor); !set)
    return shell::fail("Failed to set zoom: " + set.error().message);
  return {};
}

shell::Result<void> webview_navigate(const shell::Window& window, const std::string& action) {
  if (action == "reload")
    navigation::reload_webview(window);
  else if (action == "back")
    navigation::history_step(window, true);
  else if (action == "forward")
    navigation::history_step(window, false);
  else
    return shell::fail("Unknown webview_navigate action '" + action +
                       "' (expected reload|back|forward)");
  return {};
}

shell::Result<void> set_title_bar_color(const shell::Window& window, std::uint8_t red,
                                        std::uint8_t green, std::uint8_t blue) {
  if (auto set = window.set_background_color(red, green, blue, 255); !set)
    return shell::fail("Failed to set the title bar color: " + set.error().message);
  return {};
}

}  // namespace app::invoke
