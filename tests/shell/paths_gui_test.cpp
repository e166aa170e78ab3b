// The folders the shell resolves for a user whose session never wrote a user-dirs file.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/app.hpp"
#include "support/process.hpp"
#include "support/shell_harness.hpp"
#include "util.hpp"

namespace {

namespace fs = std::filesystem;

// Before the toolkit first reads the folders: a home without config/user-dirs.dirs and without
// a Downloads folder.
const test::TempHome& home = []() -> const test::TempHome& {
  static const test::TempHome home;
  fs::remove(home.path() / "config" / "user-dirs.dirs");
  fs::remove(home.path() / "Downloads");
  home.use_in_this_process();
  return home;
}();

TEST(Paths, WithoutAUserDirsFileDownloadsGoToHomeDownloads) {
  yarl_test::ShellHarness::Setup setup;
  setup.context = yarl_test::test_context({}, {}, {});
  auto harness = yarl_test::ShellHarness::start(std::move(setup));
  ASSERT_TRUE(harness) << harness.error().message;
  const shell::Paths paths = (*harness)->app().paths();
  EXPECT_EQ(paths.download_dir, home.path() / "Downloads");

  // The configured default ("") then works, and makes the folder.
  auto folder = app_lib::util::get_download_dir(std::string(), paths);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, home.path() / "Downloads");
  EXPECT_TRUE(fs::is_directory(*folder));
}

}  // namespace
