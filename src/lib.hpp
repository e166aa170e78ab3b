#pragma once
// Start-up: the one sequence that brings the application up, and the handlers it registers.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/core/context.hpp"

namespace app_lib {

// Whether the main window has been shown (or hidden) once on the user's behalf; while it is false
// the automatic first reveal may still happen. Shared by reference-counted handles.
using RevealFlag = std::shared_ptr<std::atomic<bool>>;

// Window-state properties, as bit values the window-state plugin understands.
inline constexpr std::uint32_t STATE_SIZE = 1, STATE_POSITION = 2, STATE_MAXIMIZED = 4,
                               STATE_VISIBLE = 8, STATE_DECORATIONS = 16, STATE_FULLSCREEN = 32;

// What start-up derives once from the first window's configuration and the app configuration.
struct StartupFlags {
  bool hide_on_close = false;
  bool restore_last_url = false;
  std::string activation_shortcut;
  bool fullscreen = false;
  bool macos_tray = false;  // this platform's entry of `system_tray`
  bool multi_instance = false;
  bool multi_window = false;
  bool enable_find = false;
  bool starts_in_tray = false;

  static StartupFlags derive(const app::config::YarlConfig& config);
  std::uint32_t window_state_flags() const {
    return fullscreen ? STATE_FULLSCREEN
                      : STATE_SIZE | STATE_POSITION | STATE_MAXIMIZED | STATE_DECORATIONS;
  }
};

void run();
[[noreturn]] void run_app();

// The values start-up hands to the setup step.
struct SetupInputs {
  shell::ShellConfig shell_config;
  app::config::YarlConfig config;
  std::string activation_shortcut;
  RevealFlag window_revealed;
  bool multi_window = false;
  bool enable_find = false;
  bool macos_tray = false;
  bool fullscreen = false;
  bool starts_in_tray = false;
};

shell::Result<void> setup_app(const shell::AppHandle& app, SetupInputs inputs);

// The URL pattern that covers every page of a web window's origin.
shell::Result<std::string> remote_origin_pattern(const app::config::WindowConfig& window);
// One pattern for each origin of the configured web windows, in order, without repeats.
shell::Result<std::vector<std::string>> origin_patterns(const app::config::YarlConfig& config);

// Serves one page call that the shell has already checked against the permissions; answers
// false when the name is none of the app's commands.
bool handle_invoke(const shell::InvokeRequest& request, const shell::Responder& responder);

// The capability "yarl-configured-origins": the app's permissions for the pages of the configured
// web origins; none when no window is a web window.
shell::Result<std::optional<shell::acl::Capability>> configured_origins_capability(
    const app::config::YarlConfig& config);
// Setup's first two steps: adds that capability to the shell, when there is one.
shell::Result<void> grant_configured_origins(const shell::AppHandle& app,
                                             const app::config::YarlConfig& config);

// The product family's version, shown in the Help menu, and its project page.
inline constexpr std::string_view YARL_FAMILY_VERSION = "3.17.8";
inline constexpr std::string_view PROJECT_PAGE = "https://github.com/brenwix-studio/yarl";

// The application menu, set on every window, with `handle_menu_event` as its handler.
shell::Result<void> build_app_menu(const shell::AppHandle& app, bool multi_window,
                                   bool enable_find);
// Acts on one activation of an application item, on the focused window, else the main one.
void handle_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);

void handle_page_load(const shell::Window& window, const shell::PageLoadEvent& event,
                      const RevealFlag& window_revealed, bool starts_in_tray);
void handle_window_event(const shell::Window& window, shell::WindowEvent& event,
                         const RevealFlag& window_revealed, bool restore_last_url,
                         bool hide_on_close);
void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event,
                      const RevealFlag& window_revealed, bool restore_last_url);
// `startup_id` is the launch's startup notification id (empty: none), which the window it shows
// completes.
void handle_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd, const std::string& startup_id,
                            const RevealFlag& window_revealed, bool multi_window);

}  // namespace app_lib
