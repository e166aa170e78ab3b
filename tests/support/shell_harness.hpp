#pragma once
// Test support for programs that run the shell in the real engine: one app per test program,
// driven by running its main loop until a condition holds, plus a tiny HTTP server on 127.0.0.1
// for pages of a second origin.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"

namespace yarl_test {

using namespace std::chrono_literals;

// A context for tests: the shell's manifests, an app manifest with an allow and a deny
// permission for each of `app_commands`, and one capability granting `permissions` to local
// content in the web views "yarl" and "yarl-*" (as the app's own capability does).
shell::Context test_context(shell::AssetTable assets, const std::vector<std::string>& app_commands,
                            const std::vector<std::string>& permissions,
                            std::string identifier = "studio.brenwix.yarl.shelltest");

// One app for the whole test program, built on first use on the calling (main) thread.
class ShellHarness {
 public:
  struct Setup {
    shell::Context context;
    std::vector<shell::Plugin> plugins;
    shell::InvokeHandler invoke;
    std::function<void(shell::Window, shell::WindowEvent&)> on_window_event;
    std::function<void(shell::Window, const shell::PageLoadEvent&)> on_page_load;
  };

  // Builds the app; the loop is not running until a helper below iterates it.
  static shell::Result<std::unique_ptr<ShellHarness>> start(Setup setup);

  shell::AppHandle app() const { return app_; }

  // Iterates the main loop until `done` answers true (true) or the time is up (false). The
  // default only stops a test that hangs: on a loaded machine what takes a second here can take
  // many.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s);
  // Iterates the main loop for a while.
  void pump(std::chrono::milliseconds duration);

  // Builds a window and waits for its first finished page load.
  shell::Result<shell::Window> open(shell::WindowOptions options,
                                    std::chrono::milliseconds timeout = 30s);
  // How many loads have finished in the window with this label.
  int finished_loads(const std::string& label) const;
  std::vector<shell::WindowEvent::Kind> window_events(const std::string& label) const;

  // Evaluates in the page and answers the JSON value; promises are awaited.
  shell::Result<nlohmann::json> eval_json(const shell::Window& window,
                                          const std::string& expression,
                                          std::chrono::milliseconds timeout = 30s);

 private:
  shell::AppHandle app_;
  std::shared_ptr<shell::App> keep_;
  struct Record;
  std::shared_ptr<Record> record_;
};

// A minimal HTTP/1.0 server on 127.0.0.1 with fixed pages, on a thread of its own.
class LocalHttpServer {
 public:
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& path, std::string body, std::string content_type = "text/html");

 private:
  void serve();
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::thread thread_;
};

}  // namespace yarl_test
