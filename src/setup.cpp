// The setup step and the handlers that start-up registers, with the first-reveal logic.
#include "app/setup.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/navigation.hpp"
#include "app/notification.hpp"
#include "app/window.hpp"
#include "context.hpp"
#include "lib.hpp"
#include "shell/core/patterns.hpp"
#include "shell/url.hpp"

namespace app_lib {

namespace {

using app::window::MAIN_WINDOW_LABEL;

// Each search resumes after the inserted text, so text brought in by `to` is not scanned again:
// "::1" with ":" replaced by "\:" becomes "\:\:1".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Shows the main window once, for whichever of its first load and the fallback comes first.
void reveal_startup_window(shell::Window window, const RevealFlag& window_revealed) {
  // exchange returns the old value, so only the first caller to turn false into true shows the
  // window; every later caller returns.
  if (window_revealed->exchange(true, std::memory_order_acq_rel)) return;
  // The show runs on a spawned task rather than on the caller.
  shell::async::spawn([window = std::move(window)] { (void)window.show(); });
}

void startup_reveal_fallback(shell::Window window, RevealFlag window_revealed) {
  // If the flag is already set when the 3 s have passed, nothing is shown.
  shell::async::sleep(std::chrono::seconds(3));
  reveal_startup_window(std::move(window), window_revealed);
}

void hide_window_after_close(shell::Window window) {
  // Only a fullscreen window takes the 900 ms path; a state that cannot be read counts as windowed
  // and is hidden at once.
  if (window.is_fullscreen().value_or(false)) {
    (void)window.set_fullscreen(false);
    // Leaving fullscreen animates; hiding during it would leave the desktop in a bad state.
    shell::async::sleep(std::chrono::milliseconds(900));
    (void)window.hide();
  } else {
    (void)window.hide();
  }
}

}  // namespace

shell::Result<std::string> remote_origin_pattern(const app::config::WindowConfig& window) {
  auto url = shell::parse_url(window.url);
  if (!url) return std::unexpected(url.error());
  // An address without a host, or with a scheme other than http or https, gets no pattern and
  // fails with a message.
  if (url->host.empty()) return shell::fail("Remote IPC requires a hostname");
  if (url->scheme != "http" && url->scheme != "https")
    return shell::fail("Remote IPC requires a literal HTTP or HTTPS origin");
  // A host that holds pattern syntax characters is refused as not literal.
  if (url->host.find_first_of("*?(){}\\") != std::string::npos)
    return shell::fail("Remote IPC requires a literal HTTP or HTTPS origin");
  const std::string port = url->port ? ":" + std::to_string(*url->port) : "";
  // Colons in the host are escaped as "\:", so the pattern parser reads them literally.
  std::string pattern = url->scheme + "://" + replace_all(url->host, ":", "\\:") + port + "/*";
  // A string the pattern parser rejects is returned as its error, so callers only receive patterns
  // that parse.
  if (auto parsed = shell::UrlPattern::parse(pattern); !parsed)
    return std::unexpected(parsed.error());
  return pattern;
}

shell::Result<std::vector<std::string>> origin_patterns(const app::config::YarlConfig& config) {
  std::vector<std::string> patterns;
  for (const auto& window : config.windows) {
    // Only web windows contribute; local ones are skipped.
    if (window.url_type != "web") continue;
    auto pattern = remote_origin_pattern(window);
    // The first web window whose pattern fails fails the whole list.
    if (!pattern) return std::unexpected(pattern.error());
    // Two windows on the same origin give a single pattern, and first-seen order is kept.
    if (std::find(patterns.begin(), patterns.end(), *pattern) == patterns.end())
      patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

shell::Result<std::optional<shell::acl::Capability>> configured_origins_capability(
    const app::config::YarlConfig& config) {
  auto patterns = origin_patterns(config);
  if (!patterns) return std::unexpected(patterns.error());
  // No web window means no capability, which is a success, not an error.
  if (patterns->empty()) return std::nullopt;
  // Starts from the parsed capability document, then overrides its identifier, marks it non-local
  // and sets its remote URLs to the origin patterns.
  auto capability = shell::acl::Capability::parse(capability_document());
  if (!capability) return std::unexpected(capability.error());
  capability->identifier = "yarl-configured-origins";
  capability->local = false;
  capability->remote_urls = std::move(*patterns);
  return capability;
}

shell::Result<void> grant_configured_origins(const shell::AppHandle& app,
                                             const app::config::YarlConfig& config) {
  auto capability = configured_origins_capability(config);
  if (!capability) return std::unexpected(capability.error());
  // Adds the capability only when one was built; with none, it succeeds without touching the
  // shell.
  if (*capability) return app.add_capability(**capability);
  return {};
}

shell::Result<void> setup_app(const shell::AppHandle& app, SetupInputs inputs) {
  // 1. and 2. The configured web origins may call the app's commands.
  if (auto granted = grant_configured_origins(app, inputs.config); !granted) return granted;

  // 3. What additional windows are built from.
  app.manage(std::make_shared<app::window::MultiWindowState>(inputs.shell_config, inputs.config));

  // 4. Native notifications: a notification server on the session bus.
  app::notification::init(app);

  // 5. The application menu.
  if (auto menu = build_app_menu(app, inputs.multi_window, inputs.enable_find); !menu) return menu;

  // 6. The main window, hidden until its first reveal.
  auto main = app::window::create_app_window(app, inputs.config, inputs.shell_config,
                                             std::string(MAIN_WINDOW_LABEL));
  if (!main) return shell::fail(main.error().message);

  // 7. The tray.
  if (inputs.macos_tray) {
    // A tray failure aborts setup. Without the tray flag, any tray with id "yarl-tray" is removed
    // and the result is ignored.
    if (auto tray =
            app::setup::set_system_tray(app, inputs.multi_window, inputs.config.system_tray_path,
                                        inputs.window_revealed, inputs.fullscreen);
        !tray)
      return tray;
  } else {
    (void)app.remove_tray_by_id("yarl-tray");
  }

  // 8. The activation shortcut.
  if (!inputs.activation_shortcut.empty())
    app::setup::set_global_shortcut(app, inputs.activation_shortcut, inputs.window_revealed);

  // 9. The main window shows after 3 s at the latest, unless it starts in the tray.
  if (!inputs.starts_in_tray)
    shell::async::spawn([window = *main, revealed = inputs.window_revealed] {
      // The wait runs on its own task, so setup returns without the 3 s delay.
      startup_reveal_fallback(window, revealed);
    });
  return {};
}

void handle_page_load(const shell::Window& window, const shell::PageLoadEvent& event,
                      const RevealFlag& window_revealed, bool starts_in_tray) {
  // Only finished loads count, and about: pages such as about:blank are skipped, so an empty page
  // reveals nothing.
  if (event.stage != shell::PageLoadEvent::Stage::Finished) return;
  if (auto url = shell::parse_url(event.url); url && url->scheme == "about") return;
  const shell::AppHandle app = window.app();
  const std::string& label = window.label();
  if (label == MAIN_WINDOW_LABEL) {
    if (starts_in_tray) return;
    // The main window is looked up again by label, and its reveal goes through the shared flag, so
    // only the first qualifying load shows it.
    if (auto main = app.get_window(MAIN_WINDOW_LABEL))
      reveal_startup_window(*main, window_revealed);
  } else if (label.starts_with(app::window::ADDITIONAL_WINDOW_LABEL_PREFIX)) {
    // Additional windows are revealed on every finished load, with no flag involved.
    if (auto extra = app.get_window(label)) app::window::reveal_window(*extra);
  }
}

void handle_window_event(const shell::Window& window, shell::WindowEvent& event,
                         const RevealFlag& window_revealed, bool restore_last_url,
                         bool hide_on_close) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  const bool is_main = window.label() == MAIN_WINDOW_LABEL;
  // The address is saved before any hiding, so it is recorded whether the window closes or only
  // hides.
  if (restore_last_url && is_main) app::window::save_last_url(window.app());
  if (hide_on_close && is_main) {
    // Marks the main window as handled, so the 3 s fallback cannot show a window the user has just
    // closed.
    window_revealed->store(true, std::memory_order_release);
    shell::async::spawn([window] { hide_window_after_close(window); });
    // Keeps the window alive; the hide itself runs on a spawned task.
    event.prevent_close();
  }
}

void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event,
                      const RevealFlag& window_revealed, bool restore_last_url) {
  if (event.kind == shell::RunEvent::Kind::Exit && restore_last_url)
    app::window::save_last_url(app);
  // A reopen with no visible window shows and focuses the main window, and it sets the flag so a
  // pending fallback does not repeat the show.
  if (event.kind == shell::RunEvent::Kind::Reopen && !event.has_visible_windows) {
    if (auto main = app.get_window(MAIN_WINDOW_LABEL)) {
      window_revealed->store(true, std::memory_order_release);
      (void)main->show();
      (void)main->set_focus();
    }
  }
}

// The later launch's arguments and working directory are not used.
void handle_second_instance(const shell::AppHandle& app, const std::vector<std::string>&,
                            const std::string&, const std::string& startup_id,
                            const RevealFlag& window_revealed, bool multi_window) {
  if (multi_window) {
    // With multi_window, each later launch opens a new window that carries its startup id.
    app::window::open_additional_window_safe(app, startup_id);
    return;
  }
  auto main = app.get_window(MAIN_WINDOW_LABEL);
  if (!main) {
    // Nothing comes up for this launch: its launcher can stop waiting for a window.
    app.complete_startup(startup_id);
    return;
  }
  window_revealed->store(true, std::memory_order_release);
  // An empty id means the launch had none, so none is passed on.
  if (!startup_id.empty()) (void)main->set_startup_id(startup_id);
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace app_lib
