#pragma once
// The tray and the activation shortcut.
#include <string>

#include "lib.hpp"
#include "shell/app.hpp"

namespace app::setup {

shell::Result<void> set_system_tray(const shell::AppHandle& app, bool multi_window,
                                    const std::string& icon_path,
                                    const app_lib::RevealFlag& window_revealed, bool fullscreen);
void set_global_shortcut(const shell::AppHandle& app, const std::string& shortcut,
                         const app_lib::RevealFlag& window_revealed);

}  // namespace app::setup
