#include "app/notification.hpp"

#include "shell/notifications.hpp"

namespace app::notification {

std::atomic<bool> NOTIFICATION_DELEGATE_INSTALLED{false};

void init(const shell::AppHandle&) {
  if (!shell::AppHandle::is_main_thread()) return;
  if (!shell::notifications::server_available()) return;
  NOTIFICATION_DELEGATE_INSTALLED.store(true, std::memory_order_release);
}

}  // namespace app::notification
