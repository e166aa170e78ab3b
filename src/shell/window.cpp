// Windows: one GtkWindow with one WebKitWebView each, kept by label. Every signal of a window is
// connected where the window is built; every operation runs on the main thread.
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "shell/internal.hpp"

namespace embedded {
std::string_view shell_js_press_recorder();  // src/shell/js/press_recorder.js, NUL-terminated
}  // namespace embedded

namespace shell {
namespace {

using detail::with_window;

std::string local_url(std::string_view path) {
  std::string url(LOCAL_ORIGIN);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

// The press recorder's script world and message handler.
constexpr const char* PRESS_WORLD = "yarl-press-recorder";
constexpr const char* PRESS_HANDLER = "yarlPress";  // as the recorder calls it

// How long a press lets a frame open a link: as long as a click lets a page open a popup in the
// engine, whose transient activation lasts 5 s. The engine's is timed from the click, and the
// page around the frame checks it first; this one is timed from when the press's record reaches
// this process, and checked when the link does.
constexpr std::chrono::steady_clock::duration FRAME_PRESS_LIFETIME = std::chrono::seconds(5);

// Whether `frame` may use a press that the document of `pressed` received. Frames of one origin
// reach into each other's documents, so a press in one is a press of them all. Every opaque
// origin is one of its own, though all are written "null": such a frame is told apart by its
// place.
bool press_is_for(const PageFrame& pressed, const PageFrame& frame) {
  return pressed.origin == frame.origin && (frame.origin != "null" || pressed.place == frame.place);
}

// Whether `place` is `at` or a frame nested in it, which a new document at `at` takes away.
bool is_within(const std::vector<std::uint32_t>& place, const std::vector<std::uint32_t>& at) {
  return place.size() >= at.size() && std::equal(at.begin(), at.end(), place.begin());
}

void drop_old_presses(WindowImpl& impl, std::chrono::steady_clock::time_point now) {
  std::erase_if(impl.frame_presses,
                [&](const FramePress& press) { return now - press.at > FRAME_PRESS_LIFETIME; });
}

// ---- engine sessions ------------------------------------------------------------------------

GObjectPtr<WebKitWebsiteDataManager> make_data_manager(const AppImpl& app,
                                                       const WindowOptions& options) {
  if (options.incognito)
    return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  std::filesystem::path data =
      options.data_directory.empty() ? app.paths.app_local_data_dir : options.data_directory;
  std::filesystem::path cache =
      options.data_directory.empty() ? app.paths.app_cache_dir : options.data_directory / "cache";
  return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

// ---- signal handlers ----------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  detail::emit_window_event(impl, event);
  return event.close_prevented ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* raw = static_cast<WindowImpl*>(data);
  std::shared_ptr<WindowImpl> keep = raw->shared_from_this();
  if (raw->view) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(raw->view), raw);
    g_signal_handlers_disconnect_by_data(raw->view, raw);
  }
  g_signal_handlers_disconnect_by_data(widget, raw);
  raw->window = nullptr;
  raw->view = nullptr;
  raw->title_bar = nullptr;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  detail::emit_window_event(*raw, event);
  if (auto app = raw->app.lock()) {
    app->remove_window(raw);
    detail::refresh_window_lists(*app);
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  impl.focused = true;
  WindowEvent event{WindowEvent::Kind::Focused, true};
  detail::emit_window_event(impl, event);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  impl.focused = false;
  WindowEvent event{WindowEvent::Kind::Unfocused, false};
  detail::emit_window_event(impl, event);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  impl.minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  impl.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  impl.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  impl.above = event->new_window_state & GDK_WINDOW_STATE_ABOVE;
  return FALSE;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  auto* last = static_cast<Geometry*>(g_object_get_data(G_OBJECT(widget), "yarl-geometry"));
  if (!last) return FALSE;
  bool moved = event->x != last->x || event->y != last->y;
  bool resized = event->width != last->width || event->height != last->height;
  *last = {event->x, event->y, event->width, event->height};
  if (resized) {
    WindowEvent e{WindowEvent::Kind::Resized};
    detail::emit_window_event(impl, e);
  }
  if (moved) {
    WindowEvent e{WindowEvent::Kind::Moved};
    detail::emit_window_event(impl, e);
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  impl.last_button.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return FALSE;
}

// A press, or the start of a new document, that the recorder of a subframe reported
// (src/shell/js/press_recorder.js). Its script world is the shell's own, so no page can send
// this message.
void on_frame_press(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  GCharPtr text(jsc_value_to_json(webkit_javascript_result_get_js_value(message), 0));
  if (!text) return;
  auto value = parse_outside_json(text.get(), PAGE_JSON_DEPTH);
  if (!value) return;
  auto frame = page_frame_of(*value);
  auto kind = value->find("kind");
  if (!frame || kind == value->end() || !kind->is_string()) return;
  const auto now = std::chrono::steady_clock::now();
  drop_old_presses(impl, now);
  if (*kind == "start") {
    // The documents that were at its place, and those of the frames within them, are gone,
    // and so is what they received: the new document received nothing yet.
    std::erase_if(impl.frame_presses, [&](const FramePress& press) {
      return is_within(press.frame.place, frame->place);
    });
  } else if (*kind == "press") {
    // A document holds its last press alone: presses that no link took in between count as one.
    std::erase_if(impl.frame_presses,
                  [&](const FramePress& press) { return press.frame.place == frame->place; });
    impl.frame_presses.push_back({std::move(*frame), now});
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  // The new document's frames had none of the presses before it.
  if (load == WEBKIT_LOAD_COMMITTED) impl.frame_presses.clear();
  PageLoadEvent event;
  if (load == WEBKIT_LOAD_STARTED)
    event.stage = PageLoadEvent::Stage::Started;
  else if (load == WEBKIT_LOAD_FINISHED)
    event.stage = PageLoadEvent::Stage::Finished;
  else
    return;
  const char* uri = webkit_web_view_get_uri(view);
  event.url = uri ? uri : "";
  auto app = impl.app.lock();
  if (app && app->on_page_load) app->on_page_load(Window(impl.shared_from_this()), event);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  if (!impl.options.on_new_window) return nullptr;  // no hook: pages open no windows
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  NewWindowFeatures features;
  features.opener = impl.shared_from_this();
  NewWindowResponse response = impl.options.on_new_window(uri ? uri : "", features);
  // The engine loads the request into the web view answered here; anything else opens nothing.
  if (response.kind == NewWindowResponse::Kind::Create && response.window && response.window->view)
    return GTK_WIDGET(response.window->view);
  return nullptr;
}

// A page-requested window: the geometry the page asked for is known only now.
void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  if (!impl.window) return;
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  if (geometry.width > 0 && geometry.height > 0)
    gtk_window_resize(impl.window, geometry.width, geometry.height);
  if (geometry.x != 0 || geometry.y != 0) gtk_window_move(impl.window, geometry.x, geometry.y);
  if (impl.options.visible) {
    gtk_widget_show(GTK_WIDGET(impl.window));
    gtk_window_present(impl.window);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the engine cannot show becomes a download, as in a browser.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (!impl.options.on_navigation || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (impl.options.on_navigation(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  if (!impl.options.on_document_title_changed) return;
  const char* title = webkit_web_view_get_title(view);
  impl.options.on_document_title_changed(Window(impl.shared_from_this()), title ? title : "");
}

void on_window_title_changed(GtkWindow*, GParamSpec*, gpointer data) {
  if (auto app = static_cast<WindowImpl*>(data)->app.lock()) detail::refresh_window_lists(*app);
}

void on_web_view_close(WebKitWebView*, gpointer data) {
  detail::request_close(*static_cast<WindowImpl*>(data));
}

// ---- downloads the engine starts ----------------------------------------------------------

struct DownloadState {
  // Held for the whole download: a window closed meanwhile still reports the end, by its label.
  std::shared_ptr<WindowImpl> window;
  std::string url;
  bool failed = false;
  // Refused by the hook: the cancel that follows is the hook's own answer, not a failure to
  // report (the hook has said what it had to say).
  bool refused = false;
};

DownloadState* download_state(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "yarl-download"));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadState* state = download_state(download);
  auto impl = state ? state->window : nullptr;
  if (!impl || !impl->options.on_download) return FALSE;
  auto app = impl->app.lock();
  std::filesystem::path folder =
      app ? app->paths.download_dir.value_or(app->paths.home_dir) : std::filesystem::path("/tmp");
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = state->url;
  event.destination = folder / (suggested && *suggested ? suggested : "download");
  if (!impl->options.on_download(Window(impl), event)) {
    state->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  GCharPtr uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  if (DownloadState* state = download_state(download)) state->failed = true;
}

// The engine reports a body that the connection cut short as complete. Only a body whose length
// is what its answer announced is; an encoded body's length is not comparable with the announced
// one and is taken as the engine reports it.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding =
      headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (encoding && g_ascii_strcasecmp(encoding, "identity") != 0) return false;
  return webkit_download_get_received_data_length(download) < announced;
}

void on_download_finished(WebKitDownload* download, gpointer) {
  DownloadState* state = download_state(download);
  auto impl = state ? state->window : nullptr;
  if (!impl || !impl->options.on_download || state->refused) return;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = state->url;
  event.success = !state->failed && !cut_short(download);
  if (const char* destination = webkit_download_get_destination(download)) {
    GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
    if (path) event.path = std::filesystem::path(path.get());
  }
  impl->options.on_download(Window(impl), event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  auto impl = app->window_for_view(webkit_download_get_web_view(download));
  if (!impl || !impl->options.on_download) return;  // the engine's own handling
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto state = std::make_unique<DownloadState>(DownloadState{impl, uri ? uri : "", false});
  g_object_set_data_full(G_OBJECT(download), "yarl-download", state.release(), [](gpointer p) {
    std::unique_ptr<DownloadState>(static_cast<DownloadState*>(p));
  });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// ---- building -----------------------------------------------------------------------------

GObjectPtr<WebKitUserContentManager> make_content_manager(const AppImpl& app,
                                                          const WindowOptions& options) {
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  auto add = [&](const std::string& source, WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager.get(), script);
    webkit_user_script_unref(script);
  };
  if (app.context.config.with_global_api)
    for (std::string_view source : app.context.page_api_scripts)
      add(std::string(source), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  // Not one of the page's scripts: it runs in a world of its own, where no page script reaches.
  WebKitUserScript* recorder = webkit_user_script_new_for_world(
      embedded::shell_js_press_recorder().data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, PRESS_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager.get(), recorder);
  webkit_user_script_unref(recorder);
  for (const auto& script : options.scripts)
    add(script.source, script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                              : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  return manager;
}

GObjectPtr<WebKitSettings> make_settings(const WindowOptions& options) {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  if (options.user_agent)
    webkit_settings_set_user_agent(settings.get(), options.user_agent->c_str());
    // The Web Inspector is for the app's developers: a shipped build has none.
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#endif
  webkit_settings_set_enable_webgl(settings.get(), TRUE);
  // A page opens a window only during the user's click or key press, as in a browser. The
  // engine's popup blocker also keeps a frame of another site from opening one on its own, with
  // `window.open`, a form or a link, including the window the engine opens in place of a "_top"
  // that the frame may not navigate.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  if (std::getenv("YARL_WEBKIT_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
  // Browser arguments are Chromium switches; the one WebKit has a setting for is WebGPU
  // (SharedArrayBuffer is a switch of the whole engine, set in its environment at start).
  for (const auto& arg : options.browser_args) {
    if (arg != "--enable-unsafe-webgpu") continue;
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(feature)) == "WebGPU")
        webkit_settings_set_feature_enabled(settings.get(), feature, TRUE);
    }
    webkit_feature_list_unref(features);
  }
  return settings;
}

void set_window_icon(GtkWindow* window, const Image& icon) {
  GObjectPtr<GdkPixbuf> pixbuf = detail::pixbuf_of(icon);
  if (!pixbuf) return;
  // Panels pick the size they draw from a list. The toolkit leaves images above its size limit
  // out of the window's icon property (a 512-pixel one never reaches a panel), so the list holds
  // the usual sizes up to 128 pixels.
  std::vector<GObjectPtr<GdkPixbuf>> sizes;
  GList* list = nullptr;
  for (const int size : {16, 24, 32, 48, 64, 128}) {
    sizes.emplace_back(gdk_pixbuf_scale_simple(pixbuf.get(), size, size, GDK_INTERP_BILINEAR));
    if (sizes.back()) list = g_list_append(list, sizes.back().get());
  }
  gtk_window_set_icon_list(window, list);
  g_list_free(list);
}

void apply_theme(std::optional<Theme> theme) {
  if (!theme) return;
  // GTK keeps the dark preference per process, so the latest window's theme wins.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               *theme == Theme::Dark ? TRUE : FALSE, nullptr);
}

// A transparent title bar is one piece with the window's background: flat, without its own
// shading, in the window's colour (the theme's until the app sets one). GTK paints the window's
// background only below a client-side title bar, so the bar takes the colour itself. The page's
// own background is the engine's and stays untouched, so a page without one does not take the
// bar's colour.
constexpr const char* ON_DARK_CLASS = "yarl-on-dark";
constexpr const char* ON_DARK_TITLE_BAR_CSS =
    "headerbar.yarl-on-dark, headerbar.yarl-on-dark button, headerbar.yarl-on-dark image, "
    "headerbar.yarl-on-dark label { color: #ffffff; }";

// Whether light text reads better than dark on this colour (its luma below the middle).
bool is_dark(const std::array<std::uint8_t, 4>& colour) {
  return 299 * colour[0] + 587 * colour[1] + 114 * colour[2] < 128 * 1000;
}

std::string chrome_css_text(const WindowImpl& w,
                            const std::optional<std::array<std::uint8_t, 4>>& background) {
  std::string colour = "@theme_bg_color";
  if (background) {
    const auto [red, green, blue, alpha] = *background;
    colour = "rgba(" + std::to_string(red) + "," + std::to_string(green) + "," +
             std::to_string(blue) + "," + std::to_string(alpha / 255.0) + ")";
  }
  std::string css = "window { background-color: " + colour + "; }\n";
  if (w.title_bar)
    css +=
        "headerbar.titlebar, headerbar.titlebar:backdrop { background-image: none; "
        "background-color: " +
        colour + "; box-shadow: none; border-color: transparent; }\n";
  return css;
}

}  // namespace

// ---- AppImpl: engine sessions ---------------------------------------------------------------

Result<WebKitWebContext*> AppImpl::web_context_for(const WindowOptions& options) {
  ContextKey key{options.incognito, options.incognito ? "" : options.data_directory.string(),
                 options.proxy_url.value_or("")};
  if (auto it = web_contexts.find(key); it != web_contexts.end()) return it->second.get();

  GObjectPtr<WebKitWebsiteDataManager> manager = make_data_manager(*this, options);
  if (!manager) return fail("failed to create the web engine's data manager");
  if (!options.incognito) {
    std::filesystem::path data =
        options.data_directory.empty() ? paths.app_local_data_dir : options.data_directory;
    std::filesystem::path cookies = data / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  if (options.proxy_url && !options.proxy_url->empty()) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(options.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager.get(),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  if (!context) return fail("failed to create the web engine's context");
  detail::register_schemes(this, context.get());
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
  WebKitWebContext* raw = context.get();
  web_contexts.emplace(key, std::move(context));
  return raw;
}

namespace detail {

GObjectPtr<GdkPixbuf> pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() < std::size_t{image.width} * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4)));
  g_bytes_unref(bytes);
  return pixbuf;
}

void present(GtkWindow* window) {
  // Window managers that prevent focus stealing ignore a request without a real timestamp.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
  else
    gtk_window_present(window);
}

void emit_window_event(WindowImpl& impl, WindowEvent& event) {
  auto app = impl.app.lock();
  if (!app) return;
  Window window(impl.shared_from_this());
  for (const auto& plugin : app->plugins)
    if (plugin.on_window_event) plugin.on_window_event(window, event);
  if (app->on_window_event) app->on_window_event(window, event);
}

void request_close(WindowImpl& impl) {
  if (!impl.alive()) return;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  emit_window_event(impl, event);
  if (!event.close_prevented && impl.window) gtk_widget_destroy(GTK_WIDGET(impl.window));
}

WebKitWebView* web_view_of(const Window& window) {
  return window.impl() ? window.impl()->view : nullptr;
}

GtkWindow* gtk_window_of(const Window& window) {
  return window.impl() ? window.impl()->window : nullptr;
}

Result<Window> build_window(AppImpl* app, WindowOptions options) {
  if (options.label.empty()) return fail("a window needs a label");
  if (app->window_by_label(options.label))
    return fail("a window with the label " + options.label + " already exists");
  auto web_context = app->web_context_for(options);
  if (!web_context) return std::unexpected(web_context.error());

  auto impl = std::make_shared<WindowImpl>();
  impl->label = options.label;
  impl->app = app->weak_from_this();

  auto content = make_content_manager(*app, options);
  auto settings = make_settings(options);
  // A window a page asked for shares its opener's engine process, so the page's reference to
  // the new window works; the engine then loads the request into it.
  WebKitWebView* opener =
      options.features && options.features->opener ? options.features->opener->view : nullptr;
  auto* view = opener
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                                  "user-content-manager", content.get(), "settings",
                                                  settings.get(), nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *web_context,
                                                  "user-content-manager", content.get(), "settings",
                                                  settings.get(), nullptr));
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  impl->window = window;
  impl->view = view;
  // The menu bar above the page; it takes no room while the app's menu has no items.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  impl->menu_bar = gtk_menu_bar_new();
  gtk_widget_set_no_show_all(impl->menu_bar, TRUE);
  gtk_box_pack_start(GTK_BOX(box), impl->menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(box);
  detail::apply_menu(*app, *impl);

  gtk_window_set_title(window, options.title.c_str());
  if (options.title_bar_style == TitleBarStyle::Transparent) {
    // The bar is drawn by the app, not the window manager, so the window's background (the
    // page's top colour, once the page sets it) can show through it.
    impl->title_bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(impl->title_bar), TRUE);
    // The window takes its header bar's title as its own, which names it in the desktop's
    // window lists; a hidden title is only left out of the bar.
    gtk_header_bar_set_title(GTK_HEADER_BAR(impl->title_bar), options.title.c_str());
    if (options.hidden_title)
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(impl->title_bar), gtk_label_new(nullptr));
    gtk_window_set_titlebar(window, impl->title_bar);
    gtk_widget_show_all(impl->title_bar);
    if (!app->title_bar_css) {
      // The bar's buttons are the bar's own children, out of reach of a provider on the bar.
      app->title_bar_css.reset(gtk_css_provider_new());
      gtk_css_provider_load_from_data(app->title_bar_css.get(), ON_DARK_TITLE_BAR_CSS, -1, nullptr);
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)),
                                                GTK_STYLE_PROVIDER(app->title_bar_css.get()),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    (void)apply_chrome_css(*impl, std::nullopt);
  }
  gtk_window_set_default_size(window, static_cast<int>(options.width),
                              static_cast<int>(options.height));
  gtk_window_set_resizable(window, options.resizable);
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_size->first);
    hints.min_height = static_cast<int>(options.min_size->second);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.position)
    gtk_window_move(window, static_cast<int>(options.position->first),
                    static_cast<int>(options.position->second));
  gtk_window_set_keep_above(window, options.always_on_top);
  impl->above = options.always_on_top;
  if (options.maximized) gtk_window_maximize(window);
  if (options.fullscreen) gtk_window_fullscreen(window);
  set_window_icon(window, app->context.default_window_icon);
  apply_theme(options.theme);
  impl->theme = options.theme;
  // The engine registers itself as a drop target; without one, a drop does nothing at all.
  if (!options.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view));

  g_object_set_data_full(G_OBJECT(window), "yarl-geometry", std::make_unique<Geometry>().release(),
                         [](gpointer p) { std::unique_ptr<Geometry>(static_cast<Geometry*>(p)); });
  WindowImpl* raw = impl.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "key-press-event", G_CALLBACK(detail::on_key_press_before_accel), raw);
  g_signal_connect(window, "key-release-event", G_CALLBACK(detail::on_key_release_after_accel),
                   raw);
  g_signal_connect(window, "notify::title", G_CALLBACK(on_window_title_changed), raw);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), raw);
  // Connected before the handler exists, so that no message comes unheard. Without the handler
  // no press is recorded, and no open for a frame is allowed.
  g_signal_connect(content.get(),
                   (std::string("script-message-received::") + PRESS_HANDLER).c_str(),
                   G_CALLBACK(on_frame_press), raw);
  (void)webkit_user_content_manager_register_script_message_handler_in_world(
      content.get(), PRESS_HANDLER, PRESS_WORLD);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), raw);
  g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), raw);
  if (opener) g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), raw);

  std::string start =
      options.local ? local_url(options.url) : (options.url.empty() ? "about:blank" : options.url);
  bool visible = options.visible;
  impl->options = std::move(options);
  {
    std::lock_guard lock(app->windows_mutex);
    app->windows.push_back(impl);
  }

  detail::refresh_window_lists(*app);

  Window handle(impl);
  for (const auto& plugin : app->plugins)
    if (plugin.on_window_created) plugin.on_window_created(handle);

  gtk_widget_show(GTK_WIDGET(view));
  if (opener) return handle;  // shown at ready-to-show; the engine loads the page itself
  if (visible) {
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
  }
  webkit_web_view_load_uri(view, start.c_str());
  return handle;
}

}  // namespace detail

// ---- Window -------------------------------------------------------------------------------

const std::string& Window::label() const {
  static const std::string none;
  return impl_ ? impl_->label : none;
}

AppHandle Window::app() const { return impl_ ? AppHandle(impl_->app.lock()) : AppHandle(); }

namespace {

// A window that another client unmapped is still shown as far as the toolkit knows, so showing
// it again would do nothing. Neither a minimized window (the window manager unmaps those) nor
// one whose first mapping is still under way (the toolkit counts it as withdrawn) is one.
bool withdrawn_by_another_client(GtkWidget* widget) {
  if (!gtk_widget_get_visible(widget)) return false;
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (!surface || !GDK_IS_X11_WINDOW(surface)) return false;
  if (gdk_window_get_state(surface) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED))
    return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface), &attributes))
    return false;
  return attributes.map_state == IsUnmapped;
}

}  // namespace

Result<void> Window::show() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    // Only shown: raising, unminimizing and focusing are the caller's to ask for.
    GtkWidget* widget = GTK_WIDGET(w.window);
    if (withdrawn_by_another_client(widget)) gtk_widget_hide(widget);
    gtk_widget_show(widget);
    return {};
  });
}

Result<void> Window::hide() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w.window));
    return {};
  });
}

Result<void> Window::set_focus() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    detail::present(w.window);
    return {};
  });
}

Result<void> Window::minimize() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    gtk_window_iconify(w.window);
    return {};
  });
}

Result<void> Window::unminimize() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    gtk_window_deiconify(w.window);
    return {};
  });
}

Result<void> Window::maximize() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    gtk_window_maximize(w.window);
    return {};
  });
}

Result<void> Window::toggle_maximize() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    if (gtk_window_is_maximized(w.window))
      gtk_window_unmaximize(w.window);
    else
      gtk_window_maximize(w.window);
    return {};
  });
}

Result<void> Window::set_fullscreen(bool on) const {
  return with_window<void>(impl_, [on](WindowImpl& w) -> Result<void> {
    if (on)
      gtk_window_fullscreen(w.window);
    else
      gtk_window_unfullscreen(w.window);
    return {};
  });
}

Result<void> Window::set_resizable(bool on) const {
  return with_window<void>(impl_, [on](WindowImpl& w) -> Result<void> {
    gtk_window_set_resizable(w.window, on);
    return {};
  });
}

Result<void> Window::set_title(std::string title) const {
  return with_window<void>(impl_, [title = std::move(title)](WindowImpl& w) -> Result<void> {
    gtk_window_set_title(w.window, title.c_str());
    return {};
  });
}

Result<void> Window::set_startup_id(std::string id) const {
  return with_window<void>(impl_, [id = std::move(id)](WindowImpl& w) -> Result<void> {
    // The toolkit ends the launch's feedback when it maps the window, or at once when the
    // window is mapped already.
    gtk_window_set_startup_id(w.window, id.c_str());
    return {};
  });
}

void AppHandle::complete_startup(std::string id) const {
  if (!impl_ || id.empty()) return;
  (void)detail::queue_on_main(impl_.get(), [id = std::move(id)] {
    if (GdkDisplay* display = gdk_display_get_default())
      gdk_display_notify_startup_complete(display, id.c_str());
  });
}

Result<void> Window::close() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    detail::request_close(w);
    return {};
  });
}

Result<void> Window::destroy() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(w.window));
    return {};
  });
}

Result<bool> Window::is_visible() const {
  return with_window<bool>(impl_, [](WindowImpl& w) -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
  });
}

Result<bool> Window::is_minimized() const {
  return with_window<bool>(impl_, [](WindowImpl& w) -> Result<bool> { return w.minimized; });
}

Result<bool> Window::is_focused() const {
  return with_window<bool>(impl_, [](WindowImpl& w) -> Result<bool> {
    return w.focused || static_cast<bool>(gtk_window_is_active(w.window));
  });
}

Result<bool> Window::is_fullscreen() const {
  return with_window<bool>(impl_, [](WindowImpl& w) -> Result<bool> { return w.fullscreen; });
}

Result<std::string> Window::title() const {
  return with_window<std::string>(impl_, [](WindowImpl& w) -> Result<std::string> {
    const char* title = gtk_window_get_title(w.window);
    return std::string(title ? title : "");
  });
}

Result<std::string> Window::url() const {
  return with_window<std::string>(impl_, [](WindowImpl& w) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri ? uri : "");
  });
}

Result<void> Window::navigate(std::string url) const {
  return with_window<void>(impl_, [url = std::move(url)](WindowImpl& w) -> Result<void> {
    webkit_web_view_load_uri(w.view, url.c_str());
    return {};
  });
}

std::optional<PageFrame> page_frame_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto origin = value.find("origin");
  auto place = value.find("place");
  if (origin == value.end() || !origin->is_string() || place == value.end() || !place->is_array())
    return std::nullopt;
  PageFrame frame{origin->get<std::string>(), {}};
  for (const auto& index : *place) {
    if (!index.is_number_unsigned() || index.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    frame.place.push_back(index.get<std::uint32_t>());
  }
  return frame;
}

Result<bool> Window::take_frame_press(const PageFrame& frame) const {
  return with_window<bool>(impl_, [frame](WindowImpl& w) -> Result<bool> {
    drop_old_presses(w, std::chrono::steady_clock::now());
    // The newest, should the documents of several frames of the origin have one.
    auto taken =
        std::find_if(w.frame_presses.rbegin(), w.frame_presses.rend(),
                     [&](const FramePress& press) { return press_is_for(press.frame, frame); });
    if (taken == w.frame_presses.rend()) return false;
    w.frame_presses.erase(std::next(taken).base());
    return true;
  });
}

Result<void> Window::eval(std::string script) const {
  return with_window<void>(impl_, [script = std::move(script)](WindowImpl& w) -> Result<void> {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

// ---- answers the engine gives later ------------------------------------------------------

namespace {

template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Result<T> result = fail("no answer");
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};

  void finish(Result<T> r) {
    std::lock_guard lock(mutex);
    if (done) return;
    result = std::move(r);
    done = true;
    done_cv.notify_all();
  }
  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }
};

// Starts an engine operation on the main thread and waits for its answer: on the main thread by
// iterating the event loop, elsewhere by blocking. A zero timeout waits without limit.
template <class T>
Result<T> await_engine(const std::shared_ptr<WindowImpl>& impl,
                       std::function<void(WindowImpl&, std::shared_ptr<Pending<T>>)> start,
                       std::chrono::milliseconds timeout) {
  if (!impl) return fail("no window");
  auto pending = std::make_shared<Pending<T>>();
  if (AppHandle::is_main_thread()) {
    if (!impl->alive()) return fail("window " + impl->label + " is destroyed");
    start(*impl, pending);
    if (timeout.count() > 0)
      run_loop_until([&] { return pending->is_done(); }, timeout);
    else
      while (!pending->is_done()) g_main_context_iteration(nullptr, TRUE);
  } else {
    auto started = with_window<void>(impl, [&start, pending](WindowImpl& w) -> Result<void> {
      start(w, pending);
      return {};
    });
    if (!started) return std::unexpected(started.error());
    std::unique_lock lock(pending->mutex);
    if (timeout.count() > 0)
      pending->done_cv.wait_for(lock, timeout, [&] { return pending->done; });
    else
      pending->done_cv.wait(lock, [&] { return pending->done; });
  }
  std::lock_guard lock(pending->mutex);
  if (!pending->done) {
    g_cancellable_cancel(pending->cancellable.get());
    return fail("the engine did not answer within " + std::to_string(timeout.count()) + " ms");
  }
  return pending->result;
}

using EvalPending = Pending<nlohmann::json>;

void on_eval_done(GObject* source, GAsyncResult* async, gpointer data) {
  std::unique_ptr<std::shared_ptr<EvalPending>> boxed(
      static_cast<std::shared_ptr<EvalPending>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
  if (!value) {
    std::string message = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    (*boxed)->finish(fail(message));
    return;
  }
  Result<nlohmann::json> out = detail::script_answer(value);
  g_object_unref(value);
  (*boxed)->finish(std::move(out));
}

using CookiePending = Pending<std::vector<Cookie>>;

void on_cookies_done(GObject* source, GAsyncResult* async, gpointer data) {
  std::unique_ptr<std::shared_ptr<CookiePending>> boxed(
      static_cast<std::shared_ptr<CookiePending>*>(data));
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), async, &error);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    (*boxed)->finish(fail("cannot read the cookies: " + message));
    return;
  }
  std::vector<Cookie> cookies;
  for (GList* l = list; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    cookies.push_back({text(soup_cookie_get_name(c)), text(soup_cookie_get_value(c)),
                       text(soup_cookie_get_domain(c)), text(soup_cookie_get_path(c)),
                       static_cast<bool>(soup_cookie_get_http_only(c)),
                       static_cast<bool>(soup_cookie_get_secure(c))});
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  (*boxed)->finish(std::move(cookies));
}

}  // namespace

Result<nlohmann::json> Window::eval_json(std::string expression) const {
  return eval_json(std::move(expression), std::chrono::milliseconds::zero());
}

Result<nlohmann::json> Window::eval_json(std::string expression,
                                         std::chrono::milliseconds timeout) const {
  // The value goes through JSON.stringify in the page, so what comes back is plain text;
  // undefined stays undefined and answers null.
  std::string body = "return JSON.stringify(await (" + expression + "\n));";
  return await_engine<nlohmann::json>(
      impl_,
      [body](WindowImpl& w, std::shared_ptr<EvalPending> pending) {
        GCancellable* cancellable = pending->cancellable.get();
        webkit_web_view_call_async_javascript_function(
            w.view, body.c_str(), -1, nullptr, nullptr, nullptr, cancellable, on_eval_done,
            std::make_unique<std::shared_ptr<EvalPending>>(std::move(pending)).release());
      },
      timeout);
}

Result<std::vector<Cookie>> Window::cookies_for_url(std::string url) const {
  return await_engine<std::vector<Cookie>>(
      impl_,
      [url](WindowImpl& w, std::shared_ptr<CookiePending> pending) {
        WebKitWebsiteDataManager* data =
            webkit_web_context_get_website_data_manager(webkit_web_view_get_context(w.view));
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
        GCancellable* cancellable = pending->cancellable.get();
        webkit_cookie_manager_get_cookies(
            cookies, url.c_str(), cancellable, on_cookies_done,
            std::make_unique<std::shared_ptr<CookiePending>>(std::move(pending)).release());
      },
      std::chrono::seconds(30));
}

}  // namespace shell

// ---- web-view operations of the app ------------------------------------------------------

namespace shell {

Result<void> Window::reload() const {
  return with_window<void>(impl_, [](WindowImpl& w) -> Result<void> {
    webkit_web_view_reload(w.view);
    return {};
  });
}

Result<void> Window::go_history(bool back) const {
  return with_window<void>(impl_, [back](WindowImpl& w) -> Result<void> {
    if (back)
      webkit_web_view_go_back(w.view);
    else
      webkit_web_view_go_forward(w.view);
    return {};
  });
}

Result<void> Window::set_back_forward_gestures(bool on) const {
  return with_window<void>(impl_, [on](WindowImpl& w) -> Result<void> {
    webkit_settings_set_enable_back_forward_navigation_gestures(
        webkit_web_view_get_settings(w.view), on);
    return {};
  });
}

Result<void> Window::set_theme(std::optional<Theme> theme) const {
  return with_window<void>(impl_, [theme](WindowImpl& w) -> Result<void> {
    w.theme = theme;
    // GTK keeps one dark preference per process: a light request clears it too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 theme == Theme::Dark ? TRUE : FALSE, nullptr);
    return {};
  });
}

Result<std::optional<Theme>> Window::theme() const {
  return with_window<std::optional<Theme>>(
      impl_, [](WindowImpl& w) -> Result<std::optional<Theme>> { return w.theme; });
}

Result<void> Window::set_zoom(double factor) const {
  return with_window<void>(impl_, [factor](WindowImpl& w) -> Result<void> {
    webkit_web_view_set_zoom_level(w.view, factor);
    return {};
  });
}

Result<double> Window::zoom() const {
  return with_window<double>(impl_, [](WindowImpl& w) -> Result<double> {
    return webkit_web_view_get_zoom_level(w.view);
  });
}

Result<void> Window::set_background_color(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                          std::uint8_t alpha) const {
  return with_window<void>(impl_, [=](WindowImpl& w) -> Result<void> {
    const std::array<std::uint8_t, 4> colour{red, green, blue, alpha};
    if (auto applied = detail::apply_chrome_css(w, colour); !applied) return applied;
    w.background = colour;
    return {};
  });
}

Result<std::optional<std::array<std::uint8_t, 4>>> Window::background_color() const {
  return with_window<std::optional<std::array<std::uint8_t, 4>>>(
      impl_, [](WindowImpl& w) -> Result<std::optional<std::array<std::uint8_t, 4>>> {
        return w.background;
      });
}

namespace detail {

Result<nlohmann::json> script_answer(JSCValue* value) {
  if (!jsc_value_is_string(value)) return nlohmann::json(nullptr);
  GCharPtr text(jsc_value_to_string(value));
  // The page can replace JSON.stringify: its answer is outside JSON like any other.
  auto parsed = parse_outside_json(text.get(), PAGE_JSON_DEPTH);
  if (parsed) return std::move(*parsed);
  if (parsed.error().kind == OutsideJsonError::Kind::TooDeep)
    return fail("the script's answer is " + parsed.error().message);
  return fail("the script's answer is not JSON");
}

Result<void> apply_chrome_css(WindowImpl& w,
                              const std::optional<std::array<std::uint8_t, 4>>& background) {
  if (!w.chrome_css) {
    w.chrome_css.reset(gtk_css_provider_new());
    for (GtkWidget* widget : {GTK_WIDGET(w.window), w.title_bar})
      if (widget)
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                       GTK_STYLE_PROVIDER(w.chrome_css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = chrome_css_text(w, background);
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(w.chrome_css.get(), css.c_str(), -1, &error)) {
    std::string message = error ? error->message : "invalid colour";
    if (error) g_error_free(error);
    return fail(message);
  }
  if (w.title_bar) {
    GtkStyleContext* bar = gtk_widget_get_style_context(w.title_bar);
    if (background && is_dark(*background))
      gtk_style_context_add_class(bar, ON_DARK_CLASS);
    else
      gtk_style_context_remove_class(bar, ON_DARK_CLASS);
  }
  return {};
}

}  // namespace detail

}  // namespace shell
