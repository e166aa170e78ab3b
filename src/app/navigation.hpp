#pragma once
// History steps and reloads of a window's web view.
#include "shell/app.hpp"

namespace app::navigation {

// back: true steps back, false forward.
void history_step(const shell::Window& window, bool back);
void reload_webview(const shell::Window& window);

}  // namespace app::navigation
