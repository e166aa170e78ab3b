// The application menu: one GtkMenuBar with its own GtkAccelGroup in every window, built from the
// app's Menu; the system items' actions; the list of open windows; restarting the program.
#include <cctype>
#include <cstdio>
#include <fstream>

#include "shell/desktop_entry.hpp"
#include "shell/internal.hpp"

namespace shell {

// A plain item's id is what menu_handler receives when it is activated. Its accelerator text is
// checked by check_menu and parsed again when the bar is built.
MenuItem MenuItem::item(std::string id, std::string label, std::optional<std::string> accelerator,
                        bool enabled) {
  MenuItem out;
  out.kind = Kind::Item;
  out.id = std::move(id);
  out.label = std::move(label);
  out.accelerator = std::move(accelerator);
  out.enabled = enabled;
  return out;
}

// A system item has no id of its own. An empty label means the item shows the default label from
// system_default.
MenuItem MenuItem::system_item(SystemMenuItem which, std::string label) {
  MenuItem out;
  out.kind = Kind::System;
  out.system = which;
  out.label = std::move(label);
  return out;
}

MenuItem MenuItem::separator() { return MenuItem{}; }

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items, bool enabled) {
  MenuItem out;
  out.kind = Kind::Submenu;
  out.label = std::move(label);
  out.items = std::move(items);
  out.enabled = enabled;
  return out;
}

std::string_view local_content_origin() { return LOCAL_ORIGIN; }

namespace {

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// Compares byte by byte with tolower, so only ASCII letters match across case; strings of
// different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

guint key_named(std::string_view name) {
  if (name.size() == 1) {
    const auto c = static_cast<unsigned char>(name[0]);
    // A single character maps to the keyval of its lowercase form, so "S" and "s" name the same
    // key and Shift has to be given as a modifier.
    return gdk_unicode_to_keyval(std::tolower(c));
  }
  static const std::pair<std::string_view, guint> names[] = {
      {"Backspace", GDK_KEY_BackSpace},
      {"Delete", GDK_KEY_Delete},
      {"Enter", GDK_KEY_Return},
      {"Return", GDK_KEY_Return},
      {"Escape", GDK_KEY_Escape},
      {"Esc", GDK_KEY_Escape},
      {"Tab", GDK_KEY_Tab},
      {"Space", GDK_KEY_space},
      {"Plus", GDK_KEY_plus},
      {"Up", GDK_KEY_Up},
      {"Down", GDK_KEY_Down},
      {"Left", GDK_KEY_Left},
      {"Right", GDK_KEY_Right},
      {"Home", GDK_KEY_Home},
      {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up},
      {"PageDown", GDK_KEY_Page_Down},
  };
  // Named keys match in any case, so "pageup" is PageUp.
  for (const auto& [text, key] : names)
    if (iequals(name, text)) return key;
  // Function keys are "F" or "f" followed by one or two digits. "F5" gives GDK_KEY_F1 + 4. "F0",
  // "F25", "F1x" and a bare "F" all give 0, as does any unknown name, and parse_accelerator
  // reports 0 as unreadable. The caller never passes an empty name.
  if ((name[0] == 'F' || name[0] == 'f') && name.size() <= 3) {
    int n = 0;
    for (char c : name.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  return 0;
}

// Every part before the last "+" is a modifier, matched in any case, and the last part is the key.
// "CmdOrCtrl+Shift+S" gives Control|Shift with the key s. "Cmd" and "Command" alone mean Super,
// not Control.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::string_view rest = text;
  auto bad = [&] { return fail("cannot read the accelerator \"" + std::string(text) + "\""); };
  for (;;) {
    const std::size_t plus = rest.find('+');
    // The last part is the key; "+" itself may be the key ("CmdOrCtrl++").
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    // A leading or doubled "+" is refused: "Ctrl++A" leaves "+A", whose "+" is at position 0.
    if (plus == 0) return bad();
    const std::string_view part = rest.substr(0, plus);
    int modifier = 0;
    if (iequals(part, "CmdOrCtrl") || iequals(part, "CommandOrControl") || iequals(part, "Ctrl") ||
        iequals(part, "Control"))
      modifier = GDK_CONTROL_MASK;
    else if (iequals(part, "Shift"))
      modifier = GDK_SHIFT_MASK;
    else if (iequals(part, "Option") || iequals(part, "Alt"))
      modifier = GDK_MOD1_MASK;
    else if (iequals(part, "Super") || iequals(part, "Cmd") || iequals(part, "Command"))
      modifier = GDK_SUPER_MASK;
    else
      return bad();
    out.modifiers = GdkModifierType(out.modifiers | modifier);
    rest.remove_prefix(plus + 1);
  }
  // "Ctrl+" ends the loop with the whole text as the key; key_named then returns 0 and the text is
  // refused.
  if (rest.empty()) return bad();
  out.key = key_named(rest);
  if (out.key == 0) return bad();
  return out;
}

// Walks nested submenus depth-first and returns the first unreadable accelerator of a plain item.
// System items are not checked, because their accelerators come fixed in GTK syntax.
Result<void> check_items(const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Item && item.accelerator)
      if (auto parsed = parse_accelerator(*item.accelerator); !parsed)
        return std::unexpected(parsed.error());
    if (item.kind == MenuItem::Kind::Submenu)
      if (auto checked = check_items(item.items); !checked) return checked;
  }
  return {};
}

// ---- system items ---------------------------------------------------------------------------

struct SystemDefault {
  const char* label;
  const char* accelerator;  // GTK syntax, or none
};

// Supplies each system item's default label and its GTK-syntax accelerator. The label is used only
// when the item's own label is empty, but the accelerator is always added. The value after the
// switch covers values outside the enum.
SystemDefault system_default(SystemMenuItem which) {
  switch (which) {
    case SystemMenuItem::About:
      return {"About", nullptr};
    case SystemMenuItem::Hide:
      return {"Hide", "<Control>h"};
    case SystemMenuItem::Quit:
      return {"Quit", "<Control>q"};
    case SystemMenuItem::CloseWindow:
      return {"Close Window", "<Control>w"};
    case SystemMenuItem::Undo:
      return {"Undo", "<Control>z"};
    case SystemMenuItem::Redo:
      return {"Redo", "<Control><Shift>z"};
    case SystemMenuItem::Cut:
      return {"Cut", "<Control>x"};
    case SystemMenuItem::Copy:
      return {"Copy", "<Control>c"};
    case SystemMenuItem::Paste:
      return {"Paste", "<Control>v"};
    case SystemMenuItem::SelectAll:
      return {"Select All", "<Control>a"};
    case SystemMenuItem::Minimize:
      return {"Minimize", "<Control>m"};
    case SystemMenuItem::Maximize:
      return {"Maximize", nullptr};
    // F11 stays with the page, whose own fullscreen key it is on this desktop.
    case SystemMenuItem::FullScreen:
      return {"Full Screen", nullptr};
  }
  return {"", nullptr};
}

// Gives the widget name for a system item, for example "system:close-window". Plain items are
// named by their id and window-list entries "window:<label>".
const char* system_name(SystemMenuItem which) {
  switch (which) {
    case SystemMenuItem::About:
      return "system:about";
    case SystemMenuItem::Hide:
      return "system:hide";
    case SystemMenuItem::Quit:
      return "system:quit";
    case SystemMenuItem::CloseWindow:
      return "system:close-window";
    case SystemMenuItem::Undo:
      return "system:undo";
    case SystemMenuItem::Redo:
      return "system:redo";
    case SystemMenuItem::Cut:
      return "system:cut";
    case SystemMenuItem::Copy:
      return "system:copy";
    case SystemMenuItem::Paste:
      return "system:paste";
    case SystemMenuItem::SelectAll:
      return "system:select-all";
    case SystemMenuItem::Minimize:
      return "system:minimize";
    case SystemMenuItem::Maximize:
      return "system:maximize";
    case SystemMenuItem::FullScreen:
      return "system:full-screen";
  }
  return "system";
}

// Maps each editing command to WebKit's command string; a value outside the enum maps to paste.
const char* editing_command_name(EditingCommand command) {
  switch (command) {
    case EditingCommand::Undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case EditingCommand::Redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case EditingCommand::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case EditingCommand::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case EditingCommand::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case EditingCommand::PasteAsPlainText:
      return WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT;
    case EditingCommand::SelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  }
  return WEBKIT_EDITING_COMMAND_PASTE;
}

// The logo's size in the About box: what the toolkit gives a themed logo.
constexpr int ABOUT_LOGO_SIZE = 128;

// Where an app comes from a bundle, the system's About box takes its name, version and icon from
// there; here they come from the compiled context: the name the desktop shows for the app, the
// shell configuration's version and the app's icon.
void show_about(const Context& context, GtkWindow* parent) {
  // The dialog closes on any response and is destroyed along with its parent.
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, display_name(context.config).c_str());
  if (context.config.version) gtk_about_dialog_set_version(about, context.config.version->c_str());
  // The app icon is used when set, otherwise the default window icon. The logo is scaled to a 128
  // by 128 square whatever the icon's shape; if no pixbuf can be made, the dialog has no logo.
  if (GObjectPtr<GdkPixbuf> icon =
          detail::pixbuf_of(context.app_icon ? *context.app_icon : context.default_window_icon)) {
    GObjectPtr<GdkPixbuf> logo(
        gdk_pixbuf_scale_simple(icon.get(), ABOUT_LOGO_SIZE, ABOUT_LOGO_SIZE, GDK_INTERP_BILINEAR));
    if (logo) gtk_about_dialog_set_logo(about, logo.get());
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void run_system_item(AppImpl& app, WindowImpl& owner, SystemMenuItem which) {
  switch (which) {
    case SystemMenuItem::About:
      show_about(app.context, owner.window);
      return;
    case SystemMenuItem::Hide: {
      // The window list is copied under the lock and the windows are hidden after it is released,
      // so no GTK call runs while windows_mutex is held. Windows are hidden, not closed.
      std::vector<std::shared_ptr<WindowImpl>> windows;
      {
        std::lock_guard lock(app.windows_mutex);
        windows = app.windows;
      }
      for (auto& w : windows)
        if (w->alive()) gtk_widget_hide(GTK_WIDGET(w->window));
      return;
    }
    case SystemMenuItem::Quit:
      // Quit leaves through the app handle with status 0. Close Window goes through request_close
      // instead of destroying the window directly.
      AppHandle(app.shared_from_this()).exit(0);
      return;
    case SystemMenuItem::CloseWindow:
      detail::request_close(owner);
      return;
    case SystemMenuItem::Undo:
    case SystemMenuItem::Redo:
    case SystemMenuItem::Cut:
    case SystemMenuItem::Copy:
    case SystemMenuItem::Paste:
    case SystemMenuItem::SelectAll: {
      static constexpr std::pair<SystemMenuItem, EditingCommand> commands[] = {
          {SystemMenuItem::Undo, EditingCommand::Undo},
          {SystemMenuItem::Redo, EditingCommand::Redo},
          {SystemMenuItem::Cut, EditingCommand::Cut},
          {SystemMenuItem::Copy, EditingCommand::Copy},
          {SystemMenuItem::Paste, EditingCommand::Paste},
          {SystemMenuItem::SelectAll, EditingCommand::SelectAll}};
      // Editing items act on the owner window's web view, the one whose menu bar was used.
      for (const auto& [item, command] : commands)
        if (item == which)
          webkit_web_view_execute_editing_command(owner.view, editing_command_name(command));
      return;
    }
    case SystemMenuItem::Minimize:
      gtk_window_iconify(owner.window);
      return;
    case SystemMenuItem::Maximize:
      if (gtk_window_is_maximized(owner.window))
        gtk_window_unmaximize(owner.window);
      else
        gtk_window_maximize(owner.window);
      return;
    case SystemMenuItem::FullScreen:
      // The toggle follows the window's own fullscreen flag instead of asking GTK for the state.
      if (owner.fullscreen)
        gtk_window_unfullscreen(owner.window);
      else
        gtk_window_fullscreen(owner.window);
      return;
  }
}

// ---- building one window's menu bar -------------------------------------------------------

struct ItemAction {
  // The owner is held weakly, so a menu item never keeps a closed window alive. Each ItemAction
  // belongs to its widget, and the "activate" handler gets the same pointer.
  std::weak_ptr<WindowImpl> owner;
  MenuItem::Kind kind;
  std::string id;
  SystemMenuItem system;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto& action = *static_cast<ItemAction*>(data);
  auto owner = action.owner.lock();
  if (!owner || !owner->alive()) return;
  auto app = owner->app.lock();
  if (!app) return;
  // When a key press fired the item, its hardware keycode is recorded. on_key_release_after_accel
  // can then swallow the matching release, so the page does not see the release of a shortcut the
  // menu took.
  if (GdkEvent* event = gtk_get_current_event()) {
    if (event->type == GDK_KEY_PRESS) {
      owner->accel_keycode = event->key.hardware_keycode;
      owner->accel_key_down = true;
    }
    gdk_event_free(event);
  }
  if (action.kind == MenuItem::Kind::System) {
    run_system_item(*app, *owner, action.system);
  } else if (app->menu_handler) {
    // A copy: the handler may replace the menu, and with it this item.
    MenuHandler handler = app->menu_handler;
    handler(AppHandle(app), MenuEvent{action.id});
  }
}

void attach_action(GtkWidget* widget, ItemAction action) {
  // The action is freed by the widget's data destroy notify. It therefore lives exactly as long as
  // the widget whose signal handler uses it.
  auto* data = std::make_unique<ItemAction>(std::move(action)).release();
  g_object_set_data_full(G_OBJECT(widget), "yarl-menu-action", data, [](gpointer p) {
    std::unique_ptr<ItemAction>(static_cast<ItemAction*>(p));
  });
  g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), data);
}

GtkWidget* build_entry(WindowImpl& impl, const MenuItem& item, GtkAccelGroup* accel_group,
                       const std::string& windows_submenu, bool top_level);

GtkWidget* build_submenu(WindowImpl& impl, const MenuItem& item, GtkAccelGroup* accel_group,
                         const std::string& windows_submenu, bool top_level) {
  GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
  GtkWidget* menu = gtk_menu_new();
  // Every submenu shares the window's accel group, so shortcuts of nested items fire from anywhere
  // in the window.
  gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  for (const auto& child : item.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                          build_entry(impl, child, accel_group, windows_submenu, false));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
  gtk_widget_set_sensitive(entry, item.enabled);
  // Only a top-level submenu whose label equals windows_submenu becomes the window list. Its
  // authored item count, for example 2, is kept as the fixed count, so refresh_window_list
  // replaces only the entries after those 2. If several submenus match, the last one built wins.
  if (top_level && !windows_submenu.empty() && item.label == windows_submenu) {
    impl.windows_menu = menu;
    impl.windows_menu_fixed = static_cast<int>(item.items.size());
  }
  return entry;
}

GtkWidget* build_entry(WindowImpl& impl, const MenuItem& item, GtkAccelGroup* accel_group,
                       const std::string& windows_submenu, bool top_level) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu:
      return build_submenu(impl, item, accel_group, windows_submenu, top_level);
    case MenuItem::Kind::Item: {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_name(entry, item.id.c_str());
      // An accelerator that does not parse is simply left off here; check_menu is where such text
      // gets reported.
      if (item.accelerator)
        if (auto accel = parse_accelerator(*item.accelerator))
          gtk_widget_add_accelerator(entry, "activate", accel_group, accel->key, accel->modifiers,
                                     GTK_ACCEL_VISIBLE);
      gtk_widget_set_sensitive(entry, item.enabled);
      attach_action(entry, {impl.weak_from_this(), item.kind, item.id, item.system});
      return entry;
    }
    case MenuItem::Kind::System: {
      const SystemDefault defaults = system_default(item.system);
      GtkWidget* entry =
          gtk_menu_item_new_with_label(item.label.empty() ? defaults.label : item.label.c_str());
      gtk_widget_set_name(entry, system_name(item.system));
      if (defaults.accelerator) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(defaults.accelerator, &key, &modifiers);
        gtk_widget_add_accelerator(entry, "activate", accel_group, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
      }
      attach_action(entry, {impl.weak_from_this(), item.kind, item.id, item.system});
      return entry;
    }
  }
  return gtk_separator_menu_item_new();
}

void on_window_item_activate(GtkMenuItem*, gpointer data) {
  // The window is held weakly, so the entry of a closed window does nothing.
  auto target = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
  if (!target || !target->alive()) return;
  // A window that was minimized, or hidden by the Hide item, is first restored and shown, and only
  // then brought to the front.
  gtk_window_deiconify(target->window);
  gtk_widget_show(GTK_WIDGET(target->window));
  detail::present(target->window);
}

void refresh_window_list(WindowImpl& impl, const std::vector<std::shared_ptr<WindowImpl>>& all) {
  // Everything from the fixed count onward is destroyed, which removes the separator and entries
  // of the last refresh. Then one separator and one entry per live window are appended. With no
  // live windows there is no separator.
  if (!impl.windows_menu) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl.windows_menu));
  int index = 0;
  for (GList* child = children; child; child = child->next, ++index)
    if (index >= impl.windows_menu_fixed) gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  bool first = true;
  for (const auto& w : all) {
    if (!w->alive()) continue;
    if (first) {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_widget_show(separator);
      gtk_menu_shell_append(GTK_MENU_SHELL(impl.windows_menu), separator);
      first = false;
    }
    const char* title = gtk_window_get_title(w->window);
    // A window with an empty or missing title is listed by its label.
    GtkWidget* entry = gtk_menu_item_new_with_label(title && *title ? title : w->label.c_str());
    gtk_widget_set_name(entry, ("window:" + w->label).c_str());
    auto* target = std::make_unique<std::weak_ptr<WindowImpl>>(w).release();
    g_object_set_data_full(G_OBJECT(entry), "yarl-menu-window", target, [](gpointer p) {
      std::unique_ptr<std::weak_ptr<WindowImpl>>(static_cast<std::weak_ptr<WindowImpl>*>(p));
    });
    g_signal_connect(entry, "activate", G_CALLBACK(on_window_item_activate), target);
    // Entries are shown one by one, because the bar is set to no-show-all and a show-all of the
    // window would skip them.
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.windows_menu), entry);
  }
}

// Returns a copy taken under the lock, so callers can loop over windows without holding
// windows_mutex.
std::vector<std::shared_ptr<WindowImpl>> windows_of(AppImpl& app) {
  std::lock_guard lock(app.windows_mutex);
  return app.windows;
}

}  // namespace

// ---- the app's side -----------------------------------------------------------------------

void AppHandle::on_menu_event(MenuHandler handler) const {
  // The handler is swapped on the main thread, the thread where menu activations read it; the
  // result of the call is ignored.
  if (!impl_) return;
  auto app = impl_;
  (void)detail::call_on_main<void>(app.get(),
                                   [app, handler = std::move(handler)]() -> Result<void> {
                                     app->menu_handler = handler;
                                     return {};
                                   });
}

Result<void> AppHandle::set_clipboard_text(std::string text) const {
  if (!impl_) return fail("no app");
  return detail::call_on_main<void>(impl_.get(), [text = std::move(text)]() -> Result<void> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("there is no clipboard");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Storing hands the text to the clipboard manager, so the text can stay available after the
    // app exits.
    gtk_clipboard_store(clipboard);
    return {};
  });
}

void AppHandle::restart() const {
  if (!impl_) return;
  // The restart request is stored atomically before the ordinary exit with status 0.
  impl_->restart_requested.store(true);
  exit(0);
}

// ---- the window's side --------------------------------------------------------------------

namespace detail {

// Besides the accelerators, a named windows_submenu must match the label of a top-level submenu,
// which is the same condition build_submenu uses to pick the window list.
Result<void> check_menu(const Menu& menu) {
  if (auto checked = check_items(menu.items); !checked) return checked;
  if (menu.windows_submenu.empty()) return {};
  for (const auto& item : menu.items)
    if (item.kind == MenuItem::Kind::Submenu && item.label == menu.windows_submenu) return {};
  return fail("the menu has no submenu \"" + menu.windows_submenu + "\"");
}

void apply_menu(AppImpl& app, WindowImpl& impl) {
  if (!impl.menu_bar) return;
  // Each call rebuilds the bar from nothing. The old entries are destroyed and the old accel group
  // is detached, which removes its shortcuts from the window, and the window-list state is reset.
  // With no menu, or one with no items, the bar is hidden.
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl.menu_bar));
  for (GList* child = children; child; child = child->next)
    gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  if (impl.accel_group) gtk_window_remove_accel_group(impl.window, impl.accel_group.get());
  impl.accel_group.reset();
  impl.windows_menu = nullptr;
  impl.windows_menu_fixed = 0;
  if (!app.menu || app.menu->items.empty()) {
    gtk_widget_hide(impl.menu_bar);
    return;
  }
  // Every build gets a fresh accel group, so shortcuts from an earlier menu cannot linger.
  impl.accel_group.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(impl.window, impl.accel_group.get());
  for (const auto& item : app.menu->items)
    gtk_menu_shell_append(
        GTK_MENU_SHELL(impl.menu_bar),
        build_entry(impl, item, impl.accel_group.get(), app.menu->windows_submenu, true));
  refresh_window_list(impl, windows_of(app));
  // The bar itself is left out of a window's show-all while it is empty.
  gtk_widget_set_no_show_all(impl.menu_bar, FALSE);
  gtk_widget_show_all(impl.menu_bar);
  gtk_widget_set_no_show_all(impl.menu_bar, TRUE);
}

void refresh_window_lists(AppImpl& app) {
  const auto all = windows_of(app);
  // Every live window refreshes its list from the same snapshot, so all lists show the same
  // windows.
  for (const auto& w : all)
    if (w->alive()) refresh_window_list(*w, all);
}

gboolean on_key_press_before_accel(GtkWidget*, GdkEventKey* event, gpointer data) {
  // A release that never came here (the focus moved on meanwhile) must not hold back a later one.
  // A modifier pressed while the shortcut's key is still down is no new key: that key's release
  // is still the menu's.
  if (!event->is_modifier) static_cast<WindowImpl*>(data)->accel_key_down = false;
  // Returning FALSE lets the press go on to the accelerators and the page.
  return FALSE;
}

gboolean on_key_release_after_accel(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& impl = *static_cast<WindowImpl*>(data);
  // Returns TRUE, swallowing the event, only for the release of the very physical key that fired a
  // menu shortcut, and only once. The hardware keycode stays the same even when a modifier changes
  // the key's value. All other releases pass on.
  if (!impl.accel_key_down || event->hardware_keycode != impl.accel_keycode) return FALSE;
  impl.accel_key_down = false;
  return TRUE;
}

Result<void> spawn_again() {
  // /proc/self/cmdline holds the arguments separated by NUL bytes, and /proc/self/exe links to the
  // running file. An empty argument list or an unreadable link is reported as an error.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  GCharPtr program(g_file_read_link("/proc/self/exe", nullptr));
  if (!program || args.empty()) return fail("cannot tell which program this is");
  // The program by its file, with the arguments (and the name) this process was started with.
  std::vector<char*> argv;
  argv.push_back(program.get());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // G_SPAWN_FILE_AND_ARGV_ZERO runs the file named first and passes the rest, starting with this
  // process's own argv[0], as the new argv. The child is started without waiting and without a
  // PATH search.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr,
                     nullptr, &error)) {
    std::string message = error ? error->message : "the program did not start";
    if (error) g_error_free(error);
    return fail(message);
  }
  return {};
}

}  // namespace detail

// ---- web-view operations the menu uses ----------------------------------------------------

using detail::with_window;

void Window::eval_async(std::string expression,
                        std::function<void(Result<nlohmann::json>)> done) const {
  using Done = std::function<void(Result<nlohmann::json>)>;
  // The expression is awaited and JSON-stringified inside an async function body. The newline
  // before ")" stops a trailing line comment such as "x // note" from hiding the closing
  // parenthesis.
  std::string body = "return JSON.stringify(await (" + expression + "\n));";
  auto started = with_window<void>(impl_, [body, done](WindowImpl& w) -> Result<void> {
    webkit_web_view_call_async_javascript_function(
        w.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          // The callback was moved to the heap when the call started. It is taken back here so it
          // is freed right after its single call.
          std::unique_ptr<Done> finish(static_cast<Done*>(user));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*finish)(fail(message));
            return;
          }
          // The JSON text returned by the script is decoded by script_answer, and the JS value is
          // released after that.
          Result<nlohmann::json> out = detail::script_answer(value);
          g_object_unref(value);
          (*finish)(std::move(out));
        },
        std::make_unique<Done>(done).release());
    return {};
  });
  // When the window is gone, with_window fails and done gets that error at once instead of from
  // the async callback.
  if (!started && done) done(std::unexpected(started.error()));
}

Result<void> Window::run_editing_command(EditingCommand command) const {
  return with_window<void>(impl_, [command](WindowImpl& w) -> Result<void> {
    webkit_web_view_execute_editing_command(w.view, editing_command_name(command));
    return {};
  });
}

Result<bool> Window::is_always_on_top() const {
  // Returns the flag last set through set_always_on_top; the window manager is not asked.
  return with_window<bool>(impl_, [](WindowImpl& w) -> Result<bool> { return w.above; });
}

Result<void> Window::set_always_on_top(bool on) const {
  return with_window<void>(impl_, [on](WindowImpl& w) -> Result<void> {
    w.above = on;
    gtk_window_set_keep_above(w.window, on);
    return {};
  });
}

void Window::clear_browsing_data(std::function<void(Result<void>)> done) const {
  using Done = std::function<void(Result<void>)>;
  auto started = with_window<void>(impl_, [done](WindowImpl& w) -> Result<void> {
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(w.view);
    if (!data) return fail("the web view has no website data");
    // Every website-data type is cleared, and a timespan of 0 covers all data regardless of age.
    // done receives the outcome on completion.
    webkit_website_data_manager_clear(
        data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          std::unique_ptr<Done> finish(static_cast<Done*>(user));
          GError* error = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                       &error)) {
            (*finish)({});
            return;
          }
          std::string message = error ? error->message : "the website data was not cleared";
          if (error) g_error_free(error);
          (*finish)(fail(message));
        },
        std::make_unique<Done>(done).release());
    return {};
  });
  if (!started && done) done(std::unexpected(started.error()));
}

}  // namespace shell
