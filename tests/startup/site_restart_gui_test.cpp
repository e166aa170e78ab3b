// Stored chapters outlive the app: a whole app build collects a one-chapter story in its main
// window, is stopped and started again, and the story page then shows the saved collection
// without anything being collected again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inject/story_site.hpp"
#include "support/app_session.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bin;

constexpr std::uint16_t kPort = 47893;  // the start URL of this build
constexpr const char* kBuild = "yarl-test-site";

// The library's start page sends the main window to the story; the story page reports its
// collector panel's text to the story site, with when its document began (milliseconds since
// the epoch), and clicks "Collect this story" when asked to.
std::string library_page(const std::string& story_url) {
  return "<!doctype html><title>Library</title><script>location.replace('" + story_url +
         "');</script>";
}

constexpr const char* kReporter = R"(<script>
setInterval(() => {
  const panel = document.querySelector('section[aria-label="Quillmere chapter collection"]');
  if (!panel) return;
  const button = panel.querySelector('button');
  if (location.search === '?collect' && button.textContent === 'Collect this story' &&
      !sessionStorage.getItem('clicked')) {
    sessionStorage.setItem('clicked', '1');
    button.click();
  }
  fetch('/report', {method: 'POST', body: Math.floor(performance.timeOrigin) + ' ' +
                    button.textContent + ' | ' + panel.querySelector('[role=status]').textContent});
}, 300);
</script>)";

// The texts the story pages reported, each with when its document began. A report that a page
// of the first start sent just before that start ended can come after the next has begun.
class Reports {
 public:
  void add(const std::string& body) {
    const std::size_t space = body.find(' ');
    std::lock_guard lock(mutex_);
    reports_.push_back({std::stoll(body.substr(0, space)), body.substr(space + 1)});
  }
  // The texts of the documents that began at or after `since` (milliseconds since the epoch).
  std::vector<std::string> all(long long since = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& [began, text] : reports_)
      if (began >= since) texts.push_back(text);
    return texts;
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    return test::xwin::wait_until(
        [&] {
          auto seen = all();
          return std::find(seen.begin(), seen.end(), text) != seen.end();
        },
        timeout, 100ms);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<long long, std::string>> reports_;
};

std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == name) return it->path();
  return std::nullopt;
}

TEST(SiteRestart, StoredChaptersSurviveARestartOfTheApp) {
  test::TempHome home;
  story_test::StorySite site;
  Reports reports;
  site.server().route("/report", [&](const test::HttpRequest& request) {
    reports.add(request.body);
    return test::HttpResponse::text(204, "");
  });
  site.add("800", {"Kept", "Writer", {{"1. Only", std::string("<p>kept</p>") + kReporter}}});
  const std::string done =
      "1 of 1 chapters saved. EPUB sent to Downloads. Choose it in Quillmere’s Story updates tab.";
  {
    test::TestSite library(kPort, library_page(site.url("800", 1) + "?collect"));
    test::AppRun app(bin(kBuild), home);
    // A whole collection and download, which take a while on a loaded machine.
    ASSERT_TRUE(reports.wait_for("Resume collection | " + done, 120s))
        << ::testing::PrintToString(reports.all());
    EXPECT_TRUE(test::xwin::wait_until(
        [&] { return find_file(home.path(), story_test::kPrefix + "-800.epub").has_value(); },
        60s));
    app.child().stop(SIGTERM);
  }
  site.server().clear_requests();
  const long long restarted = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  test::TestSite library(kPort, library_page(site.url("800", 1)));
  test::AppRun again(bin(kBuild), home);
  ASSERT_TRUE(test::xwin::wait_until([&] { return !reports.all(restarted).empty(); }, 120s));
  // The first text the panel showed after the restart is the finished collection.
  EXPECT_EQ(reports.all(restarted).front(), "Resume collection | " + done);
  EXPECT_EQ(site.chapter_requests("800"), 1u)
      << "the story was opened once and not collected again";
  again.child().stop(SIGTERM);
}

}  // namespace
