#pragma once
// System notifications of the page commands.
#include <atomic>

#include "shell/app.hpp"

namespace app::notification {

// Set once when a notification server answers setup's question on the session bus (some time
// after setup, on the main thread); then notifications go to it directly instead of through the
// shell's notification plugin.
extern std::atomic<bool> NOTIFICATION_DELEGATE_INSTALLED;

// Runs on the main thread only and returns at once; elsewhere, or without a server, the flag
// stays false.
void init(const shell::AppHandle& app);

}  // namespace app::notification
