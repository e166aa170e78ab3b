// The permission manifests of the shell's core areas and of its plugins. Every command has an
// "allow-" and a "deny-" permission named after it ("set_fullscreen" -> "allow-set-fullscreen");
// a default set grants what a page of that area commonly needs.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/acl.hpp"

namespace shell::acl {

namespace {

// Replaces each underscore with a dash: "emit_to" gives "emit-to".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

// The default sets below refer to permissions by this name, so this name and the allow
// permission's identifier must come from the same rule.
std::string allow_name(std::string_view command) { return "allow-" + dashed(command); }

// A manifest whose commands are "plugin:<area>|<command>", with allow and deny permissions for
// each command, and a default set that allows `defaults` (empty: no default set).
using Commands = std::vector<std::string_view>;

// Example: area "event" and command "emit_to" give the key "plugin:event|emit_to", an
// "allow-emit-to" permission that allows it and a "deny-emit-to" permission that denies it.
Manifest area_manifest(std::string_view area, const Commands& commands, const Commands& defaults) {
  Manifest m;
  m.command_prefix = "plugin:" + std::string(area) + "|";
  // First come all the allow permissions, in the order of `commands`; then all the deny
  // permissions, in the same order.
  for (std::string_view command : commands) {
    const std::string key = m.command_prefix + std::string(command);
    m.permissions.push_back({.identifier = allow_name(command),
                             .description = "Allows the " + std::string(command) + " command.",
                             .allow = {key}});
  }
  for (std::string_view command : commands) {
    const std::string key = m.command_prefix + std::string(command);
    m.permissions.push_back({.identifier = "deny-" + dashed(command),
                             .description = "Denies the " + std::string(command) + " command.",
                             .deny = {key}});
  }
  // Each default becomes an allow name by the same rule as above, so a default must be spelled
  // exactly as its command is. An empty list leaves default_set as the Manifest holds it.
  if (!defaults.empty()) {
    PermissionSet set{.identifier = "default"};
    for (std::string_view command : defaults) set.permissions.push_back(allow_name(command));
    m.default_set = std::move(set);
  }
  return m;
}

}  // namespace

// Builds a new collection on each call. Core areas are keyed "core:<area>", yet their commands
// carry the prefix "plugin:<area>|". Plugins are keyed by their bare area name.
Manifests shell_manifests() {
  Manifests out;

  // Only the four read-only queries are in the default. Showing, hiding, the window icon and the
  // theme must each be granted.
  const Commands app = {"version",  "name",     "shell_version",       "identifier",
                        "app_show", "app_hide", "default_window_icon", "set_app_theme"};
  out["core:app"] = area_manifest("app", app, {"version", "name", "shell_version", "identifier"});

  const Commands event = {"listen", "unlisten", "emit", "emit_to"};
  // Here, and in several areas below, the same list serves as both the commands and the defaults,
  // so every command of the area is allowed by default.
  out["core:event"] = area_manifest("event", event, event);

  const Commands image = {"new", "from_bytes", "from_path", "rgba", "size"};
  out["core:image"] = area_manifest("image", image, image);

  const Commands menu_defaults = {
      "new",        "append",      "prepend",         "insert",         "remove",      "remove_at",
      "items",      "get",         "popup",           "create_default", "text",        "set_text",
      "is_enabled", "set_enabled", "set_accelerator", "is_checked",     "set_checked", "set_icon"};
  // The defaults are copied and the two commands that install a menu as the app or window menu are
  // appended. They get permissions but stay out of the default set.
  Commands menu = menu_defaults;
  menu.insert(menu.end(), {"set_as_app_menu", "set_as_window_menu"});
  out["core:menu"] = area_manifest("menu", menu, menu_defaults);

  const Commands path = {"basename", "dirname",   "extname", "is_absolute",
                         "join",     "normalize", "resolve", "resolve_directory"};
  out["core:path"] = area_manifest("path", path, path);

  // The single command "close" is both the area's only command and its default.
  out["core:resources"] = area_manifest("resources", {"close"}, {"close"});

  // clang-format off
  const Commands tray = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                         "set_title", "set_visible", "set_icon_as_template",
                         "set_show_menu_on_left_click"};
  // clang-format on
  out["core:tray"] = area_manifest("tray", tray, {"get_by_id"});

  // Only the queries and the devtools toggle are allowed by default. Creating, moving, closing and
  // the other changing commands are appended after them.
  const Commands webview_defaults = {"get_all_webviews", "webview_position", "webview_size",
                                     "internal_toggle_devtools"};
  Commands webview = webview_defaults;
  webview.insert(webview.end(),
                 {"create_webview", "create_webview_window", "print", "set_webview_size",
                  "set_webview_position", "set_webview_focus", "set_webview_zoom",
                  "set_webview_background_color", "webview_close", "webview_show", "webview_hide",
                  "reparent", "clear_all_browsing_data"});
  out["core:webview"] = area_manifest("webview", webview, webview_defaults);

  // Queries by default; everything that changes a window must be granted one by one.
  // clang-format off
  const Commands window_defaults = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
      "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "title",
      "current_monitor", "primary_monitor", "available_monitors", "theme",
      "internal_toggle_maximize"};
  // The defaults are copied first, so in the permission list the queries come before the commands
  // that change a window.
  Commands window = window_defaults;
  window.insert(window.end(), {
      "create", "center", "request_user_attention", "set_resizable", "set_maximizable",
      "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "toggle_maximize",
      "minimize", "unminimize", "show", "hide", "close", "destroy", "set_decorations",
      "set_always_on_top", "set_size", "set_min_size", "set_max_size", "set_position",
      "set_fullscreen", "set_focus", "set_icon", "set_skip_taskbar", "set_cursor_grab",
      "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
      "start_dragging", "start_resize_dragging", "set_progress_bar", "set_badge_count",
      "set_title_bar_style", "set_theme", "set_background_color"});
  // clang-format on
  out["core:window"] = area_manifest("window", window, window_defaults);

  // The core manifest has no commands of its own: its default set is the areas' default sets.
  Manifest core;
  // The bare prefix goes with an empty command list: this manifest has no allow or deny
  // permissions, only a default set.
  core.command_prefix = "plugin:";
  // Each entry is an area key from above followed by ":default", the identifier area_manifest
  // gives its set. Renaming an area's key means changing its entry here. Through this set, the
  // tray's default grants only get_by_id.
  core.default_set = PermissionSet{
      .identifier = "default",
      .permissions = {"core:app:default", "core:event:default", "core:image:default",
                      "core:menu:default", "core:path:default", "core:resources:default",
                      "core:tray:default", "core:webview:default", "core:window:default"}};
  out["core"] = std::move(core);

  // The defaults list is empty, so this manifest gets no default set and each shortcut command
  // must be granted one by one.
  out["global-shortcut"] = area_manifest(
      "global-shortcut",
      {"register", "register_all", "unregister", "unregister_all", "is_registered"}, {});

  const Commands http = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body"};
  // Every HTTP command, sending and reading the body included, is allowed by default.
  out["http"] = area_manifest("http", http, http);

  const Commands notification = {"batch",
                                 "cancel",
                                 "check_permissions",
                                 "create_channel",
                                 "delete_channel",
                                 "get_active",
                                 "get_pending",
                                 "is_permission_granted",
                                 "list_channels",
                                 "notify",
                                 "permission_state",
                                 "register_action_types",
                                 "register_listener",
                                 "remove_active",
                                 "request_permission",
                                 "show"};
  // Every notification command, permission requests and channel changes included, is in the
  // default set.
  out["notification"] = area_manifest("notification", notification, notification);

  const Commands oauth = {"start", "cancel"};
  // Starting and cancelling are both allowed by default.
  out["oauth"] = area_manifest("oauth", oauth, oauth);

  // Opening a local path is left out of the default. Opening an address and revealing an item in
  // its folder are in it.
  out["opener"] = area_manifest("opener", {"open_url", "open_path", "reveal_item_in_dir"},
                                {"open_url", "reveal_item_in_dir"});

  // Running programs is never part of the default: only opening an address is.
  out["shell"] =
      area_manifest("shell", {"open", "execute", "spawn", "stdin_write", "kill"}, {"open"});

  const Commands window_state = {"save_window_state", "restore_state", "filename"};
  // All three window-state commands are in the default.
  out["window-state"] = area_manifest("window-state", window_state, window_state);

  return out;
}

}  // namespace shell::acl
