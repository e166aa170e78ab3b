#include "app/navigation.hpp"

#include <cstdio>

namespace app::navigation {

void history_step(const shell::Window& window, bool back) {
  if (window.go_history(back)) return;
  // The native step could not run: let the page step itself.
  auto evaluated = window.eval(back ? "window.history.back()" : "window.history.forward()");
  if (!evaluated)
    std::fprintf(stderr, "[Yarl] Failed to step webview history: %s\n",
                 evaluated.error().message.c_str());
}

void reload_webview(const shell::Window& window) {
  if (auto reloaded = window.reload(); !reloaded)
    std::fprintf(stderr, "[Yarl] Failed to reload webview: %s\n", reloaded.error().message.c_str());
}

}  // namespace app::navigation
