// The app's life as a process: building (refused without a display, failed by a plugin), the
// run loop with its setup hook and run events, exit paths and the single-instance guard. Each
// case runs in a child process of its own, since App::run ends the process.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "support/shell_harness.hpp"

namespace {

using namespace std::chrono_literals;

shell::Context context() { return yarl_test::test_context({{"/index.html", "<p>x</p>"}}, {}, {}); }

// Writes one line to standard error at once (the process may end right after).
void report(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// Runs in a child process.
[[noreturn]] void build_without_display() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto app = shell::AppBuilder().build(context());
  report(app ? "built" : app.error().message);
  std::_Exit(app ? 1 : 0);
}

// Runs in a child process.
[[noreturn]] void build_with_plugins() {
  std::string trail;
  auto plugin = [&trail](std::string name, bool ok) {
    shell::Plugin p;
    p.name = name;
    p.setup = [&trail, name, ok](shell::AppHandle) -> shell::Result<void> {
      trail += name + ";";
      if (!ok) return shell::fail("no " + name + " today");
      return {};
    };
    return p;
  };
  shell::AppBuilder builder;
  builder.plugin(plugin("first", true))
      .plugin(plugin("second", false))
      .plugin(plugin("third", true));
  std::string names;
  for (const auto& n : builder.plugin_names()) names += n + ",";
  auto app = builder.build(context());
  report("names=" + names + " trail=" + trail +
         " error=" + (app ? std::string("none") : app.error().message));
  std::_Exit(0);
}

// Runs in a child process.
[[noreturn]] void run_and_exit() {
  auto trail = std::make_shared<std::string>();
  shell::AppBuilder builder;
  builder.setup([trail](shell::AppHandle app) -> shell::Result<void> {
    *trail += shell::AppHandle::is_main_thread() ? "setup(main) " : "setup(other) ";
    // A hidden window does not keep the process from ending, nor does its destruction
    // end it: only exit() does.
    shell::WindowOptions options;
    options.label = "hidden";
    options.visible = false;
    auto window = app.build_window(options);
    if (!window) return shell::fail(window.error().message);
    (void)window->destroy();
    shell::async::spawn([app] {
      shell::async::sleep(300ms);
      app.exit(3);
    });
    return {};
  });
  auto app = builder.build(context());
  if (!app) std::_Exit(100);
  app->run([trail](shell::AppHandle, const shell::RunEvent& event) {
    switch (event.kind) {
      case shell::RunEvent::Kind::Ready:
        *trail += "ready ";
        break;
      case shell::RunEvent::Kind::ExitRequested:
        *trail += "exit-requested ";
        break;
      case shell::RunEvent::Kind::Exit:
        *trail += "exit";
        report("trail: " + *trail);
        break;
      default:
        break;
    }
  });
}

// Runs in a child process.
[[noreturn]] void run_with_failing_setup() {
  shell::AppBuilder builder;
  builder.setup([](shell::AppHandle) -> shell::Result<void> {
    return shell::fail("the main window could not be built");
  });
  auto app = builder.build(context());
  if (!app) std::_Exit(100);
  app->run([](shell::AppHandle, const shell::RunEvent&) {});
}

// Runs in a child process.
[[noreturn]] void run_until_terminated() {
  shell::AppBuilder builder;
  builder.setup([](shell::AppHandle) -> shell::Result<void> {
    ::kill(::getpid(), SIGTERM);
    return {};
  });
  auto app = builder.build(context());
  if (!app) std::_Exit(100);
  app->run([](shell::AppHandle, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Exit) report("orderly exit");
  });
}

// Runs in a child process.
[[noreturn]] void run_first_instance() {
  auto seen = std::make_shared<std::string>();
  shell::AppBuilder builder;
  builder.plugin(
      shell::plugins::single_instance([seen](shell::AppHandle app, std::vector<std::string> args,
                                             std::string cwd, std::string startup_id) {
        bool filter = false;
        for (const auto& a : args)
          if (a.find("SingleInstance.SecondLaunch") != std::string::npos) filter = true;
        report(std::string("callback main=") + (shell::AppHandle::is_main_thread() ? "yes" : "no") +
               " filter=" + (filter ? "yes" : "no") + " cwd=" + (cwd.empty() ? "no" : "yes") +
               " startup=[" + startup_id + "]");
        (void)app;
      }));
  builder.setup([](shell::AppHandle app) -> shell::Result<void> {
    shell::async::spawn([app] {
      std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      std::string filter = "--gtest_filter=SingleInstance.SecondLaunch";
      gchar* argv[] = {self.data(), filter.data(), nullptr};
      gchar** env = g_environ_setenv(g_get_environ(), "YARL_SECOND_LAUNCH", "1", TRUE);
      // What a launcher gives the launch it starts, for the window that the launch brings up.
      env = g_environ_setenv(env, "DESKTOP_STARTUP_ID", "launcher-7 \"second\"_TIME0", TRUE);
      gint status = -1;
      gboolean ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                                  nullptr, &status, nullptr);
      g_strfreev(env);
      report(std::string("second launch ended ") +
             (ran && g_spawn_check_wait_status(status, nullptr) ? "with 0" : "badly"));
      shell::async::sleep(200ms);
      app.exit(7);
    });
    return {};
  });
  auto app = builder.build(context());
  if (!app) {
    report(app.error().message);
    std::_Exit(100);
  }
  app->run([](shell::AppHandle, const shell::RunEvent&) {});
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppTest, BuildIsRefusedWithoutADisplay) {
  EXPECT_EXIT(build_without_display(), ::testing::ExitedWithCode(0),
              "failed to initialise GTK: cannot open display");
}

TEST_F(AppTest, PluginsSetUpInOrderAndAFailureFailsTheBuild) {
  EXPECT_EXIT(build_with_plugins(), ::testing::ExitedWithCode(0),
              "names=first,second,third, trail=first;second; error=.*no second today");
}

TEST_F(AppTest, RunCallsSetupOnceThenReadyAndEndsThroughTheExitEvents) {
  EXPECT_EXIT(run_and_exit(), ::testing::ExitedWithCode(3),
              "trail: setup\\(main\\) ready exit-requested exit");
}

TEST_F(AppTest, SetupErrorIsAFatalStop) {
  EXPECT_DEATH(run_with_failing_setup(), "the main window could not be built");
}

TEST_F(AppTest, TerminationSignalExitsThroughTheRunEvents) {
  EXPECT_EXIT(run_until_terminated(), ::testing::ExitedWithCode(128 + SIGTERM), "orderly exit");
}

// The second launch of SingleInstance below: with YARL_SECOND_LAUNCH set it hands over to the
// first instance and must end inside build().
TEST(SingleInstance, SecondLaunch) {
  if (!std::getenv("YARL_SECOND_LAUNCH")) GTEST_SKIP() << "run by the single-instance test";
  shell::AppBuilder builder;
  builder.plugin(shell::plugins::single_instance({}));
  auto app = builder.build(context());
  ADD_FAILURE() << "the second launch went on: " << (app ? "built" : app.error().message);
}

TEST_F(AppTest, SecondLaunchIsHandedToTheFirstInstance) {
  auto runtime =
      std::filesystem::temp_directory_path() / ("yarl-si-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // A stale socket file from a crashed instance must not stop the first one.
  std::string identifier = context().config.identifier;
  auto socket = shell::plugins::single_instance_socket(identifier);
  {
    std::FILE* f = std::fopen(socket.c_str(), "w");
    if (f) std::fclose(f);
  }

  EXPECT_EXIT(run_first_instance(), ::testing::ExitedWithCode(7),
              "callback main=no filter=yes cwd=yes startup=\\[launcher-7 \"second\"_TIME0\\]\n"
              "(.|\n)*second launch ended with 0");
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
}

}  // namespace
