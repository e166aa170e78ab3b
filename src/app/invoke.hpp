#pragma once
// The app's page commands that are served in the handler or as tasks.
#include <cstdint>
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

}  // namespace app::invoke
