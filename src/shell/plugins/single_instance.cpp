// The single-instance plugin. The first instance owns a Unix socket named after the app's
// identifier and listens in a task of the asynchronous runtime; a later instance sends its
// arguments, working directory and startup id there and exits. The callback runs in the
// listening task, not on the main thread.
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shell/core/outside_json.hpp"
#include "shell/internal.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > (1u << 20)) break;  // nobody sends a megabyte of arguments
  }
  return data;
}

// What the launcher gave this launch to end its start-up feedback with. The toolkit takes the X11
// one from the environment when it opens the display; a Wayland compositor's token stays there.
std::string own_startup_id() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display))
    if (const char* id = gdk_x11_display_get_startup_notification_id(display); id && *id) return id;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* id = std::getenv(name); id && *id) return id;
  return {};
}

// Hands this launch over to a running instance; false when none answers.
bool hand_over(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return false;
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::error_code ec;
  nlohmann::json message{{"args", own_arguments()},
                         {"cwd", std::filesystem::current_path(ec).string()}};
  if (std::string id = own_startup_id(); !id.empty()) message["startup_id"] = std::move(id);
  return write_all(fd.fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  std::string startup_id;
};

// A later launch's message as `hand_over` writes it: its arguments, its working directory and
// perhaps its startup id, in an object of a list and texts (two levels). Anything else that
// reaches the socket is no launch.
std::optional<HandOver> read_hand_over(std::string_view text) {
  constexpr std::size_t HAND_OVER_DEPTH = 2;
  auto message = parse_outside_json(text, HAND_OVER_DEPTH);
  if (!message || !message->is_object()) return std::nullopt;
  auto args = message->find("args");
  auto cwd = message->find("cwd");
  auto startup_id = message->find("startup_id");
  if (args == message->end() || !args->is_array() || cwd == message->end() || !cwd->is_string() ||
      (startup_id != message->end() && !startup_id->is_string()))
    return std::nullopt;
  HandOver launch{{}, cwd->get<std::string>(), {}};
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  if (startup_id != message->end()) launch.startup_id = startup_id->get<std::string>();
  return launch;
}

struct Listener {
  std::filesystem::path path;
  std::atomic<int> fd{-1};
};

void listen_loop(std::shared_ptr<Listener> listener, AppHandle app,
                 SecondInstanceCallback callback) {
  for (;;) {
    int server = listener->fd.load();
    if (server < 0) return;
    int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the socket was closed at exit
    }
    Fd conn(client);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
      continue;  // only launches of the same user count
    auto launch = read_hand_over(read_all(client));
    if (launch && callback)
      callback(app, std::move(launch->args), std::move(launch->cwd), std::move(launch->startup_id));
  }
}

}  // namespace

std::filesystem::path single_instance_socket(std::string_view identifier) {
  std::string name = std::string(identifier) + ".single-instance.sock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / name;
  return std::filesystem::path("/tmp") / ("yarl-" + std::to_string(::getuid()) + "-" + name);
}

Plugin single_instance(SecondInstanceCallback callback) {
  auto listener = std::make_shared<Listener>();
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [listener, callback](AppHandle app) -> Result<void> {
    listener->path = single_instance_socket(app.context().config.identifier);
    auto addr = address_of(listener->path);
    if (!addr) return fail("the socket path " + listener->path.string() + " is too long");
    // Two launches at the same moment must not both find no owner and both take the socket.
    std::filesystem::path lock_path = listener->path;
    lock_path += ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd >= 0) ::flock(lock.fd, LOCK_EX);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (hand_over(*addr)) {
        std::fflush(nullptr);
        std::exit(0);
      }
      // Nobody answers: a socket file left is stale.
      ::unlink(listener->path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail(std::string("cannot create a socket: ") + std::strerror(errno));
      mode_t old = ::umask(0077);
      int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
      ::umask(old);
      if (bound == 0 && ::listen(fd, 8) == 0) {
        listener->fd.store(fd);
        async::spawn([listener, app, callback] { listen_loop(listener, app, callback); });
        return {};
      }
      int err = errno;
      ::close(fd);
      if (err != EADDRINUSE)
        return fail("cannot listen on " + listener->path.string() + ": " + std::strerror(err));
      // Another instance bound it a moment ago: hand over to it.
    }
    return fail("cannot take " + listener->path.string());
  };
  plugin.on_run_event = [listener](AppHandle, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Exit) return;
    int fd = listener->fd.exchange(-1);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    ::unlink(listener->path.c_str());
  };
  return plugin;
}

}  // namespace shell::plugins
