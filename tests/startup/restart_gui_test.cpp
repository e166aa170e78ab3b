// The menu's Clear Cache & Restart, seen from outside: the key clears the cookies and the local
// storage of the site, this process ends and a new one shows the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::bin;

constexpr std::uint16_t kPort = 47879;  // yarl-test-menu-restart

// Each load reports what the site had kept, then keeps a cookie and a stored value.
const std::string kPage = test::fixture_page("Quillmere test page", R"(
  addEventListener('load', () => {
    fetch('/state?cookie=' + encodeURIComponent(document.cookie) +
          '&stored=' + encodeURIComponent(localStorage.getItem('kept') || ''))
      .catch(() => {});
    document.cookie = 'kept=1; max-age=3600';
    localStorage.setItem('kept', 'yes');
  });)");

// Another process of the same program than `except`, if one runs.
std::optional<int> other_process_of(const fs::path& program, int except) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == except) continue;
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) == program) return pid;
  }
  return std::nullopt;
}

// Running, and not only a zombie that no parent has collected yet.
bool alive(int pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct Reports {
  test::TestSite& site;
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& request : site.server().requests_for("/state")) out.push_back(request.query);
    return out;
  }
  bool wait_for(std::size_t count) const {
    return xwin::wait_until([&] { return queries().size() >= count; });
  }
};

TEST(ClearCacheRestart, ClearsTheSiteDataAndStartsANewProcess) {
  test::TestSite site(kPort, kPage);
  Reports reports{site};
  test::TempHome home;
  const fs::path program = fs::canonical(bin("yarl-test-menu-restart"));

  // First run, then a plain second run: what the site keeps survives a restart of its own.
  {
    test::AppRun first(program, home);
    ASSERT_TRUE(first.wait_for_visible(1));
    ASSERT_TRUE(reports.wait_for(1));
    first.child().stop(SIGTERM);
  }
  test::AppRun app(program, home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  ASSERT_TRUE(reports.wait_for(2));
  EXPECT_EQ(reports.queries()[1], "cookie=kept%3D1&stored=yes");

  ASSERT_TRUE(xwin::activate(windows->front()));
  const auto sent = test::run_process(
      "/usr/bin/xdotool", {.args = {"keydown", "ctrl", "keydown", "shift", "keydown", "BackSpace",
                                    "keyup", "BackSpace", "keyup", "shift", "keyup", "ctrl"}});
  ASSERT_TRUE(sent.exited && sent.exit_code == 0) << sent.err;

  const auto ended = app.child().wait(30s);
  EXPECT_TRUE(ended.exited && ended.exit_code == 0) << ended.err;
  std::optional<int> next;
  ASSERT_TRUE(xwin::wait_until(
      [&] {
        next = other_process_of(program, app.pid());
        return next && !xwin::visible_windows(*next).empty();
      },
      60s))
      << "no new process showed a window";
  ASSERT_TRUE(reports.wait_for(3));
  EXPECT_EQ(reports.queries()[2], "cookie=&stored=");

  ::kill(*next, SIGTERM);
  EXPECT_TRUE(xwin::wait_until([&] { return !alive(*next); }));
}

TEST(Quit, EndsTheAppTheOrderlyWayAndKeepsTheWindowState) {
  test::TempHome home;
  test::TestSite site(kPort, kPage);
  test::AppRun app(bin("yarl-test-menu-restart"), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  const fs::path state = test::window_state_file(home);
  ASSERT_FALSE(fs::exists(state));
  ASSERT_TRUE(xwin::activate(windows->front()));
  const auto sent = test::run_process(
      "/usr/bin/xdotool",
      {.args = {"keydown", "ctrl", "keydown", "q", "keyup", "q", "keyup", "ctrl"}});
  ASSERT_TRUE(sent.exited && sent.exit_code == 0) << sent.err;
  const auto ended = app.child().wait(30s);
  EXPECT_TRUE(ended.exited && ended.exit_code == 0) << ended.err;
  const auto saved = test::file_content(state);
  ASSERT_TRUE(saved) << state;
  EXPECT_NE(saved->find("\"yarl\""), std::string::npos) << *saved;
}

}  // namespace
