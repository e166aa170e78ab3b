// The application menu and the handler of its own items.
#include <algorithm>
#include <string>
#include <vector>

#include "app/navigation.hpp"
#include "app/window.hpp"
#include "lib.hpp"
#include "shell/plugins.hpp"
#include "shell/url.hpp"

namespace app_lib {

namespace {

using shell::MenuItem;
using shell::SystemMenuItem;

MenuItem system(SystemMenuItem which) { return MenuItem::system_item(which); }
// Shorthand for an application item; the accelerator stays empty unless one is given.
MenuItem item(std::string id, std::string label, std::optional<std::string> accelerator = {}) {
  return MenuItem::item(std::move(id), std::move(label), std::move(accelerator));
}

// Go Home: the first configured window's address, natively; the page's own configured address
// when there is no configuration to read or its address does not parse.
void go_home(const shell::AppHandle& app, const shell::Window& target) {
  // The fallback has the page navigate itself to the address in its injected configuration; the
  // eval result is ignored.
  auto fallback = [&] { (void)target.eval("window.location.href = window.yarlConfig.url"); };
  auto state = app.state<app::window::MultiWindowState>();
  // With no MultiWindowState managed, or no windows configured, only the page's own address is
  // left to go to.
  if (!state || state->app_config.windows.empty()) return fallback();
  const auto& w0 = state->app_config.windows.front();
  // Starts as a failure; each branch below either assigns a parse result or returns to the
  // fallback.
  shell::Result<shell::Url> url = shell::fail("no address");
  // A web window's url is used as it is. A local one is a path joined to the local content origin,
  // so "index.html" becomes that origin followed by "/index.html". Any other url_type uses the
  // fallback.
  if (w0.url_type == "web")
    url = shell::parse_url(w0.url);
  else if (w0.url_type == "local")
    url = shell::parse_url(std::string(shell::local_content_origin()) + "/" + w0.url);
  else
    return fallback();
  if (!url) return fallback();
  (void)target.navigate(url->serialize());
}

void copy_url(const shell::AppHandle& app, const shell::Window& target) {
  auto url = target.url();
  // A window whose address cannot be read copies nothing and leaves the clipboard as it was.
  if (!url) return;
  (void)app.set_clipboard_text(*url);
}

void clear_cache_restart(const shell::AppHandle& app, const shell::Window& target) {
  // Restarts only once the browsing data is cleared; a failed clear leaves the app running.
  target.clear_browsing_data([app](shell::Result<void> cleared) {
    if (cleared) app.restart();
  });
}

// The page arms its plain-text paste and tries its own paste command. The engine lets that
// command paste only shortly after a click or key in the page (and the menu's key never reaches
// the page), so when no paste came of it the engine's own plain-text paste does it, once.
constexpr std::string_view ARMED_PASTE = R"((() => {
  let pasted = false;
  const seen = () => { pasted = true; };
  window.addEventListener('paste', seen, true);
  try {
    triggerPasteAsPlainText();
  } finally {
    window.removeEventListener('paste', seen, true);
  }
  return pasted;
})())";

void paste_and_match_style(const shell::Window& target) {
  target.eval_async(std::string(ARMED_PASTE), [target](shell::Result<nlohmann::json> pasted) {
    // Only a JSON true from the script counts as a paste. A failed evaluation or any other value
    // falls through to the native plain-text paste.
    if (pasted && *pasted == true) return;
    (void)target.run_editing_command(shell::EditingCommand::PasteAsPlainText);
  });
}

// A state that cannot be read counts as not on top, so the toggle then turns always-on-top on.
void toggle_always_on_top(const shell::Window& target) {
  (void)target.set_always_on_top(!target.is_always_on_top().value_or(false));
}

}  // namespace

shell::Result<void> build_app_menu(const shell::AppHandle& app, bool multi_window,
                                   bool enable_find) {
  // With YARL_FAMILY_VERSION "3.17.8" the Help item reads "Built with Yarl V3.17.8".
  const std::string help_label = "Built with Yarl V" + std::string(YARL_FAMILY_VERSION);

  std::vector<MenuItem> file;
  // New Window and its separator exist only with multi_window, so otherwise the "new_window" id
  // never reaches the handler.
  if (multi_window) {
    file.push_back(item("new_window", "New Window", "CmdOrCtrl+N"));
    file.push_back(MenuItem::separator());
  }
  file.push_back(system(SystemMenuItem::CloseWindow));
  file.push_back(MenuItem::separator());
  file.push_back(item("clear_cache_restart", "Clear Cache & Restart", "CmdOrCtrl+Shift+Backspace"));

  std::vector<MenuItem> edit = {
      system(SystemMenuItem::Undo),
      system(SystemMenuItem::Redo),
      MenuItem::separator(),
      system(SystemMenuItem::Cut),
      system(SystemMenuItem::Copy),
      system(SystemMenuItem::Paste),
      item("paste_and_match_style", "Paste and Match Style", "CmdOrCtrl+Shift+Option+V"),
      system(SystemMenuItem::SelectAll),
      MenuItem::separator(),
  };
  // The three find items are added only when find is enabled; in handle_menu_event their ids run
  // the page's window.yarlFind calls.
  if (enable_find) {
    edit.push_back(item("find", "Find", "CmdOrCtrl+F"));
    edit.push_back(item("find_next", "Find Next", "CmdOrCtrl+G"));
    edit.push_back(item("find_previous", "Find Previous", "CmdOrCtrl+Shift+G"));
    edit.push_back(MenuItem::separator());
  }
  edit.push_back(item("copy_url", "Copy URL", "CmdOrCtrl+L"));

  std::vector<MenuItem> view = {
      item("reload", "Reload", "CmdOrCtrl+R"),
      MenuItem::separator(),
      item("zoom_in", "Zoom In", "CmdOrCtrl+="),
      item("zoom_out", "Zoom Out", "CmdOrCtrl+-"),
      item("zoom_reset", "Actual Size", "CmdOrCtrl+0"),
      MenuItem::separator(),
      system(SystemMenuItem::FullScreen),
      MenuItem::separator(),
      MenuItem::item("toggle_devtools", "Toggle Developer Tools", "CmdOrCtrl+Option+I", false),
  };

  // Services, Hide Others and Show All have no counterpart on this desktop.
  shell::Menu menu;
  menu.items = {
      MenuItem::submenu("Yarl", {MenuItem::system_item(SystemMenuItem::About, "Yarl"),
                                 MenuItem::separator(), system(SystemMenuItem::Hide),
                                 MenuItem::separator(), system(SystemMenuItem::Quit)}),
      MenuItem::submenu("File", std::move(file)),
      MenuItem::submenu("Edit", std::move(edit)),
      MenuItem::submenu("View", std::move(view)),
      MenuItem::submenu("Navigation", {item("go_back", "Back", "CmdOrCtrl+["),
                                       item("go_forward", "Forward", "CmdOrCtrl+]"),
                                       item("go_home", "Go Home", "CmdOrCtrl+Shift+H")}),
      MenuItem::submenu("Window",
                        {system(SystemMenuItem::Minimize), system(SystemMenuItem::Maximize),
                         MenuItem::separator(), item("always_on_top", "Toggle Always on Top"),
                         MenuItem::separator(), system(SystemMenuItem::CloseWindow)}),
      MenuItem::submenu("Help", {item("yarl_github_link", help_label)}),
  };
  // Names the window submenu by its title, so it has to match the "Window" title used above.
  menu.windows_submenu = "Window";
  // A rejected menu returns its error before any handler is registered.
  if (auto set = app.set_menu(std::move(menu)); !set) return set;
  app.on_menu_event(handle_menu_event);
  return {};
}

void handle_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  const std::string& id = event.id;
  // These three ids need no target window, so they are handled first; toggle_devtools does nothing
  // here.
  if (id == "new_window") {
    app::window::open_additional_window_safe(app);
    return;
  }
  if (id == "yarl_github_link") {
    (void)shell::plugins::launch_default(std::string(PROJECT_PAGE));
    return;
  }
  if (id == "toggle_devtools") return;

  // Every other item acts on a window.
  static const std::vector<std::pair<std::string_view, std::string_view>> scripts = {
      {"zoom_in", "zoomIn()"},
      {"zoom_out", "zoomOut()"},
      {"zoom_reset", "setZoom('100%')"},
      {"find", "window.yarlFind?.open()"},
      {"find_next", "window.yarlFind?.next()"},
      {"find_previous", "window.yarlFind?.previous()"},
  };
  static const std::vector<std::string_view> window_actions = {"reload",
                                                               "go_back",
                                                               "go_forward",
                                                               "go_home",
                                                               "copy_url",
                                                               "paste_and_match_style",
                                                               "clear_cache_restart",
                                                               "always_on_top"};
  // Ids found in neither table end here, before any window is looked up.
  const bool scripted = std::ranges::any_of(scripts, [&](auto& s) { return s.first == id; });
  if (!scripted && std::ranges::find(window_actions, id) == window_actions.end()) return;
  // The target is the focused window, else the main one; with neither, the activation is dropped.
  auto target = app::window::focused_or_main_window(app);
  if (!target) return;

  // A scripted id evaluates its snippet in the target page and returns. For example, "zoom_reset"
  // runs setZoom('100%'). Results are ignored.
  for (const auto& [script_id, script] : scripts)
    if (script_id == id) {
      (void)target->eval(std::string(script));
      return;
    }
  // Each remaining id matches one entry of window_actions; go_back and go_forward share
  // history_step, with the direction passed as a flag.
  if (id == "reload") {
    app::navigation::reload_webview(*target);
  } else if (id == "go_back" || id == "go_forward") {
    app::navigation::history_step(*target, id == "go_back");
  } else if (id == "go_home") {
    go_home(app, *target);
  } else if (id == "copy_url") {
    copy_url(app, *target);
  } else if (id == "paste_and_match_style") {
    paste_and_match_style(*target);
  } else if (id == "clear_cache_restart") {
    clear_cache_restart(app, *target);
  } else if (id == "always_on_top") {
    toggle_always_on_top(*target);
  }
}

}  // namespace app_lib
