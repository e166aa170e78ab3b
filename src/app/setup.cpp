#include "app/setup.hpp"

namespace app::setup {

// The shell builds a tray icon from its compiled context; the app's own tray replaces it.
shell::Result<void> set_system_tray(const shell::AppHandle& app, bool, const std::string&,
                                    const app_lib::RevealFlag&, bool) {
  (void)app.remove_tray_by_id("yarl-tray");
  return {};
}

void set_global_shortcut(const shell::AppHandle&, const std::string&, const app_lib::RevealFlag&) {}

}  // namespace app::setup
