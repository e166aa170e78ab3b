/*
 * Keeps the process-wide app handle the tab bar's "+" action opens windows with; set_app_handle
 * writes it once and app_handle reads it, empty until then.
 */
#include "app/tab_bar.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/window.hpp"

namespace app::tab_bar {

namespace {

// APP_HANDLE: set at most once, then read without a lock.
struct AppHandleCell {
  std::once_flag once;
  // Stored with release after the handle is written and read with acquire, so a reader that sees
  // true also sees the handle.
  std::atomic<bool> ready{false};
  shell::AppHandle handle;
};

AppHandleCell& APP_HANDLE() {
  static AppHandleCell cell;
  return cell;
}

}  // namespace

void set_app_handle(const shell::AppHandle& app) {
  auto& cell = APP_HANDLE();
  std::call_once(cell.once, [&] {
    cell.handle = app;
    cell.ready.store(true, std::memory_order_release);
  });
}

std::optional<shell::AppHandle> app_handle() {
  auto& cell = APP_HANDLE();
  if (!cell.ready.load(std::memory_order_acquire)) return std::nullopt;
  return cell.handle;
}

void install_new_tab_action(const shell::Window&) {}

void enable_window_tabbing(const shell::Window&) {}

// Before the handle is set a press only logs and opens nothing.
void new_window_for_tab() {
  if (auto app = app_handle())
    window::open_additional_window_safe(*app);
  else
    std::fprintf(stderr, "[Yarl] The tab bar + button fired before the app handle was ready.\n");
}

}  // namespace app::tab_bar
