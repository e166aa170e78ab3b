// The single-instance plugin. The first instance owns a Unix socket named after the app's
// identifier and listens in a task of the asynchronous runtime; a later instance sends its
// arguments, working directory and startup id there and exits. The callback runs in the
// listening task, not on the main thread.
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "shell/core/outside_json.hpp"
#include "shell/internal.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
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

// What this launch hands over: its arguments, its working directory and its startup id.
std::string own_hand_over() {
  std::error_code ec;
  nlohmann::json message{{"args", own_arguments()},
                         {"cwd", std::filesystem::current_path(ec).string()}};
  if (std::string id = own_startup_id(); !id.empty()) message["startup_id"] = std::move(id);
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using Clock = std::chrono::steady_clock;

// How long a launch tries to hand over, its wait for the lock included. A running instance takes
// a connection as soon as it comes; one that has taken nothing in this time is stuck or starved,
// and a launch that waited on would wait for good.
constexpr auto HAND_OVER_WAIT = std::chrono::seconds(5);

// Waits for the lock until `deadline`; false when someone held it all that time. A lock that the
// system cannot give at all is not waited for.
bool lock_until(int fd, Clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Lets the socket's connect and writes wait only until `deadline`: a blocking connect to a full
// backlog then ends with EAGAIN, as does a write the peer does not read. False when the time is
// up already.
bool wait_until(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  timeval time{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time) == 0;
}

enum class Sent { All, Closed, TimedOut };

Sent send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_until(fd, deadline)) return Sent::TimedOut;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::TimedOut;
    if (n <= 0) return Sent::Closed;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Sent::All;
}

enum class Handed { Over, NobodyListens };

// Hands this launch over to a running instance by `deadline`. Nobody listens when there is no
// socket or only a stale one; an instance that listens but takes nothing in time is an error, and
// so is a socket that cannot be reached: neither may be taken over.
Result<Handed> hand_over(const sockaddr_un& addr, std::string_view message,
                         Clock::time_point deadline) {
  const std::string too_late = "the running instance took nothing from this launch within " +
                               std::to_string(HAND_OVER_WAIT.count()) + " s on " + addr.sun_path;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fail(std::string("cannot create a socket: ") + std::strerror(errno));
    if (!wait_until(fd.fd, deadline)) return fail(too_late);
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == ENOENT || errno == ECONNREFUSED) return Handed::NobodyListens;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return fail(too_late);
      return fail(std::string("cannot reach the running instance on ") + addr.sun_path + ": " +
                  std::strerror(errno));
    }
    switch (send_all(fd.fd, message, deadline)) {
      case Sent::All:
        return Handed::Over;
      case Sent::TimedOut:
        return fail(too_late);
      case Sent::Closed:
        // The instance closed the connection, as it does when it exits: whoever listens now is
        // asked, or nobody is and the socket is free.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
    }
  }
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

// A launch writes its whole message at once and closes; a connection still open long after is
// no launch, however busy the machine. Nobody sends a megabyte of arguments.
constexpr auto HAND_OVER_TIME = std::chrono::seconds(30);
constexpr std::size_t HAND_OVER_SIZE = 1u << 20;
// Connections read at once; the oldest gives way to a new one beyond that.
constexpr std::size_t OPEN_HAND_OVERS = 64;
// How long accepting rests when the process is out of descriptors or memory. The listener stays
// readable all the while, so watching it would only spin; the connections open are read and
// closed meanwhile, which gives descriptors back.
constexpr auto ACCEPT_REST = std::chrono::milliseconds(100);

// A connection to the socket, read as its bytes come.
struct Incoming {
  Fd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string data;
};

enum class Read { More, Done, Failed };

// Reads what has arrived, without waiting for more.
Read read_available(Incoming& incoming) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(incoming.fd.fd, buffer, sizeof buffer);
    if (n == 0) return Read::Done;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Failed;
    }
    incoming.data.append(buffer, static_cast<std::size_t>(n));
    if (incoming.data.size() > HAND_OVER_SIZE) return Read::Failed;
  }
}

// Accepts connections and reads each on its own, all in this one task: a connection that sends
// nothing, or stops halfway, delays no other and is closed when its time is up.
void listen_loop(std::shared_ptr<Listener> listener, AppHandle app,
                 SecondInstanceCallback callback) {
  std::list<Incoming> open;
  std::optional<Clock::time_point> resting;  // until when nothing is accepted
  for (;;) {
    // Closed at exit: a rest ends in a moment, and this finds it.
    const int server = listener->fd.load();
    if (server < 0) return;
    if (resting && Clock::now() >= *resting) resting.reset();
    // A negative descriptor is left out of the poll.
    std::vector<pollfd> watched{{resting ? -1 : server, POLLIN, 0}};
    for (const auto& incoming : open) watched.push_back({incoming.fd.fd, POLLIN, 0});
    // In the order they came: the first is the next whose time runs out.
    std::optional<Clock::time_point> wake = resting;
    if (!open.empty() && (!wake || open.front().deadline < *wake)) wake = open.front().deadline;
    int timeout = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // closed at exit

    // What has come is read before anything new is accepted, so that a launch's message that
    // was there in time is read however long the callbacks took.
    const auto now = Clock::now();
    std::vector<HandOver> launches;
    for (auto it = open.begin(); it != open.end();) {
      const Read read = read_available(*it);
      if (read == Read::Done)
        if (auto launch = read_hand_over(it->data)) launches.push_back(std::move(*launch));
      if (read != Read::More || now >= it->deadline)
        it = open.erase(it);
      else
        ++it;
    }

    if (watched[0].revents & POLLIN) {
      Fd client(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          resting = Clock::now() + ACCEPT_REST;
        else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
          return;  // the socket was closed at exit
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      // Only launches of the same user count.
      if (client.fd >= 0 && ::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
          peer.uid == ::getuid()) {
        if (open.size() >= OPEN_HAND_OVERS) open.pop_front();
        open.push_back({std::move(client), Clock::now() + HAND_OVER_TIME, {}});
      }
    }

    if (callback)
      for (auto& launch : launches)
        callback(app, std::move(launch.args), std::move(launch.cwd), std::move(launch.startup_id));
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
    const auto deadline = Clock::now() + HAND_OVER_WAIT;
    const std::string gives_up = "; this launch gives up and starts no second instance";
    // Made before connecting: the running instance gives a connection only a short while.
    const std::string message = own_hand_over();
    // Two launches at the same moment must not both find no owner and both take the socket.
    std::filesystem::path lock_path = listener->path;
    lock_path += ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd >= 0 && !lock_until(lock.fd, deadline))
      return fail("another launch held " + lock_path.string() + " for " +
                  std::to_string(HAND_OVER_WAIT.count()) + " s" + gives_up);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto handed = hand_over(*addr, message, deadline);
      if (!handed) return fail(handed.error().message + gives_up);
      if (*handed == Handed::Over) {
        std::fflush(nullptr);
        std::exit(0);
      }
      // Nobody listens: a socket file left is stale.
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
