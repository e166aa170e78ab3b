#pragma once
// The shell as the app's setup leaves it, for tests of app windows in the real engine: the app's
// own context and page commands, the capability for the configured origins and MultiWindowState.
#include <functional>
#include <memory>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "support/shell_harness.hpp"

namespace yarl_test {

// The documents of the source tree.
app::config::YarlConfig shipped_app_config();
shell::ShellConfig shipped_shell_config();

struct AppHooks {
  std::function<void(shell::Window, shell::WindowEvent&)> on_window_event;
  std::function<void(shell::Window, const shell::PageLoadEvent&)> on_page_load;
};

// No main window is built: tests make the windows they need.
shell::Result<std::unique_ptr<ShellHarness>> start_app(const app::config::YarlConfig& config,
                                                       const shell::ShellConfig& shell_config,
                                                       AppHooks hooks = {});

}  // namespace yarl_test
