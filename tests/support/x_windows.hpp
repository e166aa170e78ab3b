#pragma once
// Looks at and acts on the X windows of other processes from outside, the way a user and the
// window manager do, through xdotool, xprop, xwininfo and ImageMagick. Every call runs one small
// program against $DISPLAY.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test::xwin {

using WindowId = unsigned long;

// The top-level windows that carry this process id (_NET_WM_PID), mapped and viewable only, or
// all of them (GTK's unmapped client-leader window included).
std::vector<WindowId> visible_windows(int pid);
std::vector<WindowId> windows_of(int pid);
// Visible windows whose title is exactly `title` (for X clients that set no _NET_WM_PID).
std::vector<WindowId> visible_windows_titled(const std::string& title);

struct WindowState {
  bool exists = false;    // the X server still knows the window
  bool viewable = false;  // mapped, with all its parents (the frame of the window manager)
  std::string wm_state;   // ICCCM state: "Normal", "Iconic", or "" when withdrawn
  std::vector<std::string> net_wm_state;  // e.g. "_NET_WM_STATE_FULLSCREEN"
  bool has(const std::string& atom) const;
  bool fullscreen() const { return has("_NET_WM_STATE_FULLSCREEN"); }
  bool minimized() const { return wm_state == "Iconic" || has("_NET_WM_STATE_HIDDEN"); }
};
WindowState state(WindowId window);

// Where a window lies on the screen with the window manager's frame around it (xwininfo and
// _NET_FRAME_EXTENTS), and the size of the screen it is on.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  int screen_width = 0, screen_height = 0;
};
std::optional<Geometry> framed_geometry(WindowId window);

// The window that has the input focus, or none.
std::optional<WindowId> focused_window();

// What the user sees of the windows, as the window manager tells it on the root window: the
// managed windows from the bottom to the top (_NET_CLIENT_LIST_STACKING), and the active one
// (_NET_ACTIVE_WINDOW), none when no window is active.
std::vector<WindowId> stacking();
std::optional<WindowId> active_window();

// A text property of the window as xprop reads it (_NET_WM_NAME, WM_NAME), or none when the
// window does not have it.
std::optional<std::string> text_property(WindowId window, const std::string& name);

// Activates the window through the window manager and waits until it is active.
bool activate(WindowId window);
// Asks the window manager to iconify it and waits until it is.
bool minimize(WindowId window);
// Unmaps it from outside, as another client may: the window is withdrawn without the app's say.
bool unmap(WindowId window);
// A user's close: the window is activated and the window manager's close key (Alt+F4 under
// openbox) makes the window manager send WM_DELETE_WINDOW. The window is not destroyed by X.
bool request_close(WindowId window);

// Saves a picture of the window's content; false when it cannot be taken.
bool screenshot(WindowId window, const std::filesystem::path& png);
// The colour of one pixel of a picture as "r,g,b" (0 to 255), and the number of distinct colours.
std::optional<std::string> pixel(const std::filesystem::path& png, int x, int y);
std::optional<long> colour_count(const std::filesystem::path& png);

// Polls `done` until it answers true (true) or the time is up (false). The default time only
// stops a test that hangs, as on a loaded machine what takes a second here can take many.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(25));

}  // namespace test::xwin
