#pragma once
// Helpers shared by start-up and the page commands.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/core/context.hpp"
#include "shell/core/result.hpp"

namespace app_lib::util {

// Reads the app configuration and then the shell configuration compiled into the program.
// A document that does not read is a fatal stop; the shell document is not read when the app
// document fails.
std::pair<app::config::YarlConfig, shell::ShellConfig> load_embedded_configs();

// ---- downloads ------------------------------------------------------------------------------

// The four short messages of a download, in this order.
enum class DownloadMessageKind { Start, Success, Failure, CannotSave };

// The folder that receives downloads, created with its parents when missing. `configured` is the
// app configuration's `download_dir` (absent when the app holds no configuration): empty means
// the user's Downloads folder, "~" or "~/rest" the home folder (and rest below it), anything
// else must be an absolute path.
shell::Result<std::filesystem::path> get_download_dir(const std::optional<std::string>& configured,
                                                      const shell::Paths& paths);
// The same, with the configuration and the folders of a running app.
shell::Result<std::filesystem::path> get_download_dir(const shell::AppHandle& app);

// A single safe path component from a name that a page or a server suggested: the last
// non-blank piece between "/" or "\" separators, without surrounding white space, control
// characters replaced by "_"; "download" when nothing usable is left.
std::string sanitize_download_filename(std::string_view name);

// `path` when nothing exists there; otherwise the first free name counting a "-N" suffix up
// before the extension (report.pdf -> report-1.pdf -> report-2.pdf). Only a snapshot: the
// caller must still create the file exclusively.
std::string check_file_or_append(const std::string& path);
// The next name in that sequence, whether or not `path` exists; `path` itself when its counter
// is at the largest value.
std::string next_download_candidate(const std::string& path);
// A new counter after the whole stem (x-4294967295.bin -> x-4294967295-1.bin), for a name whose
// own counter can go no higher.
std::string append_download_counter(const std::string& path);

// Whether a language tag asks for the Chinese texts.
bool is_chinese_language(std::string_view language);
// The message of `kind`, in Chinese or English after `language`, or after the environment (LANG,
// LC_ALL, LC_MESSAGES, LANGUAGE, the first that is set) when it is absent.
std::string get_download_message_with_lang(DownloadMessageKind kind,
                                           const std::optional<std::string>& language);

// `text` as a JavaScript string literal (JSON's), so that no text can end the string early or
// add code after it; invalid UTF-8 is replaced.
std::string js_string_literal(std::string_view text);
// The page script that shows `message` as a toast.
std::string toast_script(std::string_view message);
// Shows `message` as a toast in the window's page; a failure is only printed.
void show_toast(const shell::Window& window, std::string_view message);

}  // namespace app_lib::util
