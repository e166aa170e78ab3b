/*
 * Brings the application up in one pass. run_app loads the embedded configurations, prepares the
 * engine environment and builds the shell context on a thread with a large stack. It then derives
 * StartupFlags from the configuration and registers plugins and handlers on an AppBuilder. The
 * setup step and every handler share one RevealFlag, so they all see the same atomic. The flags
 * are derived before the configurations are moved into the setup hook, and App::run ends the
 * process itself, so run_app never returns.
 */
#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "context.hpp"
#include "shell/core/fatal.hpp"
#include "shell/engine_env.hpp"
#include "shell/plugins.hpp"
#include "util.hpp"

namespace app_lib {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The context is several kilobytes assembled in one frame: it gets a thread with a large stack.
shell::Context build_context_on_own_thread(shell::AssetTable assets) {
  // Carries the assets into the thread and the built context back out. The caller blocks in
  // pthread_join in the meantime, so the two threads never touch it at once.
  struct Job {
    shell::AssetTable assets;
    std::optional<shell::Context> context;
  } job{std::move(assets), std::nullopt};

  struct Attr {
    pthread_attr_t value;
    Attr() { pthread_attr_init(&value); }
    ~Attr() { pthread_attr_destroy(&value); }
  } attr;
  pthread_t thread;
  // The && short-circuits: no thread is tried unless the 8 MiB stack size was accepted, and either
  // failure ends in fatal_stop.
  const bool started =
      pthread_attr_setstacksize(&attr.value, CONTEXT_THREAD_STACK) == 0 &&
      pthread_create(
          &thread, &attr.value,
          [](void* arg) -> void* {
            pthread_setname_np(pthread_self(), "gen-shell-ctx");
            auto* job = static_cast<Job*>(arg);
            job->context.emplace(inner(std::move(job->assets), shell::page_api_scripts()));
            return nullptr;
          },
          &job) == 0;
  if (!started) shell::fatal_stop("unable to create thread with 8MiB stack");
  // The join comes before reading job.context, because the emplaced context is complete and
  // visible here only after the thread has finished.
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

StartupFlags StartupFlags::derive(const app::config::YarlConfig& config) {
  // Start-up needs at least one window; with none it stops fatally, which keeps the windows[0]
  // reference below valid.
  if (config.windows.empty())
    shell::fatal_stop("index out of range: the len is 0 but the index is 0");
  const auto& w0 = config.windows[0];
  StartupFlags flags;
  flags.hide_on_close = w0.hide_on_close;
  flags.restore_last_url = app::window::should_restore_last_url(w0);
  flags.activation_shortcut = w0.activation_shortcut;
  flags.fullscreen = w0.fullscreen;
  flags.macos_tray = config.system_tray.current();
  flags.multi_instance = config.multi_instance;
  flags.multi_window = config.multi_window;
  flags.enable_find = w0.enable_find;
  // Starting in the tray needs a tray: start_to_tray true with this platform's tray off gives
  // false, so the window is revealed as usual.
  flags.starts_in_tray = w0.start_to_tray && flags.macos_tray;
  return flags;
}

void run() { run_app(); }

void run_app() {
  auto [config, shell_config] = util::load_embedded_configs();

  // Before the toolkit and the engine start, and before the context thread, the app's first.
  shell::prepare_engine_environment(
      {.shared_array_buffer = !config.windows.empty() && config.windows[0].enable_wasm});

  shell::Context context = build_context_on_own_thread(shell::AssetTable{});

  // Here the identifier is always taken from the shell configuration; a product name, when
  // present, replaces both the configured name and the package name.
  if (config.identity_from_shell_config) {
    context.config.identifier = shell_config.identifier;
    if (shell_config.product_name) {
      context.config.product_name = shell_config.product_name;
      context.package_info.name = *shell_config.product_name;
    }
  }

  shell::AppBuilder builder;

  const StartupFlags flags = StartupFlags::derive(config);

  // Starts false and is captured as a shared_ptr by every handler and by setup, so a store made in
  // one is seen by all.
  const RevealFlag window_revealed = std::make_shared<std::atomic<bool>>(false);

  // Fullscreen passes only STATE_FULLSCREEN (32); otherwise the plugin gets 1|2|4|16 = 23, which
  // covers size, position, maximized and decorations.
  builder.plugin(shell::plugins::window_state(flags.window_state_flags()))
      .plugin(shell::plugins::oauth())
      .plugin(shell::plugins::http())
      .plugin(shell::plugins::shell())
      .plugin(shell::plugins::notification())
      .plugin(shell::plugins::opener());
  // Registered only when multiple instances are not allowed; a later launch is then handed to
  // handle_second_instance.
  if (!flags.multi_instance) {
    builder.plugin(shell::plugins::single_instance(
        [revealed = window_revealed, multi_window = flags.multi_window](
            shell::AppHandle app, std::vector<std::string> args, std::string cwd,
            std::string startup_id) {
          handle_second_instance(app, args, cwd, startup_id, revealed, multi_window);
        }));
  }

  builder
      .on_page_load([revealed = window_revealed, starts_in_tray = flags.starts_in_tray](
                        shell::Window window, const shell::PageLoadEvent& event) {
        handle_page_load(window, event, revealed, starts_in_tray);
      })
      .invoke_handler(handle_invoke)
      .setup([inputs = SetupInputs{std::move(shell_config), std::move(config),
                                   flags.activation_shortcut, window_revealed, flags.multi_window,
                                   flags.enable_find, flags.macos_tray, flags.fullscreen,
                                   flags.starts_in_tray}](shell::AppHandle app) mutable {
        return setup_app(app, std::move(inputs));
      })
      .on_window_event(
          [revealed = window_revealed, restore = flags.restore_last_url,
           hide = flags.hide_on_close](shell::Window window, shell::WindowEvent& event) {
            handle_window_event(window, event, revealed, restore, hide);
          });

  auto app = builder.build(std::move(context));
  // A failed build prints its error to stderr and exits with status 1.
  if (!app) {
    std::fprintf(stderr, "[Yarl] Fatal error: failed to build the application: %s\n",
                 app.error().message.c_str());
    std::exit(1);
  }

  app->run([revealed = window_revealed, restore = flags.restore_last_url](
               shell::AppHandle handle, const shell::RunEvent& event) {
    handle_run_event(handle, event, revealed, restore);
  });
}

}  // namespace app_lib
