#pragma once
// The web-view application shell: app builder, plugins, event loop, windows by label, managed
// state, main-thread dispatch and the page-side invoke bridge. Application code includes this
// header only; no GTK or WebKit type appears here.
#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/core/context.hpp"
#include "shell/core/hotkey.hpp"
#include "shell/core/result.hpp"

namespace shell {

class AppHandle;
class Window;
struct AppImpl;
struct WindowImpl;

// ---- events -------------------------------------------------------------------------------

struct PageLoadEvent {
  enum class Stage { Started, Finished };
  Stage stage;
  std::string url;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };
  Kind kind;
  bool focused = false;  // for Focused / Unfocused
  // Only meaningful for CloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

struct RunEvent {
  enum class Kind { Ready, Reopen, ExitRequested, Exit };
  Kind kind;
  bool has_visible_windows = false;  // for Reopen
};

// ---- page calls ---------------------------------------------------------------------------

// Answers one page call exactly once; later answers are ignored. Safe to copy and to call from
// any thread.
class Responder {
 public:
  explicit Responder(std::function<void(bool ok, std::string payload)> send);
  void resolve(const nlohmann::json& value) const;
  void reject(std::string_view error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeRequest {
  std::string command;
  nlohmann::json args;  // the JSON argument object the page passed
  std::shared_ptr<WindowImpl> window_impl;
  Window window() const;
  AppHandle app() const;
};

// Returns false when the command is not one of its own (the shell then answers "not found").
using InvokeHandler = std::function<bool(const InvokeRequest&, const Responder&)>;

// The shell's own error texts for page calls.
std::string command_not_found(std::string_view command);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string not_allowed(std::string_view command);

// ---- plugins ------------------------------------------------------------------------------

struct Plugin {
  std::string name;  // commands of this plugin are "plugin:<name>|<operation>"
  std::function<Result<void>(AppHandle)> setup;
  // Handles "plugin:<name>|<operation>"; false when the operation is unknown.
  std::function<bool(std::string_view operation, const InvokeRequest&, const Responder&)> command;
  std::function<void(AppHandle, const RunEvent&)> on_run_event;
  // Called on the main thread once a window and its web view are built (before the first load
  // has finished), and for every window event before the app's own hook sees it.
  std::function<void(Window)> on_window_created;
  std::function<void(Window, WindowEvent&)> on_window_event;
};

// ---- windows ------------------------------------------------------------------------------

struct InitScript {
  std::string source;
  bool main_frame_only = false;  // false: every frame
};

enum class Theme { Light, Dark };

// The engine's editing commands on a web view's focused content.
enum class EditingCommand { Undo, Redo, Cut, Copy, Paste, PasteAsPlainText, SelectAll };

// ---- web-view hooks ------------------------------------------------------------------------

// What a page asked for with a new window. `opener` is the web view that asked; a window built
// with these features gets a web view related to the opener, so that the page's reference to
// the new window works; its requested geometry is applied when the engine reports it.
struct NewWindowFeatures {
  std::optional<std::pair<double, double>> size;
  std::optional<std::pair<double, double>> position;
  std::shared_ptr<WindowImpl> opener;
};

struct NewWindowResponse {
  enum class Kind { Allow, Create, Deny };
  Kind kind = Kind::Deny;
  std::shared_ptr<WindowImpl> window;  // for Create
};

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  std::filesystem::path destination;  // Requested: the engine's proposal; the hook may replace it
  // Finished: the file the engine wrote, when there is one; a hook that moves it sets where to.
  std::optional<std::filesystem::path> path;
  bool success = false;  // Finished
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowOptions {
  std::string label;
  std::string url;     // http(s) or about: address, or an app-local path when local
  bool local = false;  // url is a path of the app's own local content
  std::string title;
  bool visible = true;
  std::optional<std::string> user_agent;
  bool resizable = true;
  bool maximized = false;
  double width = 800, height = 600;  // inner size, logical points
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> min_size;
  bool always_on_top = false;
  bool incognito = false;
  bool fullscreen = false;
  bool drag_drop = true;
  std::optional<Theme> theme;  // absent: follow the system
  // In order, at document start. When the page-side API switch is on, the shell's own page API
  // scripts run first, in the main frame only (they define `window.__YARL__` and nothing else);
  // in subframes the first of these scripts is the first script of the frame's world. The
  // shell's press recorder runs in every subframe too, in a script world of its own.
  std::vector<InitScript> scripts;
  std::vector<std::string> browser_args;
  std::optional<std::string> proxy_url;
  std::filesystem::path data_directory;  // empty: the shell's default
  // Set only for windows a page asked for (see NewWindowFeatures).
  std::optional<NewWindowFeatures> features;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<std::string> tabbing_identifier;  // no effect on this platform
  std::function<NewWindowResponse(const std::string& url, const NewWindowFeatures&)> on_new_window;
  // Requested: false refuses the download, which then reports no Finished.
  std::function<bool(const Window&, DownloadEvent&)> on_download;
  std::function<bool(const std::string& url)> on_navigation;
  std::function<void(const Window&, const std::string& title)> on_document_title_changed;
};

struct Cookie {
  std::string name, value, domain, path;
  bool http_only = false, secure = false;
};

// ---- sign-in challenges and certificates -------------------------------------------------

struct AuthChallenge {
  enum class Scheme { HttpBasic, Other };
  std::string host;  // as the engine reports it
  // The rest of the origin that asks: its scheme ("https") and its port, none when the
  // scheme's default.
  std::string origin_scheme;
  std::optional<std::uint16_t> port;
  std::optional<std::string> realm;
  bool retry = false;  // an earlier answer for this request was rejected
  Scheme scheme = Scheme::Other;
};

// What the sign-in dialog shows, all as plain text (never markup).
struct SignInTexts {
  std::string message, informative;
  std::string username_label, password_label;
  std::string sign_in, cancel;  // the buttons; Sign In is the default one
};

struct AuthAnswer {
  enum class Kind { Default, Cancel, Prompt };
  Kind kind = Kind::Default;
  SignInTexts texts;  // for Prompt
};

// The app's decisions for one web view. Typed credentials go from the dialog straight to the
// engine, which keeps them in memory for the session only; the app never sees them.
struct AuthHandler {
  std::function<AuthAnswer(const AuthChallenge&)> on_challenge;
  // Whether a certificate the engine does not trust is accepted for the main-frame load of
  // `failing_uri` that failed on it.
  std::function<bool(const std::string& failing_uri)> accept_certificate;
};

// A subframe of a page, as scripts of the page name it: its document's origin as the engine
// serialises it ("null" when opaque, as in a sandboxed frame) and its place in the frame tree
// (its index among its parent's frames, after the index of each of its ancestors among theirs,
// from the top document's frames down).
struct PageFrame {
  std::string origin;
  std::vector<std::uint32_t> place;
};
// Reads {"origin": text, "place": [index, ...]}; none for anything else.
std::optional<PageFrame> page_frame_of(const nlohmann::json& value);

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

  const std::string& label() const;
  AppHandle app() const;
  bool valid() const { return impl_ != nullptr; }

  // Every operation may be called from any thread; it runs on the main thread.
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> maximize() const;
  Result<void> toggle_maximize() const;
  Result<void> set_fullscreen(bool on) const;
  Result<void> set_resizable(bool on) const;
  Result<void> set_title(std::string title) const;
  // Ends the launcher's start-up feedback of a launch (its startup notification id or activation
  // token) on this window: at once when the window is shown, else when it next is.
  Result<void> set_startup_id(std::string id) const;
  Result<void> close() const;  // emits CloseRequested first
  Result<void> destroy() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_focused() const;
  Result<bool> is_fullscreen() const;
  Result<std::string> title() const;  // the native window's title
  Result<std::string> url() const;
  Result<void> navigate(std::string url) const;
  Result<void> eval(std::string script) const;
  // Whether a frame like `frame` (of its origin; for an opaque origin the frame at its place) of
  // the document in the web view received a click or key press of the user in the last 5 s that
  // no call has taken yet, which this call then takes. Only real input inside that frame counts,
  // as the frame's press recorder saw it: no press of the top document or of another frame, no
  // event a page makes and no evaluation of the app's. A press belongs to the document that
  // received it: a new document, in the web view or in a frame, starts with nothing to take.
  Result<bool> take_frame_press(const PageFrame& frame) const;
  // The cookies this web view's store holds for `url` (HttpOnly ones included), in the store's
  // order. Waits for the store when called off the main thread.
  Result<std::vector<Cookie>> cookies_for_url(std::string url) const;
  Result<void> reload() const;
  // Steps the web view's own history (back: true), whether or not there is history to go to.
  Result<void> go_history(bool back) const;
  Result<void> set_back_forward_gestures(bool on) const;
  Result<void> set_theme(std::optional<Theme> theme) const;
  Result<void> set_zoom(double factor) const;
  Result<double> zoom() const;
  // The window's background, seen behind a transparent title bar.
  // Runs one of the engine's editing commands in the web view; it acts on the focused content.
  Result<void> run_editing_command(EditingCommand command) const;
  // Keep-above, as asked for last or as the window manager reported it last.
  Result<bool> is_always_on_top() const;
  Result<void> set_always_on_top(bool on) const;
  // Clears every kind of website data of the web view's engine session (cookies, storage,
  // caches) and calls `done` on the main thread with the outcome.
  void clear_browsing_data(std::function<void(Result<void>)> done) const;
  Result<void> set_background_color(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                    std::uint8_t alpha) const;
  Result<std::optional<std::array<std::uint8_t, 4>>> background_color() const;
  Result<std::optional<Theme>> theme() const;
  // Puts the handler in place on the web view, then loads `url`, so that the page's first
  // request already meets it. Main thread only; fails when the window has no web view.
  Result<void> install_auth_handler(AuthHandler handler, const std::string& url) const;
  // Evaluates an expression and answers its JSON value (a promise is awaited; undefined answers
  // null). On the main thread the event loop is iterated until the answer is there.
  Result<nlohmann::json> eval_json(std::string expression) const;
  Result<nlohmann::json> eval_json(std::string expression, std::chrono::milliseconds timeout) const;
  // The same without waiting: `done` gets the value later, on the main thread.
  void eval_async(std::string expression, std::function<void(Result<nlohmann::json>)> done) const;

  std::shared_ptr<WindowImpl> impl() const { return impl_; }
  friend bool operator==(const Window& a, const Window& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<WindowImpl> impl_;
};

// ---- paths --------------------------------------------------------------------------------

struct Paths {
  std::filesystem::path data_dir;            // $XDG_DATA_HOME
  std::filesystem::path config_dir;          // $XDG_CONFIG_HOME
  std::filesystem::path cache_dir;           // $XDG_CACHE_HOME
  std::filesystem::path app_local_data_dir;  // data_dir / identifier
  std::filesystem::path app_config_dir;      // config_dir / identifier
  std::filesystem::path app_cache_dir;       // cache_dir / identifier
  std::filesystem::path home_dir;
  std::optional<std::filesystem::path> download_dir;  // the user's Downloads folder
};

// ---- the asynchronous runtime -------------------------------------------------------------

namespace async {
// Runs a task detached on the runtime's workers.
void spawn(std::function<void()> task);
// Runs blocking work (file creation, removal) on the runtime's pool for blocking work and waits.
void spawn_blocking(std::function<void()> work);
void sleep(std::chrono::milliseconds duration);
}  // namespace async

// ---- menus ------------------------------------------------------------------------------

// Entries whose action the shell carries itself, each acting on the window whose menu bar holds
// it (the editing ones on that window's web view).
enum class SystemMenuItem {
  About,
  Hide,  // hides every window of the app
  Quit,  // ends the event loop the orderly way, as AppHandle::exit(0)
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,    // toggles
  FullScreen,  // toggles
};

struct MenuItem {
  enum class Kind { Item, System, Separator, Submenu };
  Kind kind = Kind::Separator;
  std::string id;  // Item: what the menu handler is told
  // Item and Submenu: the text shown; System: empty for the shell's default label.
  std::string label;
  // Item: modifiers "CmdOrCtrl" (Ctrl here), "Shift", "Option" or "Alt", and one key, joined by
  // "+" ("CmdOrCtrl+Shift+G", "CmdOrCtrl+=", "CmdOrCtrl+Shift+Backspace").
  std::optional<std::string> accelerator;
  bool enabled = true;
  SystemMenuItem system = SystemMenuItem::About;
  std::vector<MenuItem> items;  // Submenu

  static MenuItem item(std::string id, std::string label,
                       std::optional<std::string> accelerator = std::nullopt, bool enabled = true);
  static MenuItem system_item(SystemMenuItem which, std::string label = {});
  static MenuItem separator();
  static MenuItem submenu(std::string label, std::vector<MenuItem> items, bool enabled = true);
};

// The application menu bar that every window shows: its submenus, left to right.
struct Menu {
  std::vector<MenuItem> items;
  // The label of the submenu that also lists the app's open windows; empty: none does.
  std::string windows_submenu;
};

// One activation of an application item (not of a system item).
struct MenuEvent {
  std::string id;
};
using MenuHandler = std::function<void(AppHandle, const MenuEvent&)>;

// The origin of the app's own local content ("scheme://localhost").
std::string_view local_content_origin();

// ---- tray ---------------------------------------------------------------------------------

// An 8-bit RGBA image held by value.
struct OwnedImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
// Decodes an image file (PNG, JPEG, ...); the path is used as given.
Result<OwnedImage> load_image_file(const std::filesystem::path& path);

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// A StatusNotifierItem on the session bus with its menu over com.canonical.dbusmenu. A panel's
// primary activation of the item arrives as a left click released, its secondary activation as
// a middle click; the menu is the panel's to show.
struct TrayOptions {
  std::vector<TrayMenuItem> menu;
  std::optional<OwnedImage> icon;
  std::function<void(AppHandle, const std::string& id)> on_menu_event;
  std::function<void(AppHandle, const TrayIconEvent&)> on_icon_event;
};

// The user's preferred languages, most preferred first (the last one is "C").
std::vector<std::string> preferred_languages();

// ---- the app ------------------------------------------------------------------------------

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;  // in creation order
  // Builds a window with its web view. Must run on the main thread, or is sent there and waited
  // for.
  Result<Window> build_window(WindowOptions options) const;

  // Managed state: one value per type.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_any(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // Sends work to the main thread; fails only when the event loop is gone. The work is always
  // queued behind what is already queued, also when called on the main thread.
  Result<void> run_on_main_thread(std::function<void()> work) const;
  static bool is_main_thread();

  const Paths& paths() const;
  const Context& context() const;
  Result<void> add_capability(const acl::Capability& capability) const;
  // Removes the tray icon with this id; answers whether there was one.
  bool remove_tray_by_id(std::string_view id) const;
  // Builds a tray icon with an id of its own, which it answers. Main thread.
  Result<std::string> build_tray(TrayOptions options) const;
  // Template images are a macOS notion: recorded, without effect here.
  Result<void> set_tray_icon_as_template(std::string_view id, bool on) const;
  // The window icon of the compiled context; none when it has none.
  std::optional<OwnedImage> default_window_icon() const;

  // Global shortcuts (X11). `init_global_shortcuts` readies the facility once; `bind` grabs the
  // hotkey for the whole desktop and calls `handler` on the main thread on every press.
  Result<void> init_global_shortcuts() const;
  Result<void> bind_global_shortcut(const Hotkey& hotkey,
                                    std::function<void(const Hotkey&)> handler) const;
  // Sets the menu bar of every window, present and future; fails on an accelerator it cannot
  // read or a windows submenu that is not in the menu.
  Result<void> set_menu(Menu menu) const;
  // Receives every activation of an application item, on the main thread.
  void on_menu_event(MenuHandler handler) const;
  // Puts text on the system clipboard and hands it to the clipboard manager, so that it stays
  // there after the app has ended.
  Result<void> set_clipboard_text(std::string text) const;
  // Ends the app as exit(0) does and, once the run events of the exit have been delivered (so
  // that the single-instance socket is released), starts the program again with the same
  // arguments.
  void restart() const;
  void exit(int code) const;
  // Ends the launcher's start-up feedback of a launch that shows no window.
  void complete_startup(std::string id) const;

  std::shared_ptr<AppImpl> impl() const { return impl_; }

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppImpl> impl_;
};

// For programs that drive the event loop themselves instead of App::run (the GUI tests): runs
// the main loop on the main thread until `done` answers true (true) or the time is up (false).
bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class App {
 public:
  AppHandle handle() const { return AppHandle(impl_); }
  // Runs the event loop; the process ends when the app exits.
  [[noreturn]] void run(std::function<void(AppHandle, const RunEvent&)> on_run_event);

 private:
  friend class AppBuilder;
  std::shared_ptr<AppImpl> impl_;
};

class AppBuilder {
 public:
  AppBuilder();
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& on_page_load(std::function<void(Window, const PageLoadEvent&)> hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(std::function<Result<void>(AppHandle)> hook);
  AppBuilder& on_window_event(std::function<void(Window, WindowEvent&)> hook);
  // Initialises the toolkit and the engine and makes the app; fails when the display cannot be
  // opened or a plugin's setup fails.
  Result<App> build(Context context);

  const std::vector<std::string>& plugin_names() const;  // in registration order

 private:
  std::shared_ptr<AppImpl> impl_;
};

}  // namespace shell
