#pragma once
// Helpers for tests that start whole app builds as processes and watch their windows from outside:
// a gate that holds a test page back, one launch of a build with its private home, and the page
// that the test builds' start URLs serve.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace test {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

#ifdef YARL_BIN_DIR
// A program of the build's bin folder (the app and its test builds).
inline std::filesystem::path bin(const char* name) {
  return std::filesystem::path(YARL_BIN_DIR) / name;
}
#endif

#ifdef YARL_TEST_OUTPUT_DIR
// Where a test leaves a file for people to look at (a screenshot): the build folder's, never the
// current folder.
inline std::filesystem::path output_file(std::string_view name) {
  const std::filesystem::path dir(YARL_TEST_OUTPUT_DIR);
  std::filesystem::create_directories(dir);
  return dir / name;
}
#endif

// Holds the answer of a test page back until the test opens it (or a time limit passes), so that
// the page finishes loading when the test says.
class Gate {
 public:
  void open();
  // Waits until opened or `limit` has passed; answers whether it was opened.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

// One process of an app build in a private home; killed when dropped if it still runs.
class AppRun {
 public:
  // `env`: variables set (or, with no value, unset) on top of the home's.
  AppRun(const std::filesystem::path& program, const TempHome& home,
         const std::map<std::string, std::optional<std::string>>& env = {});
  int pid() const { return child_.pid(); }
  Child& child() { return child_; }

  std::vector<xwin::WindowId> visible_windows() const { return xwin::visible_windows(pid()); }
  // Waits until exactly `count` windows of the process are visible and answers them.
  std::optional<std::vector<xwin::WindowId>> wait_for_visible(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  Child child_;
};

// The moment an app in `home` built its first window: the window builder creates the product's
// folder in the data directory then, just before the start-up reveal timer is armed.
std::optional<Clock::time_point> wait_for_first_window_build(
    const TempHome& home, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// When the oldest task thread of the app's asynchronous runtime that started at or after `since`
// and runs now was started (the runtime runs each task on a thread of its own named "yarl-async");
// none when there is no such thread. Used to learn when a timer task of the app began, which
// never comes before this answer.
std::optional<Clock::time_point> oldest_task_thread_since(int pid, Clock::time_point since);

// A timer task of the app, watched until it ends: its thread sleeps out the time and ends once it
// has acted, so when it started and when it was gone tell when the timer ran on the app's own
// clock, whatever the machine's load does to what follows.
class TaskThreadWatch {
 public:
  // The oldest task thread started at or after `since` that sleeps out a time now; none when no
  // such thread runs.
  static std::unique_ptr<TaskThreadWatch> find(int pid, Clock::time_point since);
  TaskThreadWatch(int pid, int tid, Clock::time_point started);
  ~TaskThreadWatch();
  TaskThreadWatch(const TaskThreadWatch&) = delete;
  TaskThreadWatch& operator=(const TaskThreadWatch&) = delete;

  int tid() const { return tid_; }
  Clock::time_point started() const { return started_; }
  // When the thread was first seen gone; none while it runs.
  std::optional<Clock::time_point> ended() const;
  bool running() const { return !ended().has_value(); }

 private:
  int tid_;
  Clock::time_point started_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> ended_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Holds one thread of a process of the test stopped (the tracer's stop), while its other threads
// run on, until dropped: a timer task held so has not acted, however long the rest takes. A
// nanosleep it was in when held ends at its own time once it is let go, or at once when that time
// has passed. The calling thread must be the one that drops it.
class ThreadHold {
 public:
  explicit ThreadHold(int tid);
  ~ThreadHold();
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;
  // Whether the system let the thread be held (a thread that has ended cannot be).
  bool held() const { return held_; }
  void release();

 private:
  int tid_;
  bool attached_ = false, held_ = false;
};

// The app's own data folder (named after its identifier) in `home`, and the last-URL file in it.
std::filesystem::path app_data_dir(const TempHome& home);
std::filesystem::path last_url_file(const TempHome& home);
// The window-state file, in the app's own configuration folder in `home`.
std::filesystem::path window_state_file(const TempHome& home);
// The bytes of a file, or none when it does not exist or cannot be read.
std::optional<std::string> file_content(const std::filesystem::path& path);

// The site behind a test build's compiled-in start URL: a server on that fixed port (it throws,
// naming the port, when the port is taken) whose "/" answers `root_page`, at once or, while held,
// only once the test lets it go. More pages can be routed on `server()`.
class TestSite {
 public:
  explicit TestSite(std::uint16_t port, std::string root_page);
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  // From now on "/" is answered only when `release` is called (or after 60 s).
  void hold() { hold_.store(true); }
  void release() { gate_.open(); }
  // When "/" was first asked for, if it was.
  std::optional<Clock::time_point> root_requested() const;
  // Whether a test page at `path` has reported its finished load.
  bool loaded(std::string_view path = "/") const;
  bool wait_loaded(std::string_view path = "/",
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Forgets every request and finished load seen so far.
  void clear();

  HttpServer& server() { return server_; }
  const HttpServer& server() const { return server_; }

 private:
  std::atomic<bool> hold_{false};
  Gate gate_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> root_requests_;
  std::set<std::string, std::less<>> loads_;  // paths of the pages that reported their load
  HttpServer server_;                         // last: its threads end before the gate goes
};

// A test page: a green page with a large heading. Once the page's load event has fired it asks
// the server for "/loaded<its path>", so the test learns when the load has finished.
inline constexpr std::string_view kPageColour = "42,111,78";  // the page's background
std::string fixture_page(std::string_view heading, std::string_view body_script = "");

}  // namespace test
