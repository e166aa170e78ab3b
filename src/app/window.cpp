#include "app/window.hpp"

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/auth.hpp"
#include "app/hooks.hpp"
#include "app/tab_bar.hpp"
#include "inject/scripts.hpp"
#include "shell/files.hpp"
#include "shell/text.hpp"
#include "shell/url.hpp"

namespace app::window {

namespace fs = std::filesystem;

namespace {

std::unexpected<BuildError> build_error(ErrorKind kind, std::string message) {
  return std::unexpected(BuildError{kind, std::move(message)});
}

ErrorKind kind_of(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return ErrorKind::NotFound;
  if (ec == std::errc::invalid_argument) return ErrorKind::InvalidInput;
  return ErrorKind::Other;
}

bool is_web_scheme(const shell::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

}  // namespace

// Every frame first learns the window's configuration, then the page scripts run in this order.
std::vector<shell::InitScript> page_scripts(const config::YarlConfig& config,
                                            const config::WindowConfig& w0) {
  std::vector<shell::InitScript> scripts;
  scripts.push_back({"window.yarlConfig = " + w0.serialize(), false});
  auto add = [&](std::string_view name, bool main_frame_only) {
    if (auto source = inject::script(name))
      scripts.push_back({std::string(*source), main_frame_only});
  };
  add(inject::ROUTING_RULES, false);
  add(inject::AUTH_RULES, false);
  add(inject::FRAME_LINKS, false);
  add(inject::INJECT_STYLE, true);
  if (w0.enable_find) add(inject::FIND, true);
  add(inject::TOAST, true);
  add(inject::FULLSCREEN, true);
  add(inject::NAVIGATION, true);
  add(inject::STYLES, true);
  add(inject::THEME, true);
  if (w0.transparent_title_bar && !w0.hide_title_bar) add(inject::TITLE_BAR_COLOR, true);
  if (config.site_script_override)
    scripts.push_back({*config.site_script_override, true});
  else
    add(inject::SITE_SCRIPT, true);
  return scripts;
}

std::optional<std::string> read_last_url(const shell::AppHandle& app) {
  const fs::path dir = app.paths().app_local_data_dir;
  if (dir.empty()) {
    std::fprintf(stderr, "[Yarl] Could not locate the last URL: %s\n", "no local data directory");
    return std::nullopt;
  }
  const fs::path path = dir / "last-url.txt";
  // What a save killed before its rename left behind is never read: it only takes room.
  shell::files::remove_interrupted_replacements(path);
  auto content = shell::files::read_small_file(path, LAST_URL_FILE_LIMIT);
  if (!content) {
    std::fprintf(stderr, "[Yarl] Could not read the last URL: %s\n",
                 content.error().message.c_str());
    return std::nullopt;
  }
  // A missing file, or an empty one (what an interrupted write of an older version leaves): no
  // URL, no message.
  if (!*content || (*content)->empty()) return std::nullopt;
  if (!shell::is_valid_utf8(**content)) {
    std::fprintf(stderr, "[Yarl] Could not read the last URL: %s\n",
                 "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  auto url = shell::parse_url(**content);
  if (!url || !is_web_scheme(*url)) return std::nullopt;
  return url->serialize();
}

std::expected<shell::Window, BuildError> build_window(const shell::AppHandle& app,
                                                      const config::YarlConfig& config,
                                                      const shell::ShellConfig& shell_config,
                                                      WindowRequest request) {
  const bool app_built_multi = config.multi_window && !request.features;
  const bool tabbed_extra = app_built_multi && request.label != MAIN_WINDOW_LABEL;

  // 1. The per-product directory.
  const std::string product_dir_name = config.identity_from_shell_config
                                           ? shell_config.identifier
                                           : shell_config.product_name.value_or("yarl");
  const fs::path data_dir = app.paths().data_dir;
  if (data_dir.empty())
    return build_error(ErrorKind::NotFound, "Failed to resolve config dir: no user data directory");
  const fs::path product_dir = data_dir / product_dir_name;
  std::error_code ec;
  if (!fs::exists(product_dir, ec)) {
    fs::create_directories(product_dir, ec);
    if (ec)
      return build_error(kind_of(ec),
                         "Can't create dir " + product_dir.string() + ": " + ec.message());
  }

  // 2. Every window is made from the first configuration.
  if (config.windows.empty())
    return build_error(ErrorKind::InvalidData,
                       "yarl.json must define at least one window configuration");
  const config::WindowConfig& w0 = config.windows.front();

  // 3. The main window starts where it was left, when it remembers.
  std::optional<std::string> last_url;
  if (request.label == MAIN_WINDOW_LABEL && should_restore_last_url(w0))
    last_url = read_last_url(app);

  // 4. Sign-in handling needs the real load to wait until it is in place.
  std::optional<std::string> auth_url;
  if (request.label == MAIN_WINDOW_LABEL && w0.url_type == "web" &&
      (config.basic_auth || w0.ignore_certificate_errors)) {
    if (last_url) {
      auth_url = last_url;
    } else if (auto parsed = shell::parse_url(w0.url)) {
      auth_url = parsed->serialize();
    }
  }

  // 5. The start address.
  shell::WindowOptions options;
  options.label = request.label;
  if (auth_url) {
    options.url = "about:blank";
  } else if (last_url) {
    options.url = *last_url;
  } else {
    options.url = request.url;
    // An application address: absolute URLs stand as they are, a relative path names a file of
    // the app's own local content.
    options.local = !shell::parse_url(request.url);
  }

  // 6. and 9. The page's copy of the configuration comes first in every frame.
  options.scripts = page_scripts(config, w0);

  // 7. Window attributes.
  // Without a title of its own the window goes by the product's name, as the app does in the
  // desktop's window lists and task switchers.
  options.title = w0.title.value_or(shell_config.product_name.value_or(""));
  options.visible = request.visible;
  options.user_agent = config.user_agent.current();
  options.resizable = w0.resizable;
  options.maximized = w0.maximize;
  options.width = w0.width;
  options.height = w0.height;
  options.always_on_top = w0.always_on_top;
  options.incognito = w0.incognito;
  options.fullscreen = w0.fullscreen;
  if (w0.min_width > 0 || w0.min_height > 0)
    options.min_size = {w0.min_width > 0 ? w0.min_width : w0.width,
                        w0.min_height > 0 ? w0.min_height : w0.height};
  options.drag_drop = w0.enable_drag_drop;

  // 8. Page requests for new windows.
  options.on_new_window = [shell_copy = shell_config, config_copy = config, app,
                           new_window = w0.new_window](const std::string& url,
                                                       const shell::NewWindowFeatures& features) {
    return handle_new_window_request(app, shell_copy, config_copy, new_window, url, features);
  };

  // 10. Browser arguments.
  if (w0.enable_wasm)
    options.browser_args = {"--enable-features=SharedArrayBuffer", "--enable-unsafe-webgpu"};

  // 11. Title-bar style.
  if (w0.hide_title_bar)
    options.title_bar_style = shell::TitleBarStyle::Overlay;
  else if (w0.transparent_title_bar)
    options.title_bar_style = shell::TitleBarStyle::Transparent;
  options.hidden_title = w0.transparent_title_bar && !w0.hide_title_bar;

  // 12. Theme: dark on request, else the system's.
  if (w0.dark_mode) options.theme = shell::Theme::Dark;

  // 13. App-built windows of a multi-window app share one tab group and follow their page title.
  if (app_built_multi) {
    options.tabbing_identifier = shell_config.identifier;
    options.on_document_title_changed = handle_document_title_changed;
  }

  // 14. Proxy.
  if (!config.proxy_url.empty())
    if (auto proxy = shell::parse_url(config.proxy_url)) options.proxy_url = proxy->serialize();

  // 15. A window a page asked for is built on the engine's configuration for it.
  if (request.features) {
    if (!shell::AppHandle::is_main_thread())
      return build_error(ErrorKind::Other,
                         "macOS new-window configuration must run on the main thread");
    options.features = std::move(request.features);
    if (options.features->size) {
      options.width = options.features->size->first;
      options.height = options.features->size->second;
    }
    if (options.features->position) options.position = options.features->position;
  }

  // 16. Downloads the engine starts, and navigation.
  options.on_download = [app](const shell::Window& window, shell::DownloadEvent& event) {
    return handle_download_event(app, window, event);
  };
  options.on_navigation = allow_navigation;

  // 17. Build.
  auto built = app.build_window(std::move(options));
  if (!built) return build_error(ErrorKind::Other, built.error().message);
  shell::Window window = *built;

  // 18. Follow-up work on the main thread.
  if (auto swiped = window.set_back_forward_gestures(true); !swiped)
    std::fprintf(stderr, "[Yarl] Failed to access WKWebView for history swipe gestures: %s\n",
                 swiped.error().message.c_str());
  if (app_built_multi) {
    tab_bar::set_app_handle(app);
    (void)app.run_on_main_thread([window] { tab_bar::install_new_tab_action(window); });
  }
  if (tabbed_extra)
    (void)app.run_on_main_thread([window] { tab_bar::enable_window_tabbing(window); });
  if (auth_url) {
    // The sign-in handling loads the real page once it is in place.
    std::string host;
    if (auto parsed = shell::parse_url(*auth_url)) host = parsed->host;
    (void)app.run_on_main_thread([window, host, url = *auth_url, basic = config.basic_auth,
                                  ignore = w0.ignore_certificate_errors] {
      auth::install_auth_delegate(window, host, url, basic, ignore);
    });
  }
  return window;
}

WindowMap window_map(const shell::AppHandle& app) {
  WindowMap map;
  for (auto& window : app.windows()) map.emplace(window.label(), window);
  return map;
}

std::optional<shell::Window> find_main_window(const WindowMap& windows) {
  auto it = windows.find(MAIN_WINDOW_LABEL);
  if (it == windows.end()) return std::nullopt;
  return it->second;
}

std::optional<shell::Window> focused_or_main_window(const shell::AppHandle& app) {
  const WindowMap windows = window_map(app);
  for (const auto& [label, window] : windows)
    if (window.is_focused().value_or(false)) return window;
  return find_main_window(windows);
}

void reveal_window(const shell::Window& window) {
  if (window.is_visible().value_or(true)) return;
  (void)window.show();
  (void)window.set_focus();
}

void hide_all_windows(const shell::AppHandle& app) {
  for (const auto& [label, window] : window_map(app)) (void)window.hide();
}

void show_all_windows(const shell::AppHandle& app) {
  const WindowMap windows = window_map(app);
  for (const auto& [label, window] : windows) {
    (void)window.unminimize();
    (void)window.show();
  }
  if (auto main = find_main_window(windows))
    (void)main->set_focus();
  else if (!windows.empty())
    (void)windows.begin()->second.set_focus();
}

void toggle_windows(const shell::AppHandle& app) {
  bool any_shown = false;
  for (const auto& [label, window] : window_map(app)) {
    if (window.is_visible().value_or(false) && !window.is_minimized().value_or(false)) {
      any_shown = true;
      break;
    }
  }
  if (any_shown)
    hide_all_windows(app);
  else
    show_all_windows(app);
}

std::expected<shell::Window, BuildError> create_app_window(const shell::AppHandle& app,
                                                           const config::YarlConfig& config,
                                                           const shell::ShellConfig& shell_config,
                                                           std::string label) {
  if (config.windows.empty())
    return build_error(ErrorKind::InvalidData,
                       "yarl.json must define at least one window configuration");
  const config::WindowConfig& w0 = config.windows.front();
  if (w0.url_type != "web" && w0.url_type != "local")
    return build_error(ErrorKind::InvalidInput,
                       "url_type must be 'web' or 'local', got '" + w0.url_type + "'");
  return build_window(app, config, shell_config,
                      WindowRequest{w0.url, std::nullopt, std::move(label), false});
}

std::string next_window_label(MultiWindowState& state) {
  const std::uint32_t n = state.window_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::string(ADDITIONAL_WINDOW_LABEL_PREFIX) + std::to_string(n);
}

void open_additional_window_safe(const shell::AppHandle& app, const std::string& startup_id) {
  auto state = app.state<MultiWindowState>();
  // A second launch in the first moments of start-up can come before setup made the state:
  // nothing opens then.
  if (!state) return app.complete_startup(startup_id);
  std::string label = next_window_label(*state);
  auto window = create_app_window(app, state->app_config, state->shell_config, std::move(label));
  if (!window) return app.complete_startup(startup_id);
  if (!startup_id.empty()) (void)window->set_startup_id(startup_id);
  shell::async::spawn([window = *window] {
    shell::async::sleep(std::chrono::seconds(3));
    reveal_window(window);
  });
}

void save_last_url(const shell::AppHandle& app) {
  auto main = app.get_window(MAIN_WINDOW_LABEL);
  if (!main) return;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "[Yarl] Could not save the last URL: %s\n", why.c_str());
  };
  const fs::path dir = app.paths().app_local_data_dir;
  if (dir.empty()) return fail("no local data directory");
  const fs::path path = dir / "last-url.txt";
  auto current = main->url();
  if (!current) return fail(current.error().message);
  auto url = shell::parse_url(*current);
  if (!url) return fail(url.error().message);
  if (!is_web_scheme(*url)) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  // Written beside it and renamed over it: a failed write leaves the former address in place.
  if (auto written = shell::files::replace_file(path, url->serialize()); !written)
    return fail(written.error().message);
}

}  // namespace app::window
