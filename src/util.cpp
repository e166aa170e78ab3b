#include "util.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "app/window.hpp"
#include "shell/core/fatal.hpp"
#include "shell/text.hpp"

namespace embedded {
std::string_view yarl_json();
std::string_view shell_config_json();
}  // namespace embedded

namespace app_lib::util {

namespace fs = std::filesystem;

std::pair<app::config::YarlConfig, shell::ShellConfig> load_embedded_configs() {
  auto config = app::config::YarlConfig::deserialize(embedded::yarl_json());
  if (!config) shell::fatal_stop("Failed to parse yarl config: " + config.error().message);
  auto shell_config = shell::ShellConfig::parse(embedded::shell_config_json());
  if (!shell_config)
    shell::fatal_stop("Failed to parse shell config: " + shell_config.error().message);
  return {std::move(*config), std::move(*shell_config)};
}

// ---- download folder ------------------------------------------------------------------------

shell::Result<fs::path> get_download_dir(const std::optional<std::string>& configured,
                                         const shell::Paths& paths) {
  if (!configured) return shell::fail("Missing app download configuration");
  const std::string& d = *configured;

  fs::path folder;
  if (d.empty()) {
    if (!paths.download_dir || paths.download_dir->empty())
      return shell::fail("The user's download directory is unknown");
    folder = *paths.download_dir;
  } else {
    if (d == "~" || d.starts_with("~/")) {
      if (paths.home_dir.empty()) return shell::fail("The home directory is unknown");
      const std::string rest = d.size() > 2 ? d.substr(2) : std::string();
      if (rest.starts_with("/"))
        return shell::fail("Download directory after ~/ must be relative to the home directory");
      folder = rest.empty() ? paths.home_dir : paths.home_dir / rest;
    } else {
      // "~user/..." is not expanded: it is a relative path like any other.
      folder = d;
    }
    if (!folder.string().starts_with("/") || d.find('\0') != std::string::npos)
      return shell::fail("Download directory must be an absolute path or ~/path");
  }

  std::error_code error;
  // Something else than a folder at the path itself is reported as mkdir reports it.
  const fs::file_status status = fs::status(folder, error);
  error.clear();
  if (fs::exists(status) && !fs::is_directory(status))
    error = std::make_error_code(std::errc::file_exists);
  else
    fs::create_directories(folder, error);
  if (error)
    return shell::fail("Cannot create download directory " + folder.string() + ": " +
                       error.message());
  return folder;
}

shell::Result<fs::path> get_download_dir(const shell::AppHandle& app) {
  auto state = app.state<app::window::MultiWindowState>();
  std::optional<std::string> configured;
  if (state) configured = state->app_config.download_dir;
  return get_download_dir(configured, app.paths());
}

// ---- file names -----------------------------------------------------------------------------

std::string sanitize_download_filename(std::string_view name) {
  // The last piece between separators that is not blank; both slashes separate, whatever the
  // system the name came from.
  std::string_view chosen;
  std::size_t end = name.size();
  for (;;) {
    const std::size_t sep = end == 0 ? std::string_view::npos : name.find_last_of("/\\", end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    chosen = shell::trim_unicode_space(name.substr(begin, end - begin));
    if (!chosen.empty() || sep == std::string_view::npos) break;
    end = sep;
  }
  if (chosen.empty() || chosen == "." || chosen == "..") return "download";
  // Control characters are legal in Linux file names but a NUL would cut the name short at the
  // system call, and line breaks or escapes make the file hard to handle anywhere else.
  std::string out(chosen);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return out;
}

namespace {

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A "-N" counter: decimal digits with an optional leading "+", within 32 bits unsigned.
std::optional<std::uint32_t> parse_counter(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file name as the free-name rule reads it: its folder, its stem and, after the last ".", its
// extension; a leading dot alone (".env") starts a hidden name, not an extension.
struct NameParts {
  std::string parent, stem;
  std::optional<std::string> extension;
};

NameParts split_download_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  NameParts parts;
  parts.parent = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    parts.stem = file.substr(0, dot);
    parts.extension = file.substr(dot + 1);
  } else {
    parts.stem = file;
  }
  return parts;
}

std::string with_stem(const NameParts& parts, const std::string& stem) {
  return parts.parent + stem + (parts.extension ? "." + *parts.extension : std::string());
}

}  // namespace

std::string next_download_candidate(const std::string& path) {
  const NameParts parts = split_download_name(path);
  const std::string& stem = parts.stem;
  std::string new_stem = stem + "-1";
  if (const std::size_t dash = stem.rfind('-'); dash != std::string::npos) {
    if (auto n = parse_counter(std::string_view(stem).substr(dash + 1))) {
      if (*n == UINT32_MAX) return path;
      new_stem = stem.substr(0, dash + 1) + std::to_string(*n + 1);
    }
  }
  return with_stem(parts, new_stem);
}

std::string append_download_counter(const std::string& path) {
  const NameParts parts = split_download_name(path);
  return with_stem(parts, parts.stem + "-1");
}

std::string check_file_or_append(const std::string& path) {
  std::string candidate = path;
  while (exists_following_links(candidate)) {
    std::string next = next_download_candidate(candidate);
    if (next == candidate) return path;
    candidate = std::move(next);
  }
  return candidate;
}

// ---- messages -------------------------------------------------------------------------------

bool is_chinese_language(std::string_view language) {
  return language.starts_with("zh") || language.find("CN") != std::string_view::npos ||
         language.find("TW") != std::string_view::npos ||
         language.find("HK") != std::string_view::npos;
}

namespace {

std::optional<std::string> language_from_environment() {
  // LANG before LC_ALL: the order the messages have always been chosen in.
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
    const char* value = std::getenv(name);
    if (value && shell::is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string get_download_message_with_lang(DownloadMessageKind kind,
                                           const std::optional<std::string>& language) {
  const std::optional<std::string> tag = language ? language : language_from_environment();
  const bool chinese = tag && is_chinese_language(*tag);
  switch (kind) {
    case DownloadMessageKind::Start:
      return chinese ? "开始下载中~" : "Start downloading~";
    case DownloadMessageKind::Success:
      return chinese ? "下载成功，已保存到下载目录~"
                     : "Download successful, saved to download directory~";
    case DownloadMessageKind::Failure:
      return chinese ? "下载失败~" : "Download failed~";
    case DownloadMessageKind::CannotSave:
      return chinese ? "无法保存到下载目录~" : "Cannot save to the download directory~";
  }
  return {};
}

// ---- toasts ---------------------------------------------------------------------------------

std::string js_string_literal(std::string_view text) {
  // A JSON string is a JavaScript string literal: quotes, backslashes and line breaks come out
  // escaped. Invalid UTF-8 is replaced rather than thrown over.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string toast_script(std::string_view message) {
  return "yarlToast(" + js_string_literal(message) + ");";
}

void show_toast(const shell::Window& window, std::string_view message) {
  if (auto shown = window.eval(toast_script(message)); !shown)
    std::fprintf(stderr, "[Yarl] Failed to show toast: %s\n", shown.error().message.c_str());
}

}  // namespace app_lib::util
