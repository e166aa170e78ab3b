// The main window's last URL, seen from outside: a build that remembers it is started as a
// process; the test closes its window or ends it with SIGTERM, reads the file it leaves in its data
// folder, and lets the test server tell which page the next start asks for first.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;

using test::bin;
// yarl-test-lifecycle-last-url starts at http://127.0.0.1:47854/ and remembers its page.
constexpr std::uint16_t kPort = 47854;
constexpr const char* kBuild = "yarl-test-lifecycle-last-url";
const std::string kOrigin = "http://127.0.0.1:47854";

void store_last_url(const test::TempHome& home, const std::string& content) {
  fs::create_directories(test::app_data_dir(home));
  std::ofstream(test::last_url_file(home), std::ios::binary) << content;
}

// The lines the app itself printed (its own messages start with "[Yarl] ").
std::string own_lines(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while ((at = err.find("[Yarl] ", at)) != std::string::npos) {
    const std::size_t end = err.find('\n', at);
    out += err.substr(at, end - at) + "\n";
    at = end == std::string::npos ? err.size() : end;
  }
  return out;
}

TEST(LastUrl, IsSavedOnCloseAndOnExitAndOpenedAtTheNextStart) {
  // The configured page moves on to another address, which is the one to remember. A redirect
  // rather than a script's navigation: the window then shows only once the app has the new
  // address, whereas a script's navigation reaches the server before the app, and on a busy
  // machine a close right after it can still find the old address.
  test::TestSite site(kPort, test::fixture_page("Start"));
  site.server().route("/", test::HttpResponse::redirect(302, "/shelf/7?sort=title"));
  site.server().route("/shelf/7", test::HttpResponse::text(200, test::fixture_page("Shelf 7"),
                                                           "text/html; charset=utf-8"));
  const std::string remembered = kOrigin + "/shelf/7?sort=title";
  test::TempHome home;
  {
    test::AppRun app(bin(kBuild), home);
    const auto windows = app.wait_for_visible(1);
    ASSERT_TRUE(windows);
    ASSERT_TRUE(site.wait_loaded("/shelf/7")) << "the page did not move on";
    EXPECT_FALSE(fs::exists(test::last_url_file(home))) << "saved before any close or exit";

    ASSERT_TRUE(xwin::request_close(windows->front()));
    ASSERT_TRUE(xwin::wait_until([&] { return app.visible_windows().empty(); }, 3s));
    EXPECT_EQ(test::file_content(test::last_url_file(home)), remembered)
        << "the close request did not save the page's address";

    // The exit saves it once more.
    fs::remove(test::last_url_file(home));
    auto ended = app.child().stop(SIGTERM);
    ASSERT_TRUE(ended.exited) << "SIGTERM did not end the app through its event loop: "
                              << ended.err;
    EXPECT_EQ(ended.exit_code, 128 + SIGTERM);
    EXPECT_EQ(test::file_content(test::last_url_file(home)), remembered)
        << "the exit did not save the page's address";
    EXPECT_EQ(own_lines(ended.err), "");
  }

  site.clear();
  test::AppRun again(bin(kBuild), home);
  ASSERT_TRUE(site.wait_loaded("/shelf/7")) << "the next start did not open the saved address";
  const auto requests = site.server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "/shelf/7?sort=title");
  EXPECT_TRUE(site.server().requests_for("/").empty()) << "the configured page was loaded too";
}

struct StoredCase {
  const char* name;
  const char* content;       // of last-url.txt before the start
  const char* first_target;  // what the main window asks the server for first
  const char* message = "";  // how the app's own output begins; empty: it prints nothing
};

class StoredLastUrl : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredLastUrl, DecidesTheFirstPage) {
  const auto& c = GetParam();
  test::TestSite site(kPort, test::fixture_page("Start"));
  site.server().route_prefix("/shelf/", [](const test::HttpRequest&) {
    return test::HttpResponse::text(200, test::fixture_page("Shelf"), "text/html; charset=utf-8");
  });
  test::TempHome home;
  store_last_url(home, c.content);
  test::AppRun app(bin(kBuild), home);
  ASSERT_TRUE(site.server().wait_for_requests(1, 15s)) << "the main window asked for nothing";
  EXPECT_EQ(site.server().requests().front().target, c.first_target);
  ASSERT_TRUE(app.wait_for_visible(1));
  auto ended = app.child().stop(SIGTERM);
  const std::string printed = own_lines(ended.err);
  if (*c.message == '\0')
    EXPECT_EQ(printed, "") << "the stored address must be judged without a message";
  else
    EXPECT_EQ(printed.rfind(c.message, 0), 0u) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Contents, StoredLastUrl,
    ::testing::Values(StoredCase{"TrailingNewline", "http://127.0.0.1:47854/shelf/3\n", "/shelf/3"},
                      StoredCase{"SpacesAndCrLf", "  http://127.0.0.1:47854/shelf/4?page=2\r\n",
                                 "/shelf/4?page=2"},
                      StoredCase{"FileScheme", "file:///etc/hostname", "/"},
                      StoredCase{"Empty", "", "/"},
                      StoredCase{"NotAnAddress", "shelf three, please", "/"},
                      StoredCase{"NotUtf8", "http://127.0.0.1:47854/shelf/\xff", "/",
                                 "[Yarl] Could not read the last URL: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LastUrl, NothingIsWrittenWhileThePageIsAboutBlank) {
  // The configured page gives way to about:blank while it is still loading; the window shows when
  // that first load ends, and by then the app knows its page is blank.
  test::TestSite site(kPort, test::fixture_page("Start", R"(
    navigator.sendBeacon('/going-blank');
    location.replace('about:blank');
  )"));
  site.server().route("/going-blank", test::HttpResponse::text(204, ""));
  test::TempHome home;
  test::AppRun app(bin(kBuild), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  ASSERT_TRUE(
      xwin::wait_until([&] { return !site.server().requests_for("/going-blank").empty(); }, 5s));
  std::this_thread::sleep_for(500ms);

  ASSERT_TRUE(xwin::request_close(windows->front()));
  ASSERT_TRUE(xwin::wait_until([&] { return app.visible_windows().empty(); }, 3s));
  EXPECT_FALSE(fs::exists(test::last_url_file(home))) << "saved on close";
  auto ended = app.child().stop(SIGTERM);
  EXPECT_TRUE(ended.exited) << ended.err;
  EXPECT_FALSE(fs::exists(test::last_url_file(home))) << "saved on exit";
  EXPECT_EQ(own_lines(ended.err), "");
}

}  // namespace
