// Downloads that the engine saves, cut off when the app dies, seen from outside: a real app build
// downloads a file from a slow server into its download folder, an ordinary one or a FAT file
// system, and is killed with SIGKILL in the middle; the download of its next launch clears up
// what the killed ones left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_session.hpp"
#include "support/fat_folder.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace xwin = test::xwin;
using namespace std::chrono_literals;
using test::bin;

constexpr std::uint16_t kPort = 47858;  // yarl-test-downloads
constexpr const char* kBuild = "yarl-test-downloads";

// Once loaded, the start page goes to an attachment, which the engine downloads; the page stays.
const std::string kPage =
    test::fixture_page("Quillmere downloads",
                       "addEventListener('load', () => { location.href = '/files/report.pdf'; });");

const std::string kReport = test::HttpResponse::pattern(0, 64 * 1024);

// The report as an attachment.
test::HttpResponse report() {
  auto response = test::HttpResponse::text(200, kReport, "application/pdf");
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.pdf\"");
  return response;
}

bool is_private_folder(const fs::path& path) {
  return path.filename().string().starts_with(".yarl-download-") && fs::is_directory(path);
}

// The private folders of downloads in `folder`, each with the names of the files it holds.
std::map<std::string, std::set<std::string>> private_folders(const fs::path& folder) {
  std::map<std::string, std::set<std::string>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!is_private_folder(entry.path())) continue;
    auto& files = found[entry.path().filename().string()];
    for (const auto& file : fs::directory_iterator(entry.path(), error))
      files.insert(file.path().filename().string());
  }
  return found;
}

// The files in `folder`, by name, with their contents.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    files[entry.path().filename().string()] = test::file_content(entry.path()).value_or("");
  return files;
}

// The fields of a process's /proc stat file after its name in parentheses (the state, then the
// parent's id, ...), or none once it is gone.
std::optional<std::string> stat_fields(const fs::path& process) {
  const auto stat = test::file_content(process / "stat");
  if (!stat) return std::nullopt;
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) return std::nullopt;
  return stat->substr(name_end + 2);
}

// The process's state letter ('Z' for a zombie), or none once it is gone.
std::optional<char> process_state(pid_t pid) {
  const auto fields = stat_fields("/proc/" + std::to_string(pid));
  if (!fields) return std::nullopt;
  return fields->front();
}

// Every process that `pid` started, and every one that those started: the engine's processes.
std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto after_name = stat_fields(entry.path());
    if (!after_name) continue;
    std::istringstream fields(*after_name);
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next{pid};
  while (!next.empty()) {
    const pid_t at = next.back();
    next.pop_back();
    for (pid_t child : children[at]) {
      found.push_back(child);
      next.push_back(child);
    }
  }
  return found;
}

bool gone(pid_t pid) {
  const auto state = process_state(pid);
  return !state || *state == 'Z';
}

enum class Crash {
  App,           // the app's own process only: the engine's processes outlive it a moment
  AppAndEngine,  // every process of it at once, as at a power cut
};

// Launches the build in `home`; once its download has started writing in its private folder,
// kills it as `crash` says and waits until none of its processes is left. The report stops after
// its first piece until then.
void crash_mid_download(test::TestSite& site, const test::TempHome& home, const fs::path& folder,
                        Crash crash) {
  std::promise<void> killed;
  auto held = report();
  held.piece_size = 1024;
  held.after_first_piece = [ended = killed.get_future().share()] { ended.wait_for(60s); };
  site.server().route("/files/report.pdf", held);
  struct Release {
    std::promise<void>& killed;
    ~Release() { killed.set_value(); }
  } release{killed};
  const auto before = private_folders(folder);
  test::AppRun app(bin(kBuild), home);
  ASSERT_TRUE(xwin::wait_until(
      [&] {
        for (const auto& [name, files] : private_folders(folder))
          if (!before.contains(name) && !files.empty()) return true;
        return false;
      },
      60s))
      << "the download wrote nothing into a private folder";
  const std::vector<pid_t> engine = descendants(app.pid());
  ASSERT_FALSE(engine.empty());
  // Stopped first, so that the app sees none of its engine's processes end.
  ::kill(app.pid(), SIGSTOP);
  if (crash == Crash::AppAndEngine)
    for (pid_t pid : engine) ::kill(pid, SIGKILL);
  ::kill(app.pid(), SIGKILL);
  const auto ended = app.child().wait(10s);
  EXPECT_TRUE(ended.signalled && ended.signal == SIGKILL);
  EXPECT_TRUE(
      xwin::wait_until([&] { return std::all_of(engine.begin(), engine.end(), gone); }, 60s))
      << "the engine's processes outlived the app";
}

class DownloadLeftovers : public ::testing::TestWithParam<bool> {};

// A kill of every process of the app leaves the unfinished file in its private folder; a kill of
// the app alone leaves the folder empty. Each launch's download takes away what was left empty
// and keeps the folder that holds a file, with that file, for the user.
TEST_P(DownloadLeftovers, TheNextDownloadRemovesWhatAKillLeftEmptyAndKeepsTheRest) {
  test::TestSite site(kPort, kPage);
  test::TempHome home;
  std::optional<test::FatFolder> fat;
  fs::path folder = home.path() / "Downloads";
  if (GetParam()) {
    fat.emplace();
    folder = fat->path();
    std::ofstream(home.path() / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << folder.string() << "\"\n";
  }

  crash_mid_download(site, home, folder, Crash::AppAndEngine);
  const auto after_all = private_folders(folder);
  ASSERT_EQ(after_all.size(), 1u);
  const std::string kept = after_all.begin()->first;
  ASSERT_FALSE(after_all.begin()->second.empty()) << "no unfinished file left";
  const auto unfinished = files_of(folder / kept);

  // The engine's network process, left without its app, removes its unfinished file: on a FUSE
  // file system once that has heard the file closed (until then it stands under a hidden name).
  crash_mid_download(site, home, folder, Crash::App);
  auto left = private_folders(folder);
  ASSERT_EQ(left.size(), 2u);
  ASSERT_EQ(left.count(kept), 1u) << "the private folder with the unfinished file was removed";
  left.erase(kept);
  const std::string emptied = left.begin()->first;
  std::set<std::string> in_emptied;
  EXPECT_TRUE(xwin::wait_until(
      [&] {
        in_emptied = private_folders(folder)[emptied];
        return in_emptied.empty();
      },
      30s))
      << "the engine left its unfinished file: " << *in_emptied.begin();

  site.server().route("/files/report.pdf", report());
  test::AppRun app(bin(kBuild), home);
  EXPECT_TRUE(
      xwin::wait_until([&] { return test::file_content(folder / "report.pdf") == kReport; }, 60s))
      << "the next download was not saved";
  EXPECT_TRUE(xwin::wait_until([&] { return private_folders(folder).size() == 1; }, 30s));
  const auto after = private_folders(folder);
  EXPECT_EQ(after.count(emptied), 0u) << "the empty private folder stayed";
  EXPECT_EQ(after.count(kept), 1u) << "the private folder with the unfinished file was removed";
  EXPECT_EQ(files_of(folder / kept), unfinished);
  for (const auto& [name, content] : unfinished)
    std::printf("[ leftover ] %s/%s, %zu bytes\n", kept.c_str(), name.c_str(), content.size());
  app.child().stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(FolderKinds, DownloadLeftovers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fat" : "Ordinary"; });

}  // namespace
