#pragma once
// The app's entry in the desktop's launcher (a dock or a panel): its badge. Launchers read the
// com.canonical.Unity.LauncherEntry "Update" signal for "application://<desktop entry file>",
// which carries a count; the badge text shown last stays readable here.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace shell::launcher {

// "application://studio.brenwix.yarl.quillmere.desktop"
std::string app_uri(const ShellConfig& config);

// Shows `text` on the badge, or no badge (main thread only; elsewhere nothing happens). A text of
// decimal digits is shown as that count, kept at `max_count` at most as the app's counts are; any
// other text can only be told as "something is there" (the entry is marked urgent), since the
// signal carries no text.
void set_badge(const AppHandle& app, std::optional<std::string> text, std::int64_t max_count);

// The text applied last, or none when the badge is clear.
std::optional<std::string> badge();

}  // namespace shell::launcher
