#pragma once
// The app's shell context: the compiled-in shell configuration, icons, package information, the
// app's permission manifest and the capability that grants its commands to its own web views.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "shell/core/context.hpp"

// The documents and images that the build compiles into the program.
namespace embedded {
std::string_view shell_config_json();
std::string_view capability_json();
std::string_view window_icon_rgba();
std::string_view tray_icon_rgba();
}  // namespace embedded

namespace app_lib {

// The page commands of the app, in ascending order; each has an "allow-" and a "deny-" permission
// in the app manifest.
inline constexpr std::array<std::string_view, 11> APP_COMMANDS = {
    "clear_dock_badge",  "close_notification", "download_file",        "increment_dock_badge",
    "send_notification", "set_dock_badge",     "set_dock_badge_label", "set_title_bar_color",
    "set_zoom",          "update_theme_mode",  "webview_navigate"};

inline constexpr std::string_view TRAY_ID = "yarl-tray";
inline constexpr std::string_view TRAY_ICON_PATH = "png/tray_icon.png";
inline constexpr std::uint32_t ICON_SIZE = 512;

// The capability document "yarl-capability" as compiled in, for setup to read again.
std::string_view capability_document();

// The app's permission manifest, stored under shell::acl::APP_MANIFEST_KEY.
shell::acl::Manifest app_manifest();

// Builds the context from the asset table and the shell's page-side API scripts. Everything else
// is constant; a failure here is impossible with the shipped documents and is a fatal stop.
shell::Context inner(shell::AssetTable assets, std::vector<std::string_view> page_scripts);

}  // namespace app_lib
