#pragma once
// What the page-script tests share: one app in the real engine whose windows come from the app's
// own window builder (so the page scripts are injected as the app injects them), the fixture
// site on a local HTTP server, a recorder of the page commands that reach native code, private
// XDG directories whose default handler for web, mail and phone addresses is a recorder, and
// real input through the X server (xdotool), so that clicks and keys are trusted events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/download.hpp"
#include "app/window.hpp"
#include "context.hpp"
#include "lib.hpp"
#include "shell/app.hpp"
#include "shell/core/acl.hpp"
#include "shell/plugins.hpp"
#include "support/http_server.hpp"
#include "support/shell_harness.hpp"

namespace inject_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One page command as native code received it.
struct Call {
  std::string command;
  std::string label;
  json args;
};

// Private XDG directories under one temporary folder, set in this process's environment before
// GLib reads them. The default handler of http, https, mailto and tel addresses is a small
// script that appends each address it is given to a file.
class DesktopSandbox {
 public:
  DesktopSandbox() {
    char pattern[] = "/tmp/yarl-inject-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* dir : {"data/applications", "config", "cache", "runtime", "Downloads"})
      fs::create_directories(root_ / dir);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    opened_file_ = root_ / "opened.txt";

    const fs::path recorder = root_ / "record-open.sh";
    write(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file_.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    write(root_ / "data/applications/yarl-test-recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Address recorder\nExec=" + recorder.string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
              "x-scheme-handler/mailto;x-scheme-handler/tel;\nNoDisplay=true\n");
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : {"http", "https", "mailto", "tel"})
      defaults += std::string("x-scheme-handler/") + scheme + "=yarl-test-recorder.desktop\n";
    write(root_ / "config/mimeapps.list", defaults);
    write(root_ / "config/user-dirs.dirs",
          "XDG_DOWNLOAD_DIR=\"" + (root_ / "Downloads").string() + "\"\n");

    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  }
  ~DesktopSandbox() {
    std::error_code ignored;
    if (!std::getenv("YARL_KEEP_TEST_FILES")) fs::remove_all(root_, ignored);
  }
  DesktopSandbox(const DesktopSandbox&) = delete;
  DesktopSandbox& operator=(const DesktopSandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path downloads() const { return root_ / "Downloads"; }

  // The addresses the default handler was given so far, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_opened() const {
    std::error_code ignored;
    fs::remove(opened_file_, ignored);
  }

 private:
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
  fs::path opened_file_;
};

// The app, the fixture server and the recorders, shared by all tests of one program.
class PageEnvironment {
 public:
  struct Options {
    // Opens addresses with the system's default handler (the sandbox's recorder) instead of
    // recording them in-process.
    bool system_launcher = false;
    // Answers `download_file` with the app's own command instead of recording only.
    bool real_downloads = false;
    // The app's own product name, version and window icon, from its compiled context, in place of
    // the tests' ones.
    bool app_identity = false;
  };

  explicit PageEnvironment(Options options) : options_(options) {
    server_.serve_directory("/inject/", fs::path(YARL_TEST_FIXTURES) / "inject");
    server_.route("/oauth/authorize",
                  test::HttpResponse::text(200, "<!doctype html><title>sign-in</title><p>sign in",
                                           "text/html; charset=utf-8"));

    std::vector<std::string> commands(app_lib::APP_COMMANDS.begin(), app_lib::APP_COMMANDS.end());
    auto capability = shell::acl::Capability::parse(app_lib::capability_document());
    if (!capability) throw std::runtime_error(capability.error().message);
    permissions_ = capability->permissions;

    yarl_test::ShellHarness::Setup setup;
    setup.context =
        yarl_test::test_context({}, commands, permissions_, "studio.brenwix.yarl.injecttest");
    if (options.app_identity) {
      const shell::Context app_context = app_lib::inner({}, {});
      setup.context.config.product_name = app_context.config.product_name;
      setup.context.config.version = app_context.config.version;
      setup.context.default_window_icon = app_context.default_window_icon;
      setup.context.package_info = app_context.package_info;
    }
    if (options.system_launcher) {
      setup.plugins.push_back(shell::plugins::shell());
    } else {
      setup.plugins.push_back(shell::plugins::shell([this](const std::string& uri) {
        std::lock_guard lock(mutex_);
        launched_.push_back(uri);
        return shell::Result<void>{};
      }));
    }
    setup.plugins.push_back(shell::plugins::notification());
    setup.invoke = [this](const shell::InvokeRequest& request, const shell::Responder& responder) {
      return handle(request, responder);
    };
    auto harness = yarl_test::ShellHarness::start(std::move(setup));
    if (!harness) throw std::runtime_error(harness.error().message);
    harness_ = std::move(*harness);
    grant_origin(server_.origin());
    grant_origin(other_origin());
  }

  ~PageEnvironment() {
    for (auto& window : harness_->app().windows()) (void)window.destroy();
    harness_->pump(100ms);
  }

  yarl_test::ShellHarness& harness() { return *harness_; }
  shell::AppHandle app() { return harness_->app(); }
  test::HttpServer& server() { return server_; }
  const DesktopSandbox& sandbox() const { return sandbox_; }

  // The fixture site as seen from the second host name of this machine: another site.
  std::string other_origin() const { return "http://localhost:" + std::to_string(server_.port()); }
  std::string page(std::string_view path) const {
    return server_.url("/inject/" + std::string(path));
  }

  // The first window configuration of the tests: a web window on the fixture site.
  app::config::WindowConfig window_config(std::string_view start_page = "links.html") const {
    app::config::WindowConfig w;
    w.url = page(start_page);
    w.url_type = "web";
    w.width = 900;
    w.height = 700;
    w.resizable = true;
    w.restore_last_url = false;
    w.new_window = true;
    w.zoom = 100;
    return w;
  }

  app::config::YarlConfig app_config(app::config::WindowConfig w) const {
    app::config::YarlConfig config;
    config.windows.push_back(std::move(w));
    config.download_dir = sandbox_.downloads().string();
    return config;
  }

  // Builds a window through the app's window builder and, unless told not to, waits for its
  // first finished load.
  shell::Window open(const app::config::WindowConfig& w, const std::string& label,
                     std::optional<std::string> url = std::nullopt, bool visible = false,
                     bool wait_for_load = true) {
    return open(app_config(w), label, std::move(url), visible, wait_for_load);
  }
  shell::Window open(const app::config::YarlConfig& config, const std::string& label,
                     std::optional<std::string> url = std::nullopt, bool visible = false,
                     bool wait_for_load = true) {
    const app::config::WindowConfig& w = config.windows.front();
    const shell::ShellConfig& shell_config = app().context().config;
    if (!state_) {
      state_ = std::make_shared<app::window::MultiWindowState>(shell_config, config);
      app().manage(state_);
    }
    const int before = harness_->finished_loads(label);
    auto built = app::window::build_window(
        app(), config, shell_config,
        app::window::WindowRequest{url.value_or(w.url), std::nullopt, label, visible});
    if (!built) {
      ADD_FAILURE() << "build_window: " << built.error().message;
      return {};
    }
    if (wait_for_load &&
        !harness_->run_until([&] { return harness_->finished_loads(label) > before; }))
      ADD_FAILURE() << "the first page of " << label << " did not finish loading";
    return *built;
  }

  // Evaluates in the page; a failure fails the test and answers null. The waits' defaults here
  // only stop a test that hangs: on a loaded machine what takes a second can take many.
  json eval(const shell::Window& window, const std::string& expression,
            std::chrono::milliseconds timeout = 30s) {
    auto result = harness_->eval_json(window, expression, timeout);
    if (!result) {
      ADD_FAILURE() << "evaluating " << expression << ": " << result.error().message;
      return json();
    }
    return *result;
  }

  // Waits until the page's expression is true.
  bool wait_for_page(const shell::Window& window, const std::string& expression,
                     std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto value = harness_->eval_json(window, "Boolean(" + expression + ")", timeout);
      if (value && *value == true) return true;
      harness_->pump(50ms);
    }
    return false;
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    return harness_->run_until(done, timeout);
  }

  // Navigates and waits until the new page has loaded. A load that finishes late from an earlier
  // navigation must not count, so the address and the document's state are what is waited for.
  bool navigate(const shell::Window& window, const std::string& url) {
    mark_document(window);
    if (!window.navigate(url)) return false;
    return wait_loaded(window, url);
  }
  // Marks the current document, so that `wait_loaded` can tell a new one from it.
  void mark_document(const shell::Window& window) {
    (void)harness_->eval_json(window, "window.__yarlTestOldDocument = true");
  }
  bool wait_loaded(const shell::Window& window, const std::string& url,
                   std::chrono::milliseconds timeout = 30s) {
    return harness_->run_until([&] { return url_of(window) == url; }, timeout) &&
           wait_for_page(window,
                         "!window.__yarlTestOldDocument && document.readyState === 'complete'",
                         timeout);
  }

  std::string url_of(const shell::Window& window) { return window.url().value_or(""); }

  std::vector<Call> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_of(std::string_view command) {
    std::vector<Call> out;
    for (auto& call : calls())
      if (call.command == command) out.push_back(call);
    return out;
  }

  // What the shell's open command was given (in-process recorder), or what reached the
  // system's default handler (sandbox recorder).
  std::vector<std::string> launched() {
    if (options_.system_launcher) return sandbox_.opened();
    std::lock_guard lock(mutex_);
    return launched_;
  }
  void clear_launched() {
    sandbox_.clear_opened();
    std::lock_guard lock(mutex_);
    launched_.clear();
  }

  // Closes every window the tests opened.
  void close_all() {
    for (auto& window : app().windows()) (void)window.destroy();
    harness_->pump(100ms);
  }

  // ---- real input -------------------------------------------------------------------------

  // Runs a shell command while the main loop keeps running; answers its standard output.
  std::string run(const std::string& command, std::chrono::milliseconds timeout = 30s) {
    auto result = std::async(std::launch::async, [command] {
      std::string out;
      if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
      }
      return out;
    });
    harness_->run_until([&] { return result.wait_for(0s) == std::future_status::ready; }, timeout);
    return result.wait_for(0s) == std::future_status::ready ? result.get() : std::string();
  }

  // The X window of the app window with this title, activated, with the offset of the web view's
  // viewport inside it measured from a real pointer move.
  struct Screen {
    std::string xid;
    int offset_x = 0, offset_y = 0;
  };

  std::optional<Screen> screen(const shell::Window& window, const std::string& title) {
    std::string ids =
        run("xdotool search --sync --onlyvisible --name '^" + title + "$' 2>/dev/null");
    std::istringstream lines(ids);
    Screen s;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) s.xid = line;
    if (s.xid.empty()) {
      ADD_FAILURE() << "no X window titled " << title;
      return std::nullopt;
    }
    (void)window.set_focus();
    run("xdotool windowactivate --sync " + s.xid + " 2>/dev/null");
    eval(window, R"((window.__yarlTestPointer = null,
      addEventListener('mousemove', (e) => { window.__yarlTestPointer = [e.clientX, e.clientY]; },
                       true), true))");
    for (int attempt = 0; attempt < 3; ++attempt) {
      run("xdotool mousemove --window " + s.xid + " " + std::to_string(200 + attempt) + " 200");
      if (wait_for_page(window, "window.__yarlTestPointer", 10s)) {
        json pointer = eval(window, "window.__yarlTestPointer");
        s.offset_x = 200 + attempt - pointer[0].get<int>();
        s.offset_y = 200 - pointer[1].get<int>();
        return s;
      }
    }
    ADD_FAILURE() << "the page saw no pointer move";
    return std::nullopt;
  }

  // Builds a visible window titled "<title_prefix> <label>", activated, and where its page lies
  // on the screen (an empty Screen when that could not be found).
  std::pair<shell::Window, Screen> open_visible(app::config::WindowConfig config,
                                                const std::string& label,
                                                const std::string& title_prefix,
                                                std::optional<std::string> url = std::nullopt) {
    config.title = title_prefix + " " + label;
    shell::Window window = open(config, label, std::move(url), true);
    auto found = screen(window, *config.title);
    return {window, found.value_or(Screen{})};
  }

  // A real click (button 1 left, 3 right) at the centre of the first element matching `selector`.
  bool click(const shell::Window& window, const Screen& s, const std::string& selector,
             int button = 1) {
    json centre =
        eval(window, "(() => { const e = document.querySelector(" + json(selector).dump() +
                         "); if (!e) return null; const r = e.getBoundingClientRect();"
                         " return [Math.round(r.left + r.width / 2),"
                         " Math.round(r.top + r.height / 2)]; })()");
    if (!centre.is_array()) {
      ADD_FAILURE() << "no element " << selector;
      return false;
    }
    click_at(s, centre[0].get<int>(), centre[1].get<int>(), button);
    return true;
  }

  void click_at(const Screen& s, int x, int y, int button = 1) {
    run("xdotool mousemove --window " + s.xid + " " + std::to_string(x + s.offset_x) + " " +
        std::to_string(y + s.offset_y) + " click " + std::to_string(button));
    harness_->pump(50ms);
  }

  // Real key presses, in xdotool's names ("ctrl+equal"), to the focused window (through XTEST:
  // events sent to a window directly are marked as sent and not taken as typed).
  // The keys go down in order and come up in reverse, as a person types a shortcut (xdotool's
  // own "key ctrl+x" lets the modifier go first).
  void key(const Screen&, const std::string& keys) {
    std::vector<std::string> parts;
    std::istringstream in(keys);
    for (std::string part; std::getline(in, part, '+');) parts.push_back(part);
    std::string command = "xdotool";
    for (const auto& part : parts) command += " keydown " + part;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) command += " keyup " + *it;
    run(command);
    harness_->pump(50ms);
  }

 private:
  void grant_origin(const std::string& origin) {
    shell::acl::Capability remote;
    remote.identifier = "inject-test-" + origin;
    remote.webviews = {"yarl", "yarl-*"};
    remote.local = false;
    remote.remote_urls = std::vector<std::string>{origin + "/*"};
    remote.permissions = permissions_;
    if (auto added = app().add_capability(remote); !added)
      throw std::runtime_error(added.error().message);
  }

  // The app's own handler serves every call; the commands of these scripts are recorded first,
  // and downloads are only recorded unless the test asks for the real command.
  bool handle(const shell::InvokeRequest& request, const shell::Responder& responder) {
    static const std::vector<std::string> recorded = {"download_file", "set_zoom",
                                                      "webview_navigate", "update_theme_mode",
                                                      "set_title_bar_color"};
    if (std::find(recorded.begin(), recorded.end(), request.command) != recorded.end()) {
      std::lock_guard lock(mutex_);
      calls_.push_back({request.command, request.window().label(), request.args});
    }
    if (request.command == "download_file" && !options_.real_downloads) {
      responder.resolve(nullptr);
      return true;
    }
    return app_lib::handle_invoke(request, responder);
  }

  Options options_;
  DesktopSandbox sandbox_;  // first: the environment must be set before GLib reads it
  test::HttpServer server_;
  std::vector<std::string> permissions_;
  std::unique_ptr<yarl_test::ShellHarness> harness_;
  std::shared_ptr<app::window::MultiWindowState> state_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::string> launched_;
};

}  // namespace inject_test
