#pragma once
// The app's small state files (the last URL, the window state): read without ever blocking or
// holding more than they may, and replaced so that a reader finds the former content or the new
// one, never a part of it, also after a crash or a kill.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/result.hpp"

namespace shell::files {

// The whole content of the regular file at `path`; none when nothing is there. Anything else
// there (a directory, a FIFO, a device), a file larger than `limit` bytes and a failed read are
// errors, each with its reason.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                   std::size_t limit);

// Writes `content` to a private file (mode 0600) beside `target`, flushes it to the disk and
// renames it over `target`. On failure `target` is left as it was and the private file is gone.
Result<void> replace_file(const std::filesystem::path& target, std::string_view content);

// Removes the private files that `replace_file` left beside `target` when its process was killed
// between the write and the rename. One that another process is still writing stays.
void remove_interrupted_replacements(const std::filesystem::path& target);

}  // namespace shell::files
