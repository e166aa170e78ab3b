/*
 * Helpers for tests that run the app as a process in a temporary home. TestSite serves the root
 * page, can hold that answer until its Gate opens, and records which paths reported `/loaded`. The
 * `/proc` readers find the app's "yarl-async" threads and their start times; TaskThreadWatch then
 * polls for one thread's end. ThreadHold stops a thread through ptrace until it is released. The
 * remaining functions name files under the temporary home and build the coloured fixture page.
 */
#include "support/app_session.hpp"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace test {

namespace fs = std::filesystem;

// Opening cannot be undone, so any later wait returns true at once; waiters are woken after the
// lock is dropped.
void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups; false means the limit passed with the gate still shut.
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

namespace {

std::map<std::string, std::optional<std::string>> with(
    std::map<std::string, std::optional<std::string>> base,
    const std::map<std::string, std::optional<std::string>>& more) {
  // Keys from `more` overwrite those in `base`, and a nullopt value is stored as an entry rather
  // than removing the key.
  for (const auto& [key, value] : more) base[key] = value;
  return base;
}

}  // namespace

AppRun::AppRun(const fs::path& program, const TempHome& home,
               const std::map<std::string, std::optional<std::string>>& env)
    : child_(program, {.env = with(home.env(), env)}) {}

std::optional<std::vector<xwin::WindowId>> AppRun::wait_for_visible(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::vector<xwin::WindowId> seen;
  if (!xwin::wait_until(
          [&] {
            // `seen` is refreshed on each poll, so on success it is exactly the list that matched;
            // a timeout returns nullopt, not a partial list.
            seen = visible_windows();
            return seen.size() == count;
          },
          timeout))
    return std::nullopt;
  return seen;
}

TestSite::TestSite(std::uint16_t port, std::string root_page) : server_(port) {
  server_.route("/", [this, page = std::move(root_page)](const HttpRequest&) {
    {
      std::lock_guard lock(mutex_);
      // The request time is recorded before any hold, so it tells when the app asked, not when it
      // was answered.
      root_requests_.push_back(Clock::now());
    }
    // `hold_` is read per request: a request that comes in before `hold()` is answered at once.
    if (hold_.load()) gate_.wait(std::chrono::seconds(60));
    return HttpResponse::text(200, page, "text/html; charset=utf-8");
  });
  server_.route_prefix("/loaded", [this](const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    // The path after the prefix is kept, e.g. "/loaded/plain" gives "/plain"; the set merges
    // repeated reports.
    loads_.insert(request.path.substr(std::string_view("/loaded").size()));
    return HttpResponse::text(204, "");
  });
}

// A held answer must not keep the server's threads from ending.
TestSite::~TestSite() { gate_.open(); }

std::optional<Clock::time_point> TestSite::root_requested() const {
  std::lock_guard lock(mutex_);
  if (root_requests_.empty()) return std::nullopt;
  return root_requests_.front();
}

void TestSite::clear() {
  {
    std::lock_guard lock(mutex_);
    loads_.clear();
    root_requests_.clear();
  }
  // The server's own request log is also cleared, so `requests_for` afterwards sees only new
  // requests.
  server_.clear_requests();
}

bool TestSite::loaded(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return loads_.find(path) != loads_.end();
}

bool TestSite::wait_loaded(std::string_view path, std::chrono::milliseconds timeout) const {
  return xwin::wait_until([&] { return loaded(path); }, timeout);
}

std::optional<Clock::time_point> wait_for_first_window_build(const TempHome& home,
                                                             std::chrono::milliseconds timeout) {
  const fs::path product_dir = home.path() / "data" / "Quillmere";
  std::error_code ec;
  // The returned time is when a 5 ms poll first saw the directory, not when it was made; `ec`
  // keeps `exists` from throwing.
  if (!xwin::wait_until([&] { return fs::exists(product_dir, ec); }, timeout,
                        std::chrono::milliseconds(5)))
    return std::nullopt;
  return Clock::now();
}

namespace {

struct TaskThread {
  int tid;
  Clock::time_point started;
};

// With `timers_only`, only a thread that sleeps out a time now (in nanosleep, as its wait channel
// tells) counts: a task that waits on a socket or a lock is no timer.
std::optional<TaskThread> oldest_task_thread(int pid, Clock::time_point since, bool timers_only) {
  // Thread start times in /proc count clock ticks since boot.
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const Clock::time_point now = Clock::now();
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Example: with 100 ticks per second and a start field of 12345, the thread started 123.45 s
  // after boot; if `boot_now` is 200.0, it started 76.55 s before `now`.
  const double boot_now = static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9;
  std::optional<TaskThread> oldest;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    auto comm = file_content(task.path() / "comm");
    if (!comm || comm->rfind("yarl-async", 0) != 0) continue;
    if (timers_only) {
      auto waits_in = file_content(task.path() / "wchan");
      if (!waits_in || waits_in->find("nanosleep") == std::string::npos) continue;
    }
    auto stat = file_content(task.path() / "stat");
    if (!stat) continue;
    // The fields after the name in parentheses; the start time is the 20th of them.
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string field;
    // The loop leaves the 20th field, the start time, in `field`.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    if (!fields) continue;
    const double started_ago = boot_now - std::stod(field) / ticks_per_second;
    const auto started = now - std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(started_ago));
    // Threads started before `since` are skipped; of the rest, the earliest wins.
    if (started < since) continue;
    if (!oldest || started < oldest->started)
      oldest = TaskThread{std::stoi(task.path().filename().string()), started};
  }
  return oldest;
}

}  // namespace

std::optional<Clock::time_point> oldest_task_thread_since(int pid, Clock::time_point since) {
  const auto found = oldest_task_thread(pid, since, false);
  if (!found) return std::nullopt;
  return found->started;
}

std::unique_ptr<TaskThreadWatch> TaskThreadWatch::find(int pid, Clock::time_point since) {
  const auto found = oldest_task_thread(pid, since, true);
  if (!found) return nullptr;
  return std::make_unique<TaskThreadWatch>(pid, found->tid, found->started);
}

TaskThreadWatch::TaskThreadWatch(int pid, int tid, Clock::time_point started)
    : tid_(tid), started_(started) {
  const fs::path task = fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(tid);
  // The thread polls every 2 ms and records the time once when the task directory is gone; it
  // captures `this`, so the watch must stay where it was built.
  watcher_ = std::thread([this, task] {
    std::error_code ec;
    while (!stop_.load()) {
      if (!fs::exists(task, ec)) {
        std::lock_guard lock(mutex_);
        ended_ = Clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

TaskThreadWatch::~TaskThreadWatch() {
  // Stopping and joining here keeps the thread from writing to a destroyed object.
  stop_.store(true);
  watcher_.join();
}

// Nullopt while the thread still exists, or when the watch stopped before seeing it end.
std::optional<Clock::time_point> TaskThreadWatch::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

ThreadHold::ThreadHold(int tid) : tid_(tid) {
  // SEIZE attaches without stopping the thread; if it fails, both flags stay false and the hold
  // does nothing.
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return;
  attached_ = true;
  int status = 0;
  // `__WALL` lets waitpid wait on a thread as well as a child process; any failure detaches again.
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
      waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
    release();
    return;
  }
  held_ = true;
}

ThreadHold::~ThreadHold() { release(); }

void ThreadHold::release() {
  // Detaching lets the thread run on; the cleared flags make a second release do nothing.
  if (attached_) (void)ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  attached_ = held_ = false;
}

fs::path app_data_dir(const TempHome& home) {
  return home.path() / "data" / "studio.brenwix.yarl.quillmere";
}

fs::path last_url_file(const TempHome& home) { return app_data_dir(home) / "last-url.txt"; }

fs::path window_state_file(const TempHome& home) {
  return home.path() / "config" / "studio.brenwix.yarl.quillmere" / "window-state.json";
}

std::optional<std::string> file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt; the binary read keeps the bytes unchanged.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture_page(std::string_view heading, std::string_view body_script) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmere test page</title>"
      "</head><body style=\"margin:0;background:rgb(";
  page += kPageColour;
  page += ");color:#fff;font:bold 56px sans-serif\"><h1 style=\"margin:48px\">";
  page += heading;
  // Every fixture page reports its load to `/loaded` plus its path, which is what
  // `TestSite::loaded` checks; `body_script` runs in the same script element after that.
  page +=
      "</h1><script>addEventListener('load', () => { fetch('/loaded' + location.pathname)"
      ".catch(() => {}); });";
  page += body_script;
  page += "</script></body></html>";
  return page;
}

}  // namespace test
