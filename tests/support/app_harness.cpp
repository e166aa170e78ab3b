/*
 * Reads the app and shell documents from the source tree and starts a shell harness wired the way
 * the app's setup wires it. `start_app` first starts the harness with the app's context and page
 * scripts, its invoke handler and the caller's hooks; only then does it grant the configured
 * origins and register a MultiWindowState built from both documents. A failure in either step is
 * returned as the error instead of a harness.
 */
#include "support/app_harness.hpp"

#include <filesystem>
#include <stdexcept>

#include "app/window.hpp"
#include "context.hpp"
#include "lib.hpp"
#include "support/process.hpp"

namespace yarl_test {

namespace fs = std::filesystem;

app::config::YarlConfig shipped_app_config() {
  auto config = app::config::YarlConfig::deserialize(
      test::read_file(fs::path(YARL_SOURCE_DIR) / "config/yarl.json"));
  // A document that does not parse throws with the parser's message, so the test using it stops
  // before any shell starts.
  if (!config) throw std::runtime_error(config.error().message);
  return *config;
}

shell::ShellConfig shipped_shell_config() {
  auto config =
      shell::ShellConfig::parse(test::read_file(fs::path(YARL_SOURCE_DIR) / "config/shell.json"));
  if (!config) throw std::runtime_error(config.error().message);
  return *config;
}

shell::Result<std::unique_ptr<ShellHarness>> start_app(const app::config::YarlConfig& config,
                                                       const shell::ShellConfig& shell_config,
                                                       AppHooks hooks) {
  ShellHarness::Setup setup{app_lib::inner({}, shell::page_api_scripts()),
                            {},
                            app_lib::handle_invoke,
                            std::move(hooks.on_window_event),
                            std::move(hooks.on_page_load)};
  auto harness = ShellHarness::start(std::move(setup));
  if (!harness) return harness;
  auto app = (*harness)->app();
  // The grant needs the running app, which is why it comes after the harness has started.
  if (auto granted = app_lib::grant_configured_origins(app, config); !granted)
    return std::unexpected(granted.error());
  app.manage(std::make_shared<app::window::MultiWindowState>(shell_config, config));
  return harness;
}

}  // namespace yarl_test
