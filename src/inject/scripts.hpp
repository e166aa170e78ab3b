#pragma once
// The page scripts embedded from src/inject/, by file name without ".js".
#include <optional>
#include <string_view>

namespace inject {

inline constexpr std::string_view ROUTING_RULES = "routing_rules";     // every frame
inline constexpr std::string_view AUTH_RULES = "auth_rules";           // every frame
inline constexpr std::string_view FRAME_LINKS = "frame_links";         // every frame
inline constexpr std::string_view INJECT_STYLE = "inject_style";
inline constexpr std::string_view FIND = "find";
inline constexpr std::string_view TOAST = "toast";
inline constexpr std::string_view FULLSCREEN = "fullscreen";
inline constexpr std::string_view NAVIGATION = "navigation";
inline constexpr std::string_view STYLES = "styles";
inline constexpr std::string_view THEME = "theme";
inline constexpr std::string_view TITLE_BAR_COLOR = "title_bar_color";
inline constexpr std::string_view SITE_SCRIPT = "quillmere";

// The script's source, or none when the build carries no such script.
std::optional<std::string_view> script(std::string_view name);

}  // namespace inject
