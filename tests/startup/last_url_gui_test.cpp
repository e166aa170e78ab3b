// The main window's last URL, seen from outside: a build that remembers it is started as a
// process; the test closes its window or ends it with SIGTERM, reads the file it leaves in its data
// folder, and lets the test server tell which page the next start asks for first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_session.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using nlohmann::json;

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
    ASSERT_TRUE(xwin::wait_until([&] { return app.visible_windows().empty(); }));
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
  enum class Made { File, Directory, Fifo, ReadError };
  const char* name;
  std::string content;       // of last-url.txt before the start, when it is a file
  const char* first_target;  // what the main window asks the server for first
  const char* message = "";  // how the app's own output begins; empty: it prints nothing
  Made made = Made::File;    // what is at the file's place
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

// An address followed by spaces (which a URL parser drops) to a file of `size` bytes.
std::string padded(const std::string& address, std::size_t size) {
  return address + std::string(size - address.size(), ' ');
}

class StoredLastUrl : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredLastUrl, DecidesTheFirstPage) {
  const auto& c = GetParam();
  test::TestSite site(kPort, test::fixture_page("Start"));
  site.server().route_prefix("/shelf/", [](const test::HttpRequest&) {
    return test::HttpResponse::text(200, test::fixture_page("Shelf"), "text/html; charset=utf-8");
  });
  test::TempHome home;
  const fs::path file = test::last_url_file(home);
  fs::create_directories(file.parent_path());
  switch (c.made) {
    case StoredCase::Made::File:
      store_last_url(home, c.content);
      break;
    case StoredCase::Made::Directory:
      fs::create_directory(file);
      break;
    case StoredCase::Made::Fifo:  // no writer ever comes: opened to read, it would wait for ever
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case StoredCase::Made::ReadError:  // the app's own memory at address 0: reading fails (EIO)
      fs::create_symlink("/proc/self/mem", file);
      break;
  }
  test::AppRun app(bin(kBuild), home);
  ASSERT_TRUE(site.server().wait_for_requests(1)) << "the main window asked for nothing";
  const std::string first = site.server().requests().front().target;
  EXPECT_EQ(first, c.first_target);
  ASSERT_TRUE(app.wait_for_visible(1));
  EXPECT_TRUE(site.wait_loaded(first.substr(0, first.find('?')))) << "its page did not show";
  auto ended = app.child().stop(SIGTERM);
  const std::string printed = own_lines(ended.err);
  if (*c.message == '\0')
    EXPECT_EQ(printed, "") << "the stored address must be judged without a message";
  else
    EXPECT_EQ(printed.rfind(c.message, 0), 0u) << printed;
}

using Made = StoredCase::Made;
INSTANTIATE_TEST_SUITE_P(
    Contents, StoredLastUrl,
    ::testing::Values(
        StoredCase{"TrailingNewline", "http://127.0.0.1:47854/shelf/3\n", "/shelf/3"},
        StoredCase{"SpacesAndCrLf", "  http://127.0.0.1:47854/shelf/4?page=2\r\n",
                   "/shelf/4?page=2"},
        StoredCase{"FileScheme", "file:///etc/hostname", "/"}, StoredCase{"Empty", "", "/"},
        StoredCase{"NotAnAddress", "shelf three, please", "/"},
        StoredCase{"NotUtf8", "http://127.0.0.1:47854/shelf/\xff", "/",
                   "[Yarl] Could not read the last URL: "},
        // Files no save writes: each is a read failure, and the configured page opens.
        StoredCase{"ADirectory", "", "/", "[Yarl] Could not read the last URL: Is a directory\n",
                   Made::Directory},
        StoredCase{"AFifo", "", "/", "[Yarl] Could not read the last URL: not a regular file\n",
                   Made::Fifo},
        StoredCase{"AReadError", "", "/",
                   "[Yarl] Could not read the last URL: Input/output error\n", Made::ReadError},
        StoredCase{"FarLargerThanAnAddress",
                   padded("http://127.0.0.1:47854/shelf/5", 64 * 1024 + 1), "/",
                   "[Yarl] Could not read the last URL: larger than 65536 bytes\n"},
        StoredCase{"AtTheSizeLimit", padded("http://127.0.0.1:47854/shelf/6", 64 * 1024),
                   "/shelf/6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LastUrl, NothingIsWrittenWhileThePageIsAboutBlank) {
  // The configured page gives way to about:blank while it is still loading. The page tells the
  // server when it goes (on a loaded machine the 3 s fallback may show the window before that),
  // and the app learns its new address right then.
  test::TestSite site(kPort, test::fixture_page("Start", R"(
    addEventListener('pagehide', () => navigator.sendBeacon('/gone-blank'));
    location.replace('about:blank');
  )"));
  site.server().route("/gone-blank", test::HttpResponse::text(204, ""));
  test::TempHome home;
  test::AppRun app(bin(kBuild), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows);
  ASSERT_TRUE(xwin::wait_until([&] { return !site.server().requests_for("/gone-blank").empty(); }))
      << "the page did not give way to about:blank";
  std::this_thread::sleep_for(500ms);

  ASSERT_TRUE(xwin::request_close(windows->front()));
  ASSERT_TRUE(xwin::wait_until([&] { return app.visible_windows().empty(); }));
  EXPECT_FALSE(fs::exists(test::last_url_file(home))) << "saved on close";
  auto ended = app.child().stop(SIGTERM);
  EXPECT_TRUE(ended.exited) << ended.err;
  EXPECT_FALSE(fs::exists(test::last_url_file(home))) << "saved on exit";
  EXPECT_EQ(own_lines(ended.err), "");
}

// A save killed between its write and its rename leaves its private file beside the last-URL
// file (and the window state's beside that one); the next start removes it, and nothing else.
TEST(LastUrl, AStartRemovesWhatAnInterruptedSaveLeftAndNothingElse) {
  test::TestSite site(kPort, test::fixture_page("Start"));
  site.server().route("/shelf/8", test::HttpResponse::text(200, test::fixture_page("Shelf 8"),
                                                           "text/html; charset=utf-8"));
  test::TempHome home;
  store_last_url(home, kOrigin + "/shelf/8");
  const fs::path data = test::app_data_dir(home);
  const fs::path config = test::window_state_file(home).parent_path();
  fs::create_directories(config);
  struct Leftover {
    fs::path path;
    bool removed;
  };
  const std::vector<Leftover> files = {
      {data / "last-url.txt.Ab12Cd", true},  {config / "window-state.json.x9YZ0q", true},
      {data / "last-url.txt.Qr7sT1", false},  // still being written: its writer holds its lock
      {data / "last-url.txt.bak", false},    {data / "last-url.txt.Ab12C", false},
      {data / "notes.txt.Ab12Cd", false},
  };
  for (const auto& leftover : files) std::ofstream(leftover.path) << "http://127.0.0.1:1/";
  const int writer = ::open((data / "last-url.txt.Qr7sT1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  test::AppRun app(bin(kBuild), home);
  ASSERT_TRUE(site.wait_loaded("/shelf/8")) << "the remembered page did not open";
  ASSERT_TRUE(app.wait_for_visible(1));
  for (const auto& leftover : files)
    EXPECT_EQ(fs::exists(leftover.path), !leftover.removed) << leftover.path;
  ::close(writer);
  auto ended = app.child().stop(SIGTERM);
  EXPECT_EQ(own_lines(ended.err), "");
}

// The window state is read as each window is built: what stands at its name that no save wrote
// (no writer ever comes to this FIFO) is a read failure, and the next save puts a file in its
// place.
TEST(StateFiles, AWindowStateThatIsNoFileKeepsNoWindowFromShowing) {
  test::TestSite site(kPort, test::fixture_page("Start"));
  test::TempHome home;
  const fs::path state = test::window_state_file(home);
  fs::create_directories(state.parent_path());
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  test::AppRun app(bin(kBuild), home);
  const auto windows = app.wait_for_visible(1);
  ASSERT_TRUE(windows) << "no window showed";
  EXPECT_TRUE(site.wait_loaded("/")) << "its page did not show";
  ASSERT_TRUE(xwin::request_close(windows->front()));
  EXPECT_TRUE(xwin::wait_until([&] { return fs::is_regular_file(state); }))
      << "the close saved no window state";
  auto ended = app.child().stop(SIGTERM);
  EXPECT_EQ(own_lines(ended.err), "[Yarl] Could not read the window state: not a regular file\n");
}

// What a window-state file holds before a start, and what the app makes of it.
struct StateCase {
  const char* name;
  std::string content;
  const char* message;    // the app's own output; empty: it prints nothing
  json saved_others;      // what the save at quit keeps beside the main window's entry
  bool restored = false;  // the main window took the file's size of 700 by 500
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// `inner` inside `depth` openings and closings.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

const std::set<std::string> kStateKeys = {"width",     "height",  "x",         "y",
                                          "maximized", "visible", "decorated", "fullscreen"};

class StoredWindowState : public ::testing::TestWithParam<StateCase> {};

// The file holds one flat object per window. A start reads what it understands and nothing more;
// a document nested deeper than that is no state at all, and nothing of it is copied, so the
// save at quit writes a small file.
TEST_P(StoredWindowState, IsReadAsFarAsItIsUnderstoodAndOnlyThatIsWrittenBack) {
  const auto& c = GetParam();
  test::TestSite site(kPort, test::fixture_page("Start"));
  test::TempHome home;
  const fs::path state = test::window_state_file(home);
  fs::create_directories(state.parent_path());
  std::ofstream(state, std::ios::binary) << c.content;

  test::AppRun app(bin(kBuild), home);
  ASSERT_TRUE(app.wait_for_visible(1)) << "no window showed";
  EXPECT_TRUE(site.wait_loaded("/")) << "its page did not show";
  auto ended = app.child().stop(SIGTERM);
  ASSERT_TRUE(ended.exited) << ended.err;
  EXPECT_EQ(own_lines(ended.err), c.message);

  const auto written = test::file_content(state);
  ASSERT_TRUE(written);
  ASSERT_LT(written->size(), 4096u) << "the save wrote more than it understood";
  json saved = json::parse(*written, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << *written;
  ASSERT_TRUE(saved.contains("yarl") && saved["yarl"].is_object()) << *written;
  for (const auto& [key, value] : saved["yarl"].items())
    EXPECT_TRUE(kStateKeys.contains(key)) << key << " in " << *written;
  // The understood size of the main window was restored, and so saved again.
  if (c.restored) {
    EXPECT_EQ(saved["yarl"].value("width", 0), 700) << *written;
    EXPECT_EQ(saved["yarl"].value("height", 0), 500) << *written;
  }
  saved.erase("yarl");
  EXPECT_EQ(saved, c.saved_others);
}

const std::string kUnderstoodMain = R"({"yarl": {"width": 700, "height": 500, "x": 10, "y": 20)";

INSTANTIATE_TEST_SUITE_P(
    Contents, StoredWindowState,
    ::testing::Values(
        StateCase{"SixtyThousandNestedObjects", nested(59999, R"({"k":)", "{}", "}"),
                  "[Yarl] Could not read the window state: nested deeper than 2 levels\n",
                  json::object()},
        StateCase{"AnEntryHoldingTwentyThousandNestedArrays",
                  kUnderstoodMain + R"(, "notes": )" + nested(20000, "[", "", "]") + "}}",
                  "[Yarl] Could not read the window state: nested deeper than 2 levels\n",
                  json::object()},
        StateCase{"OneLevelTooDeep", kUnderstoodMain + R"(, "notes": []}})",
                  "[Yarl] Could not read the window state: nested deeper than 2 levels\n",
                  json::object()},
        // Within the format's depth: the properties a save writes, in the form it writes them,
        // are kept; other keys, other types and entries that are no window's are dropped.
        StateCase{"PartlyUnderstood",
                  kUnderstoodMain + R"(, "colour": "red", "maximized": "no", "visible": 1},
                    "yarl-3": {"width": 640, "height": 480.5, "x": 1e300, "y": 4294967296,
                               "fullscreen": false, "title": "Reading"},
                    "yarl-4": {"comment": "none"}, "notes": "kept by the user", "count": 3})",
                  "", json{{"yarl-3", {{"width", 640}, {"fullscreen", false}}}}, true},
        StateCase{"NotAnObject", "[1, 2, 3]",
                  "[Yarl] Could not read the window state: not a JSON object\n", json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

// The processes a process started (its children), by their ids.
std::vector<int> children_of(int pid) {
  const std::string id = std::to_string(pid);
  std::istringstream ids(test::read_file("/proc/" + id + "/task/" + id + "/children"));
  std::vector<int> out;
  for (int child; ids >> child;) out.push_back(child);
  return out;
}

// Each state file is on the disk before it takes its name, so that a crash or a power cut right
// after a save leaves the new content or the former, never an empty file. The system calls are
// read with strace.
TEST(StateFiles, AreOnTheDiskBeforeTheyTakeTheirNames) {
  test::TestSite site(kPort, test::fixture_page("Start"));
  test::TempHome home;
  const fs::path log = home.path() / "strace.log";
  test::Child traced(
      fs::path("/usr/bin/strace"),
      {.args = {"-f", "--seccomp-bpf", "-qq", "-y", "-o", log.string(), "-e",
                "trace=fsync,fdatasync,rename,renameat,renameat2", bin(kBuild).string()},
       .env = home.env()});
  // strace's first children are its own short-lived probes; the app is the one with a window.
  int app = -1;
  std::vector<xwin::WindowId> windows;
  ASSERT_TRUE(xwin::wait_until(
      [&] {
        for (int child : children_of(traced.pid()))
          if (!(windows = xwin::visible_windows(child)).empty()) app = child;
        return app > 0;
      },
      60s))
      << "the traced app showed no window";
  ASSERT_TRUE(site.wait_loaded("/"));
  // A close request saves both files.
  ASSERT_TRUE(xwin::request_close(windows.front()));
  ASSERT_TRUE(xwin::wait_until([&] { return fs::exists(test::last_url_file(home)); }));
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  ASSERT_FALSE(traced.wait(60s).timed_out);
  const std::string calls = test::read_file(log);

  const fs::path state_file = test::window_state_file(home);
  for (const fs::path& target : {test::last_url_file(home), state_file}) {
    SCOPED_TRACE(target.string());
    // rename("<temporary>", "<target>"): the temporary file is the quoted name before the target.
    const std::string quoted = "\"" + target.string() + "\"";
    std::size_t at = calls.find(quoted);
    ASSERT_NE(at, std::string::npos) << "nothing was renamed onto the file:\n" << calls;
    for (; at != std::string::npos; at = calls.find(quoted, at + 1)) {
      const std::size_t close = calls.rfind('"', at - 1);
      const std::size_t open = calls.rfind('"', close - 1);
      const std::string temporary = calls.substr(open + 1, close - open - 1);
      ASSERT_TRUE(temporary.starts_with(target.string() + ".")) << temporary;
      // fsync(<fd></path>) names the file it flushes.
      const std::size_t synced = calls.find("<" + temporary + ">");
      EXPECT_LT(synced, at) << temporary << " took the name without being synced first";
    }
  }
}

}  // namespace
