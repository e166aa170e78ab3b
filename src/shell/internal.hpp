#pragma once
// The shell's private side: the GTK/WebKit state behind AppHandle and Window. Only the shell's own
// sources include this header; application code never sees a GTK or WebKit type.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/core/outside_json.hpp"

namespace shell {

// ---- RAII for GObject and GLib handles ----------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// ---- constants ----------------------------------------------------------------------------

// Local content is served as yarl://localhost/<asset path>; its origin is what makes a caller
// "local" for the permission check.
inline constexpr std::string_view LOCAL_SCHEME = "yarl";
inline constexpr std::string_view LOCAL_ORIGIN = "yarl://localhost";
// Page calls arrive as POST requests to ipc://localhost/<command>.
inline constexpr std::string_view IPC_SCHEME = "ipc";

// ---- windows ------------------------------------------------------------------------------

// A press of the user in a subframe's document: the document's frame (its origin and place) and
// when the recorder's report of it reached this process.
struct FramePress {
  PageFrame frame;
  std::chrono::steady_clock::time_point at;
};

struct WindowImpl : std::enable_shared_from_this<WindowImpl> {
  std::string label;
  std::weak_ptr<AppImpl> app;
  WindowOptions options;

  // Main thread only. Both are null once the window is destroyed.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menu_bar = nullptr;
  // The accelerators of this window's menu bar, and the submenu that lists the open windows
  // (its first `windows_menu_fixed` children are the menu's own entries).
  GObjectPtr<GtkAccelGroup> accel_group;
  GtkWidget* windows_menu = nullptr;
  int windows_menu_fixed = 0;
  // A key whose press activated a menu item: its release is not passed on to the page, so that
  // the page's own shortcuts, which act on release, do not act a second time.
  guint16 accel_keycode = 0;
  bool accel_key_down = false;
  GtkWidget* title_bar = nullptr;  // a transparent title bar of our own; null otherwise

  // What the app set on the window, kept so it can be asked for again.
  std::optional<std::array<std::uint8_t, 4>> background;
  std::optional<Theme> theme;
  // The window's own look: its background and, with a transparent title bar, the bar's.
  GObjectPtr<GtkCssProvider> chrome_css;

  // Tracked from window-state-event / focus events (main thread only).
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool above = false;  // keep-above, as set or as the window manager reported

  // The last button press in the web view: a window drag started by the page needs it.
  std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> last_button{nullptr, &gdk_event_free};
  // The last click or key press of the user that each document of the web view's subframes
  // received and no open has taken yet (`Window::take_frame_press`), as the frames' press
  // recorders reported it. Only the recorders add to it.
  std::vector<FramePress> frame_presses;

  bool alive() const { return window != nullptr; }
};

// ---- the app ------------------------------------------------------------------------------

struct TrayImpl;
struct ShortcutBinding;

struct AppImpl : std::enable_shared_from_this<AppImpl> {
  Context context;
  Paths paths;

  std::vector<Plugin> plugins;
  std::vector<std::string> plugin_names;
  std::function<void(Window, const PageLoadEvent&)> on_page_load;
  InvokeHandler invoke_handler;
  std::function<Result<void>(AppHandle)> setup;
  std::function<void(Window, WindowEvent&)> on_window_event;
  std::function<void(AppHandle, const RunEvent&)> on_run_event;

  // Web contexts by (incognito, data directory, proxy): windows that share these share one
  // engine session. The default one lives under the app's data and cache directories.
  using ContextKey = std::tuple<bool, std::string, std::string>;
  std::map<ContextKey, GObjectPtr<WebKitWebContext>> web_contexts;

  // Light text and buttons on a transparent title bar that took a dark colour (main thread only;
  // made with the first such bar).
  GObjectPtr<GtkCssProvider> title_bar_css;

  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowImpl>> windows;  // creation order

  mutable std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> state;

  mutable std::mutex tray_mutex;
  std::set<std::string, std::less<>> trays;
  // The trays the app built (main thread only), and its global shortcuts.
  std::vector<std::shared_ptr<TrayImpl>> tray_icons;
  std::vector<std::shared_ptr<ShortcutBinding>> shortcuts;
  bool shortcuts_ready = false;

  // Main thread only.
  std::optional<Menu> menu;
  MenuHandler menu_handler;

  std::atomic<bool> restart_requested{false};

  std::atomic<bool> built{false};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> loop_ended{false};
  std::atomic<int> exit_code{0};

  std::shared_ptr<WindowImpl> window_for_view(WebKitWebView* view) const;
  std::shared_ptr<WindowImpl> window_by_label(std::string_view label) const;
  void remove_window(const WindowImpl* impl);
  void deliver_run_event(const RunEvent& event);
  Result<WebKitWebContext*> web_context_for(const WindowOptions& options);
};

// ---- internals shared between the shell's files -------------------------------------------

namespace detail {

// Queues work on the main loop, always behind what is already queued (never runs it inline).
Result<void> queue_on_main(AppImpl* app, std::function<void()> work);

// Runs `work` on the main thread and waits for its result; runs it at once when already there.
template <class T>
Result<T> call_on_main(AppImpl* app, std::function<Result<T>()> work) {
  if (AppHandle::is_main_thread()) return work();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  auto queued =
      queue_on_main(app, [promise, work = std::move(work)] { promise->set_value(work()); });
  if (!queued) return std::unexpected(queued.error());
  return future.get();
}

// Runs `op` on the main thread against a live window.
template <class T>
Result<T> with_window(const std::shared_ptr<WindowImpl>& impl,
                      std::function<Result<T>(WindowImpl&)> op) {
  if (!impl) return fail("no window");
  auto app = impl->app.lock();
  if (!app) return fail("the app is gone");
  return call_on_main<T>(app.get(), [impl, op = std::move(op)]() -> Result<T> {
    if (!impl->alive()) return fail("window " + impl->label + " is destroyed");
    return op(*impl);
  });
}

Paths resolve_paths(const ShellConfig& config);

// The origin of a URL text: "scheme://host[:port]" (default ports dropped), empty when it has
// none (about:, data:, opaque origins).
std::string origin_of(std::string_view url);

// Registers the local-content and IPC schemes on one web context.
void register_schemes(AppImpl* app, WebKitWebContext* context);

// Window operations used by the page-side window API and by plugins.
Result<Window> build_window(AppImpl* app, WindowOptions options);
void emit_window_event(WindowImpl& impl, WindowEvent& event);
// Raises and focuses the window with the server's time, so the window manager grants it.
void present(GtkWindow* window);
// A close request: the hooks may keep the window; otherwise it is destroyed. Main thread.
void request_close(WindowImpl& impl);
// Checks that the menu can be built (accelerators, the windows submenu).
Result<void> check_menu(const Menu& menu);
// Fills a window's menu bar from the app's menu (main thread).
void apply_menu(AppImpl& app, WindowImpl& impl);
// Brings the list of open windows up to date in every window's menu (main thread).
void refresh_window_lists(AppImpl& app);
// Keeps the release of a key that activated a menu item from the page (key-release-event),
// and forgets it at the next key press (key-press-event, before the accelerators).
gboolean on_key_release_after_accel(GtkWidget* widget, GdkEventKey* event, gpointer data);
gboolean on_key_press_before_accel(GtkWidget* widget, GdkEventKey* event, gpointer data);
// Starts the program again with this process's arguments; fails when it cannot be started.
Result<void> spawn_again();
// Restyles the window's own parts with this background (none: the theme's).
Result<void> apply_chrome_css(WindowImpl& w,
                              const std::optional<std::array<std::uint8_t, 4>>& background);

// What a script whose last step is JSON.stringify answered: its value (null when it gave no
// text), or why there is none.
Result<nlohmann::json> script_answer(JSCValue* value);

// The core areas the shell serves itself: "window", "webview", "path". False when `area` is none
// of them or the operation is unknown.
bool serve_core_command(std::string_view area, std::string_view operation,
                        const InvokeRequest& request, const Responder& responder);

// A compiled-in image as a pixbuf over its pixels; null when it has none.
GObjectPtr<GdkPixbuf> pixbuf_of(const Image& image);

// Hooks plugins may use when they need engine objects (main thread only).
WebKitWebView* web_view_of(const Window& window);
GtkWindow* gtk_window_of(const Window& window);

}  // namespace detail
}  // namespace shell
