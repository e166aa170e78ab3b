#include "app/notification.hpp"

#include "shell/notifications.hpp"

namespace app::notification {

std::atomic<bool> NOTIFICATION_DELEGATE_INSTALLED{false};

// The server is asked without waiting, so that the first page load does not wait for it (a
// silent server would hold the start for the whole 1 s timeout); until it answers, notifications
// take the plugin's path.
void init(const shell::AppHandle&) {
  if (!shell::AppHandle::is_main_thread()) return;
  shell::notifications::ask_server([](bool answered) {
    if (answered) NOTIFICATION_DELEGATE_INSTALLED.store(true, std::memory_order_release);
  });
}

}  // namespace app::notification
