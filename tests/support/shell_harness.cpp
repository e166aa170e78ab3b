/*
 * Builds the shell app that a test program drives, and a loopback HTTP server for pages of a
 * second origin. test_context builds a Context whose authority comes from the shell's manifests, a
 * generated app manifest and one capability. ShellHarness::start wraps the caller's page-load and
 * window-event hooks. Each finished load and each window event is first recorded per window label
 * in a shared Record, under its mutex, before the hook runs; open and the query methods read those
 * records while run_until iterates the main loop. LocalHttpServer binds a kernel-chosen loopback
 * port and answers one request per connection on its own thread, from a route table guarded by a
 * mutex.
 */
#include "support/shell_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "shell/core/acl.hpp"

namespace yarl_test {

shell::Context test_context(shell::AssetTable assets, const std::vector<std::string>& app_commands,
                            const std::vector<std::string>& permissions, std::string identifier) {
  // Starts from the shell's own manifests; the app manifest is stored below under APP_MANIFEST_KEY
  // and replaces any entry already there.
  shell::acl::Manifests manifests = shell::acl::shell_manifests();
  shell::acl::Manifest app;
  // Permission names use dashes where command names use underscores: "open_file" gives
  // "allow-open-file" and "deny-open-file".
  auto dashed = [](std::string s) {
    for (char& c : s)
      if (c == '_') c = '-';
    return s;
  };
  for (const auto& command : app_commands) {
    // Each command gets a pair: the allow entry names it in its third field and the deny entry
    // names it in its fourth.
    app.permissions.push_back({"allow-" + dashed(command), std::nullopt, {command}, {}});
    app.permissions.push_back({"deny-" + dashed(command), std::nullopt, {}, {command}});
  }
  manifests[std::string(shell::acl::APP_MANIFEST_KEY)] = std::move(app);

  shell::acl::Capability capability;
  capability.identifier = "test-capability";
  capability.webviews = {"yarl", "yarl-*"};
  capability.permissions = permissions;
  // Resolves over exactly one capability; an error throws with its message, so a test with a bad
  // permission list fails before any app is built.
  auto resolved = shell::acl::resolve(manifests, std::span(&capability, 1));
  if (!resolved) throw std::runtime_error("test capability: " + resolved.error().message);

  shell::Context context;
  context.config.identifier = std::move(identifier);
  context.config.product_name = "ShellTest";
  context.config.with_global_api = true;
  shell::TrayEntry tray;
  tray.id = "yarl-tray";
  context.config.tray = tray;
  context.assets = std::move(assets);
  // The manifests are moved into the authority only here, after resolve has used them.
  context.authority = std::make_shared<shell::acl::Authority>(std::move(manifests), *resolved);
  context.page_api_scripts = shell::page_api_scripts();
  return context;
}

// ---- ShellHarness -------------------------------------------------------------------------

struct ShellHarness::Record {
  // Guards both maps: the hooks write them and finished_loads and window_events read them, each
  // under this lock.
  mutable std::mutex mutex;
  // Finished page loads per window label; an absent label means zero.
  std::map<std::string, int> finished;
  // Each window event kind per label, in the order the hook received them.
  std::map<std::string, std::vector<shell::WindowEvent::Kind>> events;
};

shell::Result<std::unique_ptr<ShellHarness>> ShellHarness::start(Setup setup) {
  auto harness = std::unique_ptr<ShellHarness>(new ShellHarness());
  harness->record_ = std::make_shared<Record>();
  // The hooks capture the Record by shared pointer rather than the harness, so the maps stay alive
  // as long as the app keeps the hooks.
  auto record = harness->record_;

  shell::AppBuilder builder;
  for (auto& plugin : setup.plugins) builder.plugin(std::move(plugin));
  if (setup.invoke) builder.invoke_handler(std::move(setup.invoke));
  builder.on_page_load([record, hook = std::move(setup.on_page_load)](
                           shell::Window window, const shell::PageLoadEvent& event) {
    // Only the Finished stage counts, so open waits for a load to complete rather than merely
    // begin.
    if (event.stage == shell::PageLoadEvent::Stage::Finished) {
      std::lock_guard lock(record->mutex);
      // The lock ends with this block, so the test's hook runs unlocked and may itself call
      // finished_loads without deadlocking.
      ++record->finished[window.label()];
    }
    if (hook) hook(window, event);
  });
  builder.on_window_event([record, hook = std::move(setup.on_window_event)](
                              shell::Window window, shell::WindowEvent& event) {
    {
      std::lock_guard lock(record->mutex);
      record->events[window.label()].push_back(event.kind);
    }
    if (hook) hook(window, event);
  });
  // A build error goes back to the caller unchanged and the half-built harness is dropped.
  auto app = builder.build(std::move(setup.context));
  if (!app) return std::unexpected(app.error());
  // keep_ holds the App for the harness's lifetime; app_ is its handle, which the helpers use.
  harness->keep_ = std::make_shared<shell::App>(std::move(*app));
  harness->app_ = harness->keep_->handle();
  return harness;
}

bool ShellHarness::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return shell::run_loop_until(done, timeout);
}

void ShellHarness::pump(std::chrono::milliseconds duration) {
  // A condition that never holds makes the loop run for the whole duration.
  shell::run_loop_until([] { return false; }, duration);
}

int ShellHarness::finished_loads(const std::string& label) const {
  std::lock_guard lock(record_->mutex);
  auto it = record_->finished.find(label);
  // find rather than operator[], so asking about an unseen label answers 0 and adds no entry.
  return it == record_->finished.end() ? 0 : it->second;
}

std::vector<shell::WindowEvent::Kind> ShellHarness::window_events(const std::string& label) const {
  std::lock_guard lock(record_->mutex);
  auto it = record_->events.find(label);
  return it == record_->events.end() ? std::vector<shell::WindowEvent::Kind>{} : it->second;
}

shell::Result<shell::Window> ShellHarness::open(shell::WindowOptions options,
                                                std::chrono::milliseconds timeout) {
  // Copied before options is moved into build_window.
  std::string label = options.label;
  // Counting before building means a reused label still waits for a new load: with 2 loads
  // recorded, open returns once the count reaches 3.
  int before = finished_loads(label);
  auto window = app_.build_window(std::move(options));
  if (!window) return window;
  if (!run_until([&] { return finished_loads(label) > before; }, timeout))
    return shell::fail("the page of " + label + " did not finish loading");
  return window;
}

shell::Result<nlohmann::json> ShellHarness::eval_json(const shell::Window& window,
                                                      const std::string& expression,
                                                      std::chrono::milliseconds timeout) {
  return window.eval_json(expression, timeout);
}

// ---- LocalHttpServer ----------------------------------------------------------------------

LocalHttpServer::LocalHttpServer() {
  // SOCK_CLOEXEC keeps the listening socket out of any child process the tests start.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back by getsockname below.
  addr.sin_port = 0;
  // A failed bind or listen throws with errno's text.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error(std::string("test HTTP server: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once listen_fd_ and port_ are set, because serve reads them.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  // serve polls with a 100 ms timeout, so it sees this flag within about that time.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The socket is closed only after the thread has joined, so serve never polls a closed
  // descriptor.
  thread_.join();
  ::close(listen_fd_);
}

void LocalHttpServer::route(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  // Routes may be added while the server runs; a later route for the same path replaces the
  // earlier one.
  routes_[path] = {std::move(content_type), std::move(body)};
}

void LocalHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Timeouts and errors both loop back to check stopping_ again.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    // Reads only up to the blank line that ends the headers; a client silent for 2 s or a closed
    // connection ends the read with whatever arrived.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // A request with no space at all is answered as a request for "/".
    std::string path = "/";
    if (auto sp = request.find(' '); sp != std::string::npos) {
      // For "GET /a.html?x=1 HTTP/1.0", sp is 3 and end is 15, giving "/a.html?x=1" and then
      // "/a.html"; with no second space the path runs to the end.
      auto end = request.find(' ', sp + 1);
      path = request.substr(sp + 1, end - sp - 1);
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    }
    std::string status = "404 Not Found", type = "text/plain", body = "not found";
    {
      std::lock_guard lock(mutex_);
      // The route is copied under the lock so that the write below runs unlocked.
      if (auto it = routes_.find(path); it != routes_.end()) {
        status = "200 OK";
        type = it->second.first;
        body = it->second.second;
      }
    }
    std::string reply = "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = reply;
    // write may send only part of the reply; the loop resumes where it stopped and gives up on an
    // error.
    while (!rest.empty()) {
      ssize_t n = ::write(client, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(client);
  }
}

}  // namespace yarl_test
