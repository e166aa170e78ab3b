#pragma once
// The application's configuration records, read from the yarl.json document compiled into the
// program. The reader is strict: unknown keys are skipped, everything else must match exactly, and
// every error names the line and column where reading stopped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"

// The GNU dialects predefine `linux` as 1, which would break the member of that name; the
// portable spelling is __linux__.
#ifdef linux
#undef linux
#endif

namespace app::config {

// One value per operating system. All three are read and kept; the program uses the entry of the
// system it runs on.
template <class T>
struct PlatformSpecific {
  T macos{};
  T linux{};
  T windows{};

  const T& current() const {
#if defined(__APPLE__)
    return macos;
#elif defined(_WIN32)
    return windows;
#else
    return linux;
#endif
  }

  static shell::Result<PlatformSpecific> deserialize(std::string_view json);

  friend bool operator==(const PlatformSpecific&, const PlatformSpecific&) = default;
};

extern template struct PlatformSpecific<std::string>;
extern template struct PlatformSpecific<bool>;

// The settings of one window. Member order is the order of the JSON form (keys and array
// positions) and of the page-side copy. Defaults are the ones a missing key takes.
struct WindowConfig {
  std::string url;
  bool hide_title_bar = false;
  bool transparent_title_bar = false;
  bool hide_window_decorations = false;
  bool fullscreen = false;
  bool maximize = false;
  double width = 0;
  double height = 0;
  bool resizable = false;
  std::string url_type;
  bool always_on_top = false;
  bool dark_mode = false;
  bool disabled_web_shortcuts = false;
  std::string activation_shortcut;
  bool hide_on_close = false;
  bool incognito = false;
  bool restore_last_url = true;
  bool password_autosave = false;
  std::optional<std::string> title;
  bool enable_wasm = false;
  bool enable_drag_drop = false;
  bool new_window = false;
  bool start_to_tray = false;
  bool force_internal_navigation = false;
  std::string internal_url_regex;
  bool enable_find = false;
  std::uint32_t zoom = 100;
  double min_width = 0;
  double min_height = 0;
  bool ignore_certificate_errors = false;

  static shell::Result<WindowConfig> deserialize(std::string_view json);

  // Compact JSON with all thirty keys, for the page's `window.yarlConfig`. Cannot fail.
  std::string serialize() const;

  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// The whole application configuration.
struct YarlConfig {
  std::vector<WindowConfig> windows;
  PlatformSpecific<std::string> user_agent;
  PlatformSpecific<bool> system_tray;
  std::string system_tray_path;
  std::string proxy_url;
  std::string download_dir;
  bool basic_auth = false;
  bool multi_instance = false;
  bool multi_window = false;
  // No document key sets these two; the reader always leaves them as they are here.
  std::optional<std::string> site_script_override;
  bool identity_from_shell_config = false;

  static shell::Result<YarlConfig> deserialize(std::string_view json);

  friend bool operator==(const YarlConfig&, const YarlConfig&) = default;
};

}  // namespace app::config

namespace app::window {

// Whether the window saves its address on close and starts there next time: only web windows
// that ask for it and keep browsing data.
bool should_restore_last_url(const config::WindowConfig& config);

}  // namespace app::window
