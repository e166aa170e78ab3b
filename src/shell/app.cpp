// The app: builder, handle, event loop, main-thread dispatch and run events.
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "shell/core/fatal.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/internal.hpp"

namespace shell {
namespace {

// The thread that built the app, which runs the GTK loop. Unset until a build: until then the
// process's first thread counts as the main one.
std::atomic<std::thread::id> main_thread_id{};
// Set during static initialisation, which runs on the process's first thread.
const std::thread::id first_thread_id = std::this_thread::get_id();

}  // namespace

// ---- Responder ----------------------------------------------------------------------------

struct Responder::State {
  std::function<void(bool, std::string)> send;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string payload) {
    // exchange lets the first resolve or reject win, even across threads; later answers are
    // dropped.
    if (answered.exchange(true)) return;
    send(ok, std::move(payload));
  }
  // A call nobody answered must not leave the page waiting forever.
  ~State() {
    // Runs when the last Responder sharing this state is destroyed; an unanswered call then
    // receives this rejection.
    if (!answered.exchange(true)) send(false, "the command ended without an answer");
  }
};

Responder::Responder(std::function<void(bool ok, std::string payload)> send)
    : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::resolve(const nlohmann::json& value) const {
  // Compact JSON with no indentation; invalid UTF-8 is replaced instead of throwing.
  state_->answer(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(std::string_view error) const { state_->answer(false, std::string(error)); }

std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// For example, ("open", "url", "missing") gives "invalid args `url` for command `open`: missing".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Window InvokeRequest::window() const { return Window(window_impl); }

AppHandle InvokeRequest::app() const {
  // Locks the weak back-reference; the handle is empty when there is no window or its app is
  // already destroyed.
  return window_impl ? AppHandle(window_impl->app.lock()) : AppHandle();
}

// ---- AppImpl ------------------------------------------------------------------------------

std::shared_ptr<WindowImpl> AppImpl::window_for_view(WebKitWebView* view) const {
  // A linear scan under windows_mutex. The returned shared_ptr keeps the window alive through a
  // concurrent remove_window.
  std::lock_guard lock(windows_mutex);
  for (const auto& w : windows)
    if (w->view == view) return w;
  return nullptr;
}

std::shared_ptr<WindowImpl> AppImpl::window_by_label(std::string_view label) const {
  std::lock_guard lock(windows_mutex);
  for (const auto& w : windows)
    if (w->label == label) return w;
  return nullptr;
}

void AppImpl::remove_window(const WindowImpl* impl) {
  std::lock_guard lock(windows_mutex);
  // Removes by identity, so another window with the same label is left alone.
  std::erase_if(windows, [impl](const auto& w) { return w.get() == impl; });
}

void AppImpl::deliver_run_event(const RunEvent& event) {
  AppHandle handle(shared_from_this());
  // Plugins hear each run event first, in registration order, and the app's own hook hears it
  // last.
  for (const auto& plugin : plugins)
    if (plugin.on_run_event) plugin.on_run_event(handle, event);
  if (on_run_event) on_run_event(handle, event);
}

namespace detail {

Result<void> queue_on_main(AppImpl* app, std::function<void()> work) {
  // Once the loop has ended, no more work is accepted; a null app skips this check and always
  // queues.
  if (app && app->loop_ended.load()) return fail("the event loop has ended");
  using Work = std::function<void()>;
  // The idle source owns the work and frees it when it is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Work>(std::move(work)).release(),
      [](gpointer data) { std::unique_ptr<Work>(static_cast<Work*>(data)); });
  return {};
}

}  // namespace detail

// ---- AppHandle ----------------------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!impl_) return std::nullopt;
  if (auto w = impl_->window_by_label(label)) return Window(w);
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  // No app gives an empty list; otherwise it is a snapshot taken under the lock.
  if (!impl_) return out;
  std::lock_guard lock(impl_->windows_mutex);
  for (const auto& w : impl_->windows) out.emplace_back(w);
  return out;
}

Result<Window> AppHandle::build_window(WindowOptions options) const {
  if (!impl_) return fail("the app is gone");
  AppImpl* app = impl_.get();
  // The window is built by the main thread through call_on_main, whose result is returned.
  return detail::call_on_main<Window>(app, [app, options = std::move(options)]() mutable {
    return detail::build_window(app, std::move(options));
  });
}

void AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  if (!impl_) return;
  std::lock_guard lock(impl_->state_mutex);
  // There is one value per type, so managing a type again replaces the earlier value.
  impl_->state[type] = std::move(value);
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  if (!impl_) return nullptr;
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->state.find(type);
  // A type that was never managed yields null.
  return it == impl_->state.end() ? nullptr : it->second;
}

Result<void> AppHandle::run_on_main_thread(std::function<void()> work) const {
  if (!impl_) return fail("the app is gone");
  return detail::queue_on_main(impl_.get(), std::move(work));
}

bool AppHandle::is_main_thread() {
  std::thread::id main = main_thread_id.load();
  // Until build stores the loop's thread, the first thread counts as the main one.
  if (main == std::thread::id()) main = first_thread_id;
  return std::this_thread::get_id() == main;
}

const Paths& AppHandle::paths() const { return impl_->paths; }

const Context& AppHandle::context() const { return impl_->context; }

Result<void> AppHandle::add_capability(const acl::Capability& capability) const {
  // Fails when there is no app or its context has no permission authority.
  if (!impl_ || !impl_->context.authority) return fail("the app has no permission authority");
  return impl_->context.authority->add_capability(capability);
}

Result<void> AppHandle::set_menu(Menu menu) const {
  if (!impl_) return fail("no app");
  // The menu is checked on the calling thread, so a malformed menu fails before anything is
  // queued.
  if (auto checked = detail::check_menu(menu); !checked) return checked;
  auto app = impl_;
  return detail::call_on_main<void>(app.get(), [app, menu]() -> Result<void> {
    app->menu = menu;
    std::vector<std::shared_ptr<WindowImpl>> windows;
    {
      std::lock_guard lock(app->windows_mutex);
      // Windows are copied under the lock, and apply_menu runs after the lock is released; only
      // windows still alive get the menu.
      windows = app->windows;
    }
    for (auto& window : windows)
      if (window->alive()) detail::apply_menu(*app, *window);
    return {};
  });
}

void AppHandle::exit(int code) const {
  if (!impl_) return;
  // The code is stored before quitting, so the std::exit at the end of App::run uses it.
  impl_->exit_code.store(code);
  (void)detail::queue_on_main(impl_.get(), [] {
    // gtk_main_quit is called only while a loop is running; once the loop has ended, queueing
    // fails and the result is ignored.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// ---- App ----------------------------------------------------------------------------------

bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Only the main thread may iterate the loop; any other thread gets false at once, without done
  // being tested.
  if (!AppHandle::is_main_thread()) return false;
  bool timed_out = false;
  // A zero or negative timeout becomes 1 ms, so the timer still fires: a 0 ms timeout waits at
  // most 1 ms.
  guint timer = g_timeout_add(
      static_cast<guint>(std::max<std::int64_t>(timeout.count(), 1)),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  // A short tick as well, so conditions that change without a main-loop event are seen.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // done is tested before the first iteration, so a condition already met returns true without
  // running the loop.
  bool met = done();
  while (!met && !timed_out) {
    // Blocks until some source fires; the 20 ms tick bounds each wait.
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  // A timer that fired has already removed itself, so only a pending one is removed.
  if (!timed_out) g_source_remove(timer);
  return met;
}

void App::run(std::function<void(AppHandle, const RunEvent&)> on_run_event) {
  AppImpl* app = impl_.get();
  app->on_run_event = std::move(on_run_event);

  // SIGTERM and SIGINT end the app the orderly way, through the exit run events, with the
  // status a shell reports for the signal.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        // SIGTERM (15) gives status 143 and SIGINT (2) gives 130; G_SOURCE_CONTINUE keeps the
        // handler for a repeated signal.
        AppHandle(static_cast<AppImpl*>(data)->shared_from_this()).exit(128 + SIGTERM);
        return G_SOURCE_CONTINUE;
      },
      app);
  g_unix_signal_add(
      SIGINT,
      [](gpointer data) -> gboolean {
        AppHandle(static_cast<AppImpl*>(data)->shared_from_this()).exit(128 + SIGINT);
        return G_SOURCE_CONTINUE;
      },
      app);

  // Setup runs from the first idle callback, inside the started loop. A failed setup stops fatally
  // before Ready is delivered.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<AppImpl*>(data);
        if (impl->setup) {
          auto result = impl->setup(AppHandle(impl->shared_from_this()));
          if (!result) fatal_stop(result.error().message);
        }
        impl->deliver_run_event(RunEvent{RunEvent::Kind::Ready});
        return G_SOURCE_REMOVE;
      },
      app, nullptr);

  app->loop_running.store(true);
  gtk_main();
  app->loop_running.store(false);
  // From here on, loop_ended makes queue_on_main refuse further work.
  app->loop_ended.store(true);

  // After the loop stops, ExitRequested and then Exit are delivered, in that order.
  app->deliver_run_event(RunEvent{RunEvent::Kind::ExitRequested});
  app->deliver_run_event(RunEvent{RunEvent::Kind::Exit});
  // Only now: the new process must find the single-instance socket free, not hand over to us.
  if (app->restart_requested.load())
    if (auto spawned = detail::spawn_again(); !spawned)
      std::fprintf(stderr, "[Yarl] Failed to restart: %s\n", spawned.error().message.c_str());
  std::fflush(nullptr);
  // Never returns: the process ends with whatever code exit stored.
  std::exit(app->exit_code.load());
}

// ---- AppBuilder ---------------------------------------------------------------------------

AppBuilder::AppBuilder() : impl_(std::make_shared<AppImpl>()) {}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  // Names are kept next to the plugins, in registration order.
  impl_->plugin_names.push_back(plugin.name);
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::on_page_load(std::function<void(Window, const PageLoadEvent&)> hook) {
  // Each hook setter replaces any earlier hook of its kind.
  impl_->on_page_load = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  impl_->invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(std::function<Result<void>(AppHandle)> hook) {
  impl_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(std::function<void(Window, WindowEvent&)> hook) {
  impl_->on_window_event = std::move(hook);
  return *this;
}

const std::vector<std::string>& AppBuilder::plugin_names() const { return impl_->plugin_names; }

Result<App> AppBuilder::build(Context context) {
  // The flag is set even when the build later fails, so a builder builds at most once and a retry
  // also fails.
  if (impl_->built.exchange(true)) return fail("this app builder has already built its app");
  // The windows' WM class names the app's desktop entry, so a panel shows the entry's name and
  // icon for them: the instance is the entry's id, the class its StartupWMClass. The toolkit
  // derives a class from the program name when it starts, so the class is set after that.
  g_set_prgname(desktop_entry_id(context.config).c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return fail("failed to initialise GTK: cannot open display");
  gdk_set_program_class(display_name(context.config).c_str());
  // From here on, the building thread counts as main for is_main_thread.
  main_thread_id.store(std::this_thread::get_id());

  AppImpl* app = impl_.get();
  app->context = std::move(context);
  app->paths = detail::resolve_paths(app->context.config);

  // The default engine session, so a failure to set it up fails the build rather than the first
  // window.
  WindowOptions defaults;
  if (auto ctx = app->web_context_for(defaults); !ctx) return std::unexpected(ctx.error());

  if (app->context.config.tray) {
    std::lock_guard lock(app->tray_mutex);
    // The configured tray's id is recorded in trays before any plugin runs.
    app->trays.insert(app->context.config.tray->id);
  }

  AppHandle handle(impl_);
  for (const auto& plugin : app->plugins) {
    if (!plugin.setup) continue;
    // Plugin setups run in registration order, and the first failure ends the build with the
    // plugin's name in its message.
    if (auto result = plugin.setup(handle); !result)
      return fail("plugin " + plugin.name + " failed to set up: " + result.error().message);
  }

  App built;
  // The App shares the builder's AppImpl, so handles given to plugins and setup point at the same
  // app.
  built.impl_ = impl_;
  return built;
}

}  // namespace shell
