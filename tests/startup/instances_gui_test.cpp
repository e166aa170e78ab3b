// Several launches of one build in the same home, seen from outside: with `multi_instance` every
// launch runs on its own; with `multi_window` every later launch opens one more window in the
// first instance; with neither, a later launch brings the first instance's main window back, or
// gives up when nothing takes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/startup_notification.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::Clock;

using test::bin;
using test::seconds;

constexpr std::uint16_t kShippedPort = 47851;        // yarl-test-lifecycle-shipped
constexpr std::uint16_t kMultiInstancePort = 47855;  // yarl-test-lifecycle-multi-instance
constexpr std::uint16_t kMultiWindowPort = 47856;    // yarl-test-lifecycle-multi-window

const std::string kPage = test::fixture_page("Quillmere test page");

TEST(MultiInstance, EveryLaunchRunsAsAnInstanceOfItsOwn) {
  test::TestSite site(kMultiInstancePort, kPage);
  test::TempHome home;  // shared: without the flag the second launch would hand over
  test::AppRun first(bin("yarl-test-lifecycle-multi-instance"), home);
  ASSERT_TRUE(first.wait_for_visible(1));
  test::AppRun second(bin("yarl-test-lifecycle-multi-instance"), home);
  ASSERT_TRUE(second.wait_for_visible(1)) << "the second instance showed no window of its own";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(first.child().running());
  EXPECT_TRUE(second.child().running());
  EXPECT_EQ(first.visible_windows().size(), 1u);
  EXPECT_EQ(second.visible_windows().size(), 1u);
}

TEST(MultiWindow, EveryLaterLaunchOpensOneMoreWindowInTheFirstInstance) {
  test::TestSite site(kMultiWindowPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-multi-window"), home);
  const auto first = app.wait_for_visible(1);
  ASSERT_TRUE(first);
  const xwin::WindowId main = first->front();

  // yarl-1: its page loads, which shows it.
  auto launch = test::run_process(bin("yarl-test-lifecycle-multi-window"), {.env = home.env()});
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  const auto two = app.wait_for_visible(2, 25s);
  ASSERT_TRUE(two) << "the second launch opened no window";

  // yarl-2: its page never finishes, so its own timer shows it about 3 s after it was opened.
  // How late the timer's show comes on a busy machine is no matter of this test; that it is the
  // timer that shows the window is. The held page is answered 30 s after the window asks for it,
  // so a window shown within a shorter wait was shown before its page could finish.
  site.hold();
  const auto launched = Clock::now();
  launch = test::run_process(bin("yarl-test-lifecycle-multi-window"), {.env = home.env()});
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  // The window's timer runs on a task thread that starts once the window is built, after the
  // launch began (on a busy machine even before the test sees the launch end), and ends when it
  // has shown the window; when it is not seen, the start of the launch stands in. Either is no
  // later than the timer's start.
  std::optional<test::Clock::time_point> timer;
  std::vector<xwin::WindowId> windows;
  ASSERT_TRUE(xwin::wait_until(
      [&] {
        if (!timer) timer = test::oldest_task_thread_since(app.pid(), launched);
        windows = app.visible_windows();
        return windows.size() == 3;
      },
      20s))
      << "the third launch opened no window";
  const auto shown = Clock::now();
  const auto timer_started = timer.value_or(launched);
  std::printf(
      "[ timing ] the third window showed %.2f s after the launch began, %.2f s after its timer "
      "started\n",
      seconds(shown - launched), seconds(shown - timer_started));
  EXPECT_GE(shown - timer_started, 2900ms) << "shown before its 3 s were up";
  xwin::WindowId third = 0;
  for (auto window : windows)
    if (std::find(two->begin(), two->end(), window) == two->end()) third = window;
  EXPECT_TRUE(xwin::wait_until([&] { return xwin::focused_window() == third; }, 15s))
      << "the window shown by its timer did not get the focus";

  site.release();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.visible_windows().size(), 3u);
  EXPECT_TRUE(xwin::state(main).viewable) << "the main window was changed by a later launch";
  EXPECT_TRUE(app.child().running());
}

TEST(MultiWindow, ALaterLaunchEndsOnTheWindowItOpens) {
  test::StartupMessages launcher;
  ASSERT_TRUE(launcher.listening());
  test::TestSite site(kMultiWindowPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-multi-window"), home);
  const auto first = app.wait_for_visible(1);
  ASSERT_TRUE(first);

  // The new window's page never finishes: the launch ends when its timer shows it.
  site.hold();
  auto env = home.env();
  env["DESKTOP_STARTUP_ID"] = "launch-of-a-window";
  auto launch = test::run_process(bin("yarl-test-lifecycle-multi-window"), {.env = env});
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(launcher.removed("launch-of-a-window")) << "ended before its window showed";
  const auto two = app.wait_for_visible(2, 25s);
  ASSERT_TRUE(two) << "the launch opened no window";
  EXPECT_TRUE(launcher.wait_for_removal("launch-of-a-window", 15s));
  site.release();
}

// The hand-over socket of the instance running in `home`.
fs::path hand_over_socket(const test::TempHome& home) {
  return home.path() / "runtime" / "studio.brenwix.yarl.quillmere.single-instance.sock";
}

std::optional<sockaddr_un> address_of(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::strcpy(address.sun_path, socket_path.c_str());
  return address;
}

// A client of the running instance's hand-over socket in `home`, connected as a later launch
// would connect (blocking: a full backlog holds it until the instance accepts, a minute at most,
// so that a test of an instance that takes nothing ends); closed when dropped.
class HandOverClient {
 public:
  explicit HandOverClient(const test::TempHome& home) {
    const auto address = address_of(hand_over_socket(home));
    if (!address) return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval minute{60, 0};
    if (fd_ >= 0 &&
        (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &minute, sizeof minute) != 0 ||
         ::connect(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HandOverClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HandOverClient(const HandOverClient&) = delete;
  HandOverClient& operator=(const HandOverClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view text) const {
    if (!connected()) return false;
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether the instance has closed its end.
  bool closed_by_instance() const {
    pollfd watched{fd_, POLLIN | POLLRDHUP, 0};
    char byte;
    return ::poll(&watched, 1, 0) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
};

// Sends `message` to the running instance as a later launch would, and closes.
bool send_hand_over(const test::TempHome& home, const std::string& message) {
  const HandOverClient client(home);
  return client.send(message);
}

// What reaches the hand-over socket but is no launch's message opens nothing and leaves the
// instance taking the next launch.
TEST(MultiWindow, AHandOverThatIsNoLaunchsMessageChangesNothing) {
  test::StartupMessages launcher;
  ASSERT_TRUE(launcher.listening());
  test::TestSite site(kMultiWindowPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-multi-window"), home);
  ASSERT_TRUE(app.wait_for_visible(1));
  // From now on no page finishes loading, so every window the instance opens is shown by its
  // own timer, 3 s after it was opened: in the order they were opened.
  site.hold();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& message : {
           std::string(R"({"args": [], "cwd": 5})"),
           std::string(R"({"args": ["yarl"], "cwd": "/", "startup_id": ["x"]})"),
           std::string(R"({"args": [1], "cwd": "/"})"),
           std::string(R"({"cwd": "/"})"),
           R"({"args": )" + deep + R"(, "cwd": "/"})",
           deep,
           std::string("not a message"),
       }) {
    SCOPED_TRACE(message.substr(0, 40));
    ASSERT_TRUE(send_hand_over(home, message));
  }

  // A real launch after them: its window is opened last, so it shows last, and once it shows, a
  // window that one of them opened shows too. Its launch ends when its window is mapped, and of
  // the app's windows it is the one made last: its X id is the highest.
  const std::string id = "launch-after-the-messages";
  auto env = home.env();
  env["DESKTOP_STARTUP_ID"] = id;
  auto launch = test::run_process(bin("yarl-test-lifecycle-multi-window"), {.env = env});
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  ASSERT_TRUE(launcher.wait_for_removal(id, 25s)) << "the instance no longer takes a launch";
  const auto made = xwin::windows_of(app.pid());
  ASSERT_FALSE(made.empty());
  const xwin::WindowId launched = *std::max_element(made.begin(), made.end());
  std::vector<xwin::WindowId> windows;
  EXPECT_TRUE(xwin::wait_until(
      [&] {
        windows = app.visible_windows();
        return std::find(windows.begin(), windows.end(), launched) != windows.end();
      },
      25s))
      << "the launch's window did not show";
  EXPECT_EQ(windows.size(), 2u) << "a message that is no launch's opened a window";
  EXPECT_TRUE(app.child().running());
  site.release();
}

// A client of the socket that sends nothing, or stops in the middle of its message, holds up no
// launch: a real launch opens its window while both are connected and have sent nothing more,
// and the instance itself closes them in a while.
TEST(MultiWindow, AClientThatSendsNothingHoldsUpNoLaunch) {
  test::TestSite site(kMultiWindowPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-multi-window"), home);
  ASSERT_TRUE(app.wait_for_visible(1));
  const HandOverClient silent(home);
  const HandOverClient halfway(home);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(halfway.send(R"({"args": ["yarl-test-lifecycle-multi-window"], "cw)"));

  const auto started = Clock::now();
  auto launch = test::run_process(bin("yarl-test-lifecycle-multi-window"), {.env = home.env()});
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  // The test keeps both clients for a minute at most: what happens first is what counts.
  std::optional<Clock::time_point> shown, silent_closed, halfway_closed;
  xwin::wait_until(
      [&] {
        const auto now = Clock::now();
        if (!shown && app.visible_windows().size() == 2) shown = now;
        if (!silent_closed && silent.closed_by_instance()) silent_closed = now;
        if (!halfway_closed && halfway.closed_by_instance()) halfway_closed = now;
        return shown && silent_closed && halfway_closed;
      },
      60s);
  const auto since_launch = [&](std::optional<Clock::time_point> at) {
    return at ? seconds(*at - started) : 60.0;
  };
  std::printf(
      "[ timing ] after the launch: its window shown %.2f s; the instance closed the client that "
      "sent nothing %.2f s, the one that stopped halfway %.2f s\n",
      since_launch(shown), since_launch(silent_closed), since_launch(halfway_closed));
  ASSERT_TRUE(shown) << "the launch opened no window while the two clients were connected";
  EXPECT_LT(*shown, silent_closed.value_or(Clock::time_point::max()))
      << "the launch waited for the client that sent nothing";
  EXPECT_LT(*shown, halfway_closed.value_or(Clock::time_point::max()))
      << "the launch waited for the client that stopped halfway";
  EXPECT_TRUE(silent_closed) << "the instance kept a client that sent nothing";
  EXPECT_TRUE(halfway_closed) << "the instance kept a client that stopped halfway";
  EXPECT_TRUE(app.child().running());
}

// Descriptors the test holds for a while: closed when dropped.
struct HeldDescriptors {
  std::vector<int> fds;
  HeldDescriptors() = default;
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;
  ~HeldDescriptors() {
    for (int fd : fds) ::close(fd);
  }
  int hold(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

// The descriptors a process has open.
std::size_t open_descriptors(int pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return count;
}

// The processor time the process has used so far, all its threads together.
std::chrono::duration<double> processor_time(int pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  std::istringstream fields(name_end == std::string::npos ? "" : stat.substr(name_end + 1));
  // After the name: the state is field 3, the user and system times (in clock ticks) 14 and 15.
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::stol(field);
  return std::chrono::duration<double>(static_cast<double>(ticks) /
                                       static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// An instance that ran out of descriptors while clients flooded its socket takes launches again
// once they are gone: the next launch hands over within seconds and the hidden main window comes
// back.
TEST(SingleWindow, ALaunchAfterAFloodThatExhaustedTheDescriptorsBringsTheWindowBack) {
  test::TestSite site(kShippedPort, kPage);
  test::TempHome home;
  test::AppRun app(bin("yarl-test-lifecycle-shipped"), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  const xwin::WindowId main = windows->front();
  ASSERT_TRUE(xwin::request_close(main));
  ASSERT_TRUE(xwin::wait_until([&] { return !xwin::state(main).viewable; }))
      << "the close request did not hide the main window";

  // Room for a few connections more than the instance has open now: the flood takes the rest.
  const std::size_t in_use = open_descriptors(app.pid());
  ASSERT_GT(in_use, 0u);
  const rlimit limit{in_use + 16, in_use + 16};
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  // A hundred clients at once that send nothing and stay 8 s; those the full backlog holds get in
  // as the instance accepts again, and close at once.
  const auto used_before = processor_time(app.pid());
  const auto until = Clock::now() + 8s;
  std::vector<std::jthread> clients;
  for (int i = 0; i < 100; ++i)
    clients.emplace_back([&] {
      const HandOverClient client(home);
      std::this_thread::sleep_until(until);
    });
  // What the instance accepts it keeps until the client closes: once it has run out, it stays
  // out while the flood lasts.
  std::size_t most = 0;
  xwin::wait_until(
      [&] {
        most = std::max(most, open_descriptors(app.pid()));
        return most >= limit.rlim_cur;
      },
      8s);
  std::this_thread::sleep_until(until);
  const auto used = processor_time(app.pid()) - used_before;
  std::printf("[ timing ] the instance used %.2f s of processor time in the 8 s of the flood\n",
              used.count());
  // Out of descriptors, its listener stays readable: an instance that watched it all the while
  // would spin through the 8 s.
  EXPECT_LT(used, 1s) << "the instance spun while it was out of descriptors";
  clients.clear();
  EXPECT_GE(most, limit.rlim_cur) << "the flood never took all the instance's descriptors";
  EXPECT_TRUE(app.child().running());

  const auto launched = Clock::now();
  auto launch =
      test::run_process(bin("yarl-test-lifecycle-shipped"), {.env = home.env(), .timeout = 60s});
  std::printf("[ timing ] the launch after the flood ended after %.2f s\n",
              seconds(Clock::now() - launched));
  EXPECT_FALSE(launch.timed_out) << "the launch waited for good";
  EXPECT_TRUE(launch.exited && launch.exit_code == 0) << launch.err;
  EXPECT_TRUE(xwin::wait_until([&] { return xwin::state(main).viewable; }, 30s))
      << "the launch did not bring the hidden main window back";
  EXPECT_TRUE(app.child().running());
}

// A launch that finds an instance taking nothing, or another launch holding the socket's lock,
// gives up with a message once its time is up, and starts no instance of its own: it asks for no
// page and leaves the socket as it found it.
TEST(SingleWindow, ALaunchThatNothingTakesGivesUpWithAMessage) {
  struct Case {
    const char* what;
    bool listening;  // a listener that never accepts, its backlog full
    bool lock_held;
    const char* message;
  };
  for (const Case& c : {
           Case{"an instance that accepts nothing", true, false,
                "the running instance took nothing from this launch within"},
           Case{"another launch that keeps the lock", false, true, "another launch held"},
       }) {
    SCOPED_TRACE(c.what);
    test::TestSite site(kShippedPort, kPage);
    test::TempHome home;
    const fs::path socket_path = hand_over_socket(home);
    HeldDescriptors held;
    struct stat bound {};
    if (c.listening) {
      const auto address = address_of(socket_path);
      ASSERT_TRUE(address);
      const int listener = held.hold(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(listener, 0);
      ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
      ASSERT_EQ(::listen(listener, 0), 0);
      // A connect that does not wait fails at once when the backlog is full.
      for (;;) {
        const int client =
            held.hold(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_GE(client, 0);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
          break;
      }
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ASSERT_EQ(::stat(socket_path.c_str(), &bound), 0);
    }
    if (c.lock_held) {
      const fs::path lock_path = socket_path.string() + ".lock";
      const int lock = held.hold(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }

    const auto launched = Clock::now();
    auto launch =
        test::run_process(bin("yarl-test-lifecycle-shipped"), {.env = home.env(), .timeout = 60s});
    const auto took = Clock::now() - launched;
    std::printf("[ timing ] facing %s, the launch ended after %.2f s\n", c.what, seconds(took));
    EXPECT_FALSE(launch.timed_out) << "the launch waited for good";
    EXPECT_TRUE(launch.exited && launch.exit_code != 0) << "the launch did not fail";
    EXPECT_NE(launch.err.find(c.message), std::string::npos) << launch.err;
    EXPECT_GE(took, 5s) << "the launch gave up before its 5 s were up";
    EXPECT_FALSE(site.root_requested()) << "the launch started an instance of its own";
    struct stat now {};
    if (c.listening) {
      ASSERT_EQ(::stat(socket_path.c_str(), &now), 0) << "the holder's socket was removed";
      EXPECT_EQ(now.st_ino, bound.st_ino) << "the launch took the holder's socket";
    } else {
      EXPECT_FALSE(fs::exists(socket_path)) << "the launch took the socket";
    }
  }
}

}  // namespace
