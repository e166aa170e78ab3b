// The download helpers: folder, file names, messages and the toast script.
#include "util.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app_lib::util::DownloadMessageKind;

// Makes a fresh, uniquely named folder under the system temp directory and removes it with all its
// contents on destruction, ignoring errors, so each case starts empty.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "yarl-util-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why a writable buffer is passed; afterwards
    // tmpl holds the created folder's path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the file, or truncates it, with one byte, so it exists as a regular file.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// ---- get_download_dir -----------------------------------------------------------------------

struct DirCase {
  const char* name;
  std::optional<std::string> configured;  // "{root}" stands for the test's folder
  std::string expected;                   // a folder below {root}, or the error text
  bool error = false;
  bool no_downloads = false;  // the resolver knows no Downloads folder
  bool no_home = false;       // the resolver knows no home folder
};

// Replaces only the first "{root}", and every case uses it at most once: "{root}/dl/inner" with
// root /tmp/yarl-util-ab12cd gives /tmp/yarl-util-ab12cd/dl/inner.
std::string expand(std::string text, const fs::path& root) {
  if (auto at = text.find("{root}"); at != std::string::npos) text.replace(at, 6, root.string());
  return text;
}

// Lets gtest name a failing case by its name instead of printing its fields.
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class DownloadDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(DownloadDirTest, ResolvesAndCreates) {
  const DirCase& c = GetParam();
  TempDir root;
  fs::create_directories(root.path() / "home");
  // A regular file for FileInTheWay and FileAsParent, where a folder has to be made at or below
  // it.
  touch(root.path() / "a-file");
  shell::Paths paths;
  if (!c.no_home) paths.home_dir = root.path() / "home";
  // Deleted since the resolver found it: it is created again.
  if (!c.no_downloads) paths.download_dir = root.path() / "home" / "Downloads";

  std::optional<std::string> configured;
  // An absent setting stays absent, which is the NoConfiguration case; an empty string is a
  // present setting that means the Downloads folder.
  if (c.configured) configured = expand(*c.configured, root.path());
  auto dir = app_lib::util::get_download_dir(configured, paths);

  const std::string expected = expand(c.expected, root.path());
  if (c.error) {
    // If an error was expected but a folder came back, that folder is printed; the error text must
    // then match exactly.
    ASSERT_FALSE(dir) << dir.value();
    EXPECT_EQ(dir.error().message, expected);
    // Nothing appears in the home folder on a refused setting.
    EXPECT_TRUE(fs::is_empty(root.path() / "home"));
  } else {
    ASSERT_TRUE(dir) << dir.error().message;
    // Paths are compared as strings, so the result is not normalised: "~/x/../y" must come back
    // with its ".." in place.
    EXPECT_EQ(dir->string(), expected);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

// Each case runs in its own temp folder. "~" and "~/" mean home itself, "~user" and relative paths
// are refused, and the Nul setting is built with an explicit length of 10 so the byte after the
// NUL is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadDirTest,
    ::testing::Values(
        DirCase{"Empty", "", "{root}/home/Downloads"}, DirCase{"Tilde", "~", "{root}/home"},
        DirCase{"TildeSlash", "~/", "{root}/home"},
        DirCase{"BelowHome", "~/Downloads/app", "{root}/home/Downloads/app"},
        DirCase{"DotsJoinedUnchanged", "~/x/../y", "{root}/home/x/../y"},
        DirCase{"Absolute", "{root}/dl/inner", "{root}/dl/inner"},
        DirCase{"NoConfiguration", std::nullopt, "Missing app download configuration", true},
        DirCase{"DoubleSlashAfterTilde", "~//tmp",
                "Download directory after ~/ must be relative to the home directory", true},
        DirCase{"TildeUser", "~other/dir", "Download directory must be an absolute path or ~/path",
                true},
        DirCase{"Relative", "relative/dir", "Download directory must be an absolute path or ~/path",
                true},
        DirCase{"Nul", std::string("{root}/a\0b", 10),
                "Download directory must be an absolute path or ~/path", true},
        DirCase{"NoDownloadsFolder", "", "The user's download directory is unknown", true, true},
        DirCase{"NoHomeFolder", "~/x", "The home directory is unknown", true, false, true},
        DirCase{"FileInTheWay", "{root}/a-file",
                "Cannot create download directory {root}/a-file: File exists", true},
        DirCase{"FileAsParent", "{root}/a-file/sub",
                "Cannot create download directory {root}/a-file/sub: Not a directory", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sanitize_download_filename -------------------------------------------------------------

struct NameCase {
  std::string input;
  std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class SanitizeTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeTest, KeepsOneSafeComponent) {
  // Each case is a single call and exact comparison; inputs that are empty or wholly dots, spaces
  // or separators must come out as "download".
  EXPECT_EQ(app_lib::util::sanitize_download_filename(GetParam().input), GetParam().expected);
}

// From the cases: the last component after '/' or '\' is kept, trailing separators and Unicode
// white space are trimmed, control characters become '_', and names other systems reserve pass
// through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeTest,
    ::testing::Values(
        NameCase{"report.pdf", "report.pdf"}, NameCase{"a/b/report.pdf", "report.pdf"},
        NameCase{"folder\\name.txt", "name.txt"}, NameCase{"report.pdf/", "report.pdf"},
        NameCase{"../../x.txt", "x.txt"}, NameCase{"..\\..\\x.txt", "x.txt"},
        NameCase{"/etc/passwd", "passwd"}, NameCase{"  notes.txt \t", "notes.txt"},
        NameCase{"\xe3\x80\x80wide.txt\xe3\x80\x80", "wide.txt"},  // U+3000
        // White space as Unicode defines it: U+000B and U+0085 too; U+200B is no space.
        NameCase{"\v\u0085notes.txt\u0085\v", "notes.txt"},
        NameCase{"\u2028\u205fnotes.txt\u1680", "notes.txt"},
        NameCase{"\u200bnotes.txt", "\u200bnotes.txt"},
        NameCase{"my  file (1).txt", "my  file (1).txt"}, NameCase{"a/  /", "a"},
        NameCase{"", "download"}, NameCase{"   ", "download"}, NameCase{".", "download"},
        NameCase{"..", "download"}, NameCase{"x/..", "download"}, NameCase{"/", "download"},
        NameCase{"\\", "download"}, NameCase{".env", ".env"}, NameCase{"...", "..."},
        // Control characters inside the name cannot cut it short or break lines.
        NameCase{std::string("a\0b.txt", 7), "a_b.txt"},
        NameCase{"line\nbreak\x1b[31m.txt", "line_break_[31m.txt"},
        NameCase{"del\x7f.txt", "del_.txt"},
        // Names reserved on other systems are ordinary names here.
        NameCase{"CON", "CON"}, NameCase{"nul.txt", "nul.txt"}, NameCase{"报告.pdf", "报告.pdf"}));

// ---- check_file_or_append -------------------------------------------------------------------

struct FreeNameCase {
  std::vector<std::string> existing;  // file names in the folder
  std::string input;
  std::string expected;
};

void PrintTo(const FreeNameCase& c, std::ostream* os) { *os << c.input; }

class FreeNameTest : public ::testing::TestWithParam<FreeNameCase> {};

TEST_P(FreeNameTest, CountsUpTheSuffix) {
  TempDir dir;
  // Each listed name is created in a fresh folder before the candidate is asked for.
  for (const auto& name : GetParam().existing) touch(dir.path() / name);
  // The base ends in "/", so folder, input and expected join as plain strings.
  const std::string base = dir.path().string() + "/";
  EXPECT_EQ(app_lib::util::check_file_or_append(base + GetParam().input),
            base + GetParam().expected);
}

// From the cases: a trailing "-N" counts up from N, losing leading zeros; the suffix goes before
// the last extension, and a leading dot does not start one. A number above 4294967295 is part of
// the name, and where counting would go past 4294967295 the input comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeNameTest,
    ::testing::Values(FreeNameCase{{}, "report.pdf", "report.pdf"},
                      FreeNameCase{{"report.pdf"}, "report.pdf", "report-1.pdf"},
                      FreeNameCase{{"report.pdf", "report-1.pdf"}, "report.pdf", "report-2.pdf"},
                      FreeNameCase{{"report-7.pdf"}, "report-7.pdf", "report-8.pdf"},
                      FreeNameCase{{"data-007.csv"}, "data-007.csv", "data-8.csv"},
                      FreeNameCase{{"my-file.txt"}, "my-file.txt", "my-file-1.txt"},
                      FreeNameCase{{"name-"}, "name-", "name--1"},
                      FreeNameCase{{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
                      FreeNameCase{{".env"}, ".env", ".env-1"},
                      FreeNameCase{{".env", ".env-1"}, ".env", ".env-2"},
                      FreeNameCase{{".config.json"}, ".config.json", ".config-1.json"},
                      FreeNameCase{{"notes."}, "notes.", "notes-1."},
                      FreeNameCase{{"README"}, "README", "README-1"},
                      FreeNameCase{{"v-+3.txt"}, "v-+3.txt", "v-4.txt"},
                      FreeNameCase{{"x-4294967296.bin"}, "x-4294967296.bin", "x-4294967296-1.bin"},
                      FreeNameCase{{"x-4294967295.bin"}, "x-4294967295.bin", "x-4294967295.bin"},
                      FreeNameCase{{"x-4294967294.bin", "x-4294967295.bin"},
                                   "x-4294967294.bin",
                                   "x-4294967294.bin"},
                      FreeNameCase{{"a-b-2.txt"}, "a-b-2.txt", "a-b-3.txt"}));

// A symlink whose target is missing counts as a free name, yet the next candidate after it is
// still link-1.txt.
TEST(FreeName, DanglingLinkCountsAsFree) {
  TempDir dir;
  fs::create_symlink(dir.path() / "missing-target", dir.path() / "link.txt");
  const std::string path = (dir.path() / "link.txt").string();
  EXPECT_EQ(app_lib::util::check_file_or_append(path), path);
  EXPECT_EQ(app_lib::util::next_download_candidate(path), (dir.path() / "link-1.txt").string());
}

TEST(FreeName, NameWithoutFolder) {
  // A bare file name with no folder still gets its suffix before the extension.
  EXPECT_EQ(app_lib::util::next_download_candidate("report.pdf"), "report-1.pdf");
}

// ---- messages -------------------------------------------------------------------------------

TEST(DownloadMessages, EveryKindInBothLanguages) {
  using app_lib::util::get_download_message_with_lang;
  // The expected English and Chinese text for every message kind.
  const std::map<DownloadMessageKind, std::pair<std::string, std::string>> texts = {
      {DownloadMessageKind::Start, {"Start downloading~", "开始下载中~"}},
      {DownloadMessageKind::Success,
       {"Download successful, saved to download directory~", "下载成功，已保存到下载目录~"}},
      {DownloadMessageKind::Failure, {"Download failed~", "下载失败~"}},
      {DownloadMessageKind::CannotSave,
       {"Cannot save to the download directory~", "无法保存到下载目录~"}},
  };
  for (const auto& [kind, pair] : texts) {
    EXPECT_EQ(get_download_message_with_lang(kind, "en-US"), pair.first);
    EXPECT_EQ(get_download_message_with_lang(kind, "zh-CN"), pair.second);
  }
}

TEST(DownloadMessages, LanguageTest) {
  // Per the table: a language of zh, or a region of CN, TW or HK after '-' or '_', counts as
  // Chinese; the match is case-sensitive, so "ZH" and "en-cn" do not.
  const std::map<std::string, bool> chinese = {
      {"zh-Hans", true},      {"zh_TW.UTF-8", true}, {"zh", true},  {"en_HK", true},
      {"fr-CN", true},        {"en-TW", true},       {"ZH", false}, {"Chinese", false},
      {"en_US.UTF-8", false}, {"C", false},          {"", false},   {"en-cn", false},
  };
  for (const auto& [tag, expected] : chinese) {
    EXPECT_EQ(app_lib::util::is_chinese_language(tag), expected) << tag;
    EXPECT_EQ(app_lib::util::get_download_message_with_lang(DownloadMessageKind::Failure, tag),
              expected ? "下载失败~" : "Download failed~")
        << tag;
  }
}

// The environment is process-wide, so every case of it lives in this one test.
TEST(DownloadMessages, EnvironmentOrder) {
  // The four variables are saved here and restored at the end, so this test leaves the process
  // environment as it found it.
  const char* names[] = {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : names)
    if (const char* value = getenv(name))
      saved[name] = value;
    else
      saved[name] = std::nullopt;

  struct EnvCase {
    std::map<std::string, std::optional<std::string>> env;
    bool chinese;
  };
  // Per the cases, the variables are read in this array's order, an empty value stops the search,
  // and a value that is not valid UTF-8 is skipped.
  const std::vector<EnvCase> cases = {
      {{}, false},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, false},  // LANG first
      {{{"LANG", ""}, {"LC_ALL", "zh_CN"}}, false},                   // empty stops the search
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANGUAGE", "en"}}, true},
      {{{"LC_MESSAGES", "zh_TW"}}, true},
      {{{"LANGUAGE", "zh"}}, true},
      {{{"LANG", "\xff\xfe"}, {"LC_ALL", "zh_CN"}}, true},  // not Unicode: skipped
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All four are cleared before each case, so one case's settings cannot leak into the next.
    for (const char* name : names) unsetenv(name);
    // value is dereferenced without a check, which holds because every case gives each variable it
    // lists a value.
    for (const auto& [name, value] : cases[i].env) setenv(name.c_str(), value->c_str(), 1);
    EXPECT_EQ(
        app_lib::util::get_download_message_with_lang(DownloadMessageKind::Start, std::nullopt),
        cases[i].chinese ? "开始下载中~" : "Start downloading~")
        << "case " << i;
    // A language given by the page wins over the environment.
    EXPECT_EQ(app_lib::util::get_download_message_with_lang(DownloadMessageKind::Start, "en"),
              "Start downloading~");
  }

  // Restores each variable as saved: set back to its old value, or removed if it was unset.
  for (const auto& [name, value] : saved)
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
}

// ---- the toast script -----------------------------------------------------------------------

TEST(ToastScript, MessageStaysOneStringLiteral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Download failed~", R"(yarlToast("Download failed~");)"},
      {"下载失败~", "yarlToast(\"下载失败~\");"},
      {R"(a"); alert(1); (")", R"(yarlToast("a\"); alert(1); (\"");)"},
      {R"(back\slash\")", R"(yarlToast("back\\slash\\\"");)"},
      {"two\nlines\r", R"(yarlToast("two\nlines\r");)"},
      {std::string("nul\0tab\t", 8), R"(yarlToast("nul\u0000tab\t");)"},
      {"</script>", R"(yarlToast("</script>");)"},
  };
  for (const auto& [message, script] : cases)
    EXPECT_EQ(app_lib::util::toast_script(message), script);
}

TEST(ToastScript, InvalidUtf8IsReplaced) {
  // The invalid byte 0xff becomes U+FFFD, written in UTF-8 as EF BF BD.
  EXPECT_EQ(app_lib::util::toast_script("a\xff"), "yarlToast(\"a\xef\xbf\xbd\");");
}

TEST(ShowToast, WindowWithoutWebViewOnlyPrints) {
  // A default-constructed Window has no web view, so show_toast can only report the message on
  // stderr, which is captured here and checked.
  testing::internal::CaptureStderr();
  app_lib::util::show_toast(shell::Window(), "Download failed~");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[Yarl] Failed to show toast: ")) << err;
}

}  // namespace
