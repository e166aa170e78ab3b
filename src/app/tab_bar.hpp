#pragma once
// The tab bar's "+" action of multi-window apps. Linux window managers have no native window
// tabs, so installing the action and the tabbing mode do nothing here; the handle and the action
// itself are kept so that a platform with tabs can call them.
#include <optional>

#include "shell/app.hpp"

namespace app::tab_bar {

// The process-wide handle the "+" action opens windows with; the first set wins.
void set_app_handle(const shell::AppHandle& app);
std::optional<shell::AppHandle> app_handle();

void install_new_tab_action(const shell::Window& window);
void enable_window_tabbing(const shell::Window& window);
// What the "+" button does.
void new_window_for_tab();

}  // namespace app::tab_bar
