#pragma once
// The shell's plugins. Each returns a shell::Plugin to register with AppBuilder::plugin; commands
// of a plugin are "plugin:<name>|<operation>" and reach it only when a capability grants them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::plugins {

// ---- window state -------------------------------------------------------------------------

// The window properties the window-state plugin saves and restores, as bits of a property set.
inline constexpr std::uint32_t STATE_SIZE = 1;
inline constexpr std::uint32_t STATE_POSITION = 2;
inline constexpr std::uint32_t STATE_MAXIMIZED = 4;
inline constexpr std::uint32_t STATE_VISIBLE = 8;
inline constexpr std::uint32_t STATE_DECORATIONS = 16;
inline constexpr std::uint32_t STATE_FULLSCREEN = 32;

// "window-state": restores the saved properties of a window when it is built, and saves them
// when the window is asked to close. The file is "window-state.json" in the app config dir.
Plugin window_state(std::uint32_t flags);
// Saves the given properties of every window now (from any thread).
Result<void> save_window_state(const AppHandle& app, std::uint32_t flags);
std::filesystem::path window_state_file(const AppHandle& app);

// ---- others -------------------------------------------------------------------------------

// "oauth": a loopback HTTP server for sign-in redirects; it starts only on its own "start"
// command, which answers the port.
Plugin oauth();

// "http": the HTTP client for pages. Its setup creates its cookie file in the app cache dir.
Plugin http();
std::filesystem::path http_cookie_file(const AppHandle& app);

// Opens an address with the system's default handler.
using Launcher = std::function<Result<void>(const std::string& uri)>;
Result<void> launch_default(const std::string& uri);

// "shell": "open" with the argument `path`, for addresses the default rule accepts
// (mailto:, tel:, http(s)://); any other address is refused. With `per_input` true the page
// passes the open on for one of its frames, named by `frame` ({"origin", "place"}, the origin
// that the engine gave with the frame's message): it also needs a click or key press of the
// user inside that frame's document in the last 5 s that no such open has taken yet, and takes
// it (Window::take_frame_press).
Plugin shell(Launcher launcher = launch_default);
bool shell_open_allowed(std::string_view address);

// "notification": permission queries answer granted; "notify" goes to the desktop's
// org.freedesktop.Notifications server over the session bus; other operations answer null.
Plugin notification();

// "opener": open_url (same rule as the shell plugin), open_path, reveal_item_in_dir.
Plugin opener(Launcher launcher = launch_default);

// ---- single instance ----------------------------------------------------------------------

// `startup_id`: the later launch's startup notification id or activation token (empty when its
// launcher gave none), for the window it brings up (Window::set_startup_id).
using SecondInstanceCallback = std::function<void(AppHandle, std::vector<std::string> args,
                                                  std::string cwd, std::string startup_id)>;

// "single-instance": the first instance listens on a Unix socket named after the identifier
// and runs `callback` in a task of the asynchronous runtime (not on the main thread) for every
// later launch; a later instance hands over its arguments, working directory and startup id and
// exits with status 0 during plugin setup. When a running instance takes nothing from it within
// a few seconds, the setup fails and no second instance starts.
Plugin single_instance(SecondInstanceCallback callback);
std::filesystem::path single_instance_socket(std::string_view identifier);

}  // namespace shell::plugins
