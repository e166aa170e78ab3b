// Global shortcuts on X11 through keybinder, which grabs the key on the root window (for every
// combination of the lock modifiers) and reports presses on the main loop.
#include <keybinder.h>

#include "shell/internal.hpp"

namespace shell {

// keybinder holds only a raw pointer to this binding and passes it back on each press, so the
// app's shortcuts list keeps the binding alive. The accelerator text is made once, from the
// hotkey.
struct ShortcutBinding {
  Hotkey hotkey;
  std::string accelerator;
  std::function<void(const Hotkey&)> handler;
};

namespace {

// keybinder calls this on the main loop with the pointer given at binding time. An empty handler
// makes a press do nothing.
void on_shortcut(const char*, void* data) {
  auto* binding = static_cast<ShortcutBinding*>(data);
  if (binding->handler) binding->handler(binding->hotkey);
}

}  // namespace

Result<void> AppHandle::init_global_shortcuts() const {
  if (!impl_) return fail("the app is gone");
  auto app = impl_;
  // keybinder is set up at most once: later calls succeed at once. Without X11 this fails and the
  // flag stays unset, so every binding fails too.
  return detail::call_on_main<void>(app.get(), [app]() -> Result<void> {
    if (app->shortcuts_ready) return {};
    if (!keybinder_supported()) return fail("global shortcuts need an X11 display");
    keybinder_init();
    app->shortcuts_ready = true;
    return {};
  });
}

Result<void> AppHandle::bind_global_shortcut(const Hotkey& hotkey,
                                             std::function<void(const Hotkey&)> handler) const {
  if (!impl_) return fail("the app is gone");
  auto app = impl_;
  return detail::call_on_main<void>(
      app.get(), [app, hotkey, handler = std::move(handler)]() -> Result<void> {
        // init_global_shortcuts must have succeeded before any key can be bound.
        if (!app->shortcuts_ready) return fail("global shortcuts are not set up");
        auto binding = std::make_shared<ShortcutBinding>(
            ShortcutBinding{hotkey, hotkey.accelerator(), handler});
        if (!keybinder_bind(binding->accelerator.c_str(), on_shortcut, binding.get()))
          return fail("the key " + binding->accelerator +
                      " cannot be grabbed (unknown to the keyboard or taken by another program)");
        // A binding is kept only after its grab succeeds. A failed one is freed when this work
        // returns.
        app->shortcuts.push_back(std::move(binding));
        return {};
      });
}

}  // namespace shell
