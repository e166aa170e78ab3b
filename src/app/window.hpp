#pragma once
// Windows: the builder of every app window and the helpers through which the handlers, the menu,
// the tray and the page commands act on windows.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/core/context.hpp"

namespace app::window {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "yarl";
inline constexpr std::string_view ADDITIONAL_WINDOW_LABEL_PREFIX = "yarl-";

// What additional windows are built from; one instance in the shell's managed state.
struct MultiWindowState {
  shell::ShellConfig shell_config;
  config::YarlConfig app_config;
  std::atomic<std::uint32_t> window_counter{0};

  MultiWindowState(shell::ShellConfig shell, config::YarlConfig app)
      : shell_config(std::move(shell)), app_config(std::move(app)) {}
};

// What `build_window` is asked to build.
struct WindowRequest {
  std::string url;
  std::optional<shell::NewWindowFeatures> features;  // only for windows a page asked for
  std::string label;
  bool visible = false;
};

// The builder's own failures carry a kind, as I/O errors do.
enum class ErrorKind { NotFound, InvalidData, InvalidInput, Other };
struct BuildError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

std::expected<shell::Window, BuildError> build_window(const shell::AppHandle& app,
                                                      const config::YarlConfig& config,
                                                      const shell::ShellConfig& shell_config,
                                                      WindowRequest request);

// The scripts every page of a window gets, in order: `window.yarlConfig` first, in every frame.
std::vector<shell::InitScript> page_scripts(const config::YarlConfig& config,
                                            const config::WindowConfig& w0);

using WindowMap = std::map<std::string, shell::Window, std::less<>>;
WindowMap window_map(const shell::AppHandle& app);

std::optional<shell::Window> find_main_window(const WindowMap& windows);
std::optional<shell::Window> focused_or_main_window(const shell::AppHandle& app);
void reveal_window(const shell::Window& window);
void hide_all_windows(const shell::AppHandle& app);
void show_all_windows(const shell::AppHandle& app);
void toggle_windows(const shell::AppHandle& app);
std::expected<shell::Window, BuildError> create_app_window(const shell::AppHandle& app,
                                                           const config::YarlConfig& config,
                                                           const shell::ShellConfig& shell_config,
                                                           std::string label);
std::string next_window_label(MultiWindowState& state);
// `startup_id`: the startup notification id of the launch that asks for the window (empty: none);
// the window completes it when it shows, and a launch that opens nothing completes it at once.
void open_additional_window_safe(const shell::AppHandle& app, const std::string& startup_id = {});
void save_last_url(const shell::AppHandle& app);

// Reads the remembered address of the main window; none when missing, unreadable or not web.
std::optional<std::string> read_last_url(const shell::AppHandle& app);
// No address comes near this size: a larger last-URL file is not one the app wrote.
inline constexpr std::size_t LAST_URL_FILE_LIMIT = 64 * 1024;

}  // namespace app::window
