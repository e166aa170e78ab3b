#pragma once
// System notifications of the page commands.
#include <atomic>

#include "shell/app.hpp"

namespace app::notification {

// Set once by setup when a notification server answers on the session bus; then notifications
// go to it directly instead of through the shell's notification plugin.
extern std::atomic<bool> NOTIFICATION_DELEGATE_INSTALLED;

// Runs on the main thread only; elsewhere, or without a server, nothing happens.
void init(const shell::AppHandle& app);

}  // namespace app::notification
