#pragma once
// System notifications of the page commands.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace app::notification {

// Set once when a notification server answers the app's question on the session bus (some time
// after setup, on the main thread); then notifications go to it directly instead of through the
// shell's notification plugin.
extern std::atomic<bool> NOTIFICATION_DELEGATE_INSTALLED;

// Runs on the main thread only and returns at once; the server is asked whenever one takes its
// name on the bus (also one the bus starts on demand), until one answers. Elsewhere, or while no
// server answers, the flag stays false.
void init(const shell::AppHandle& app);

inline constexpr std::size_t MAX_ID_LENGTH = 64;
inline constexpr std::size_t DEDUPE_CAPACITY = 64;
inline constexpr std::chrono::seconds DEDUPE_WINDOW{1};

// The argument of `send_notification`.
struct NotificationParams {
  std::string id;
  std::string title;
  std::string body;
  std::string icon;  // only the plugin path shows it
  bool silent = false;
};

// The answer of `send_notification`: {"nativeClick": ..., "suppressed": ...}.
struct NotificationOutcome {
  bool native_click = false;
  bool suppressed = false;
  friend bool operator==(const NotificationOutcome&, const NotificationOutcome&) = default;
};

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
shell::Result<void> validate_id(std::string_view id);

// The same title and body from two windows within a second is shown once.
struct DedupeEntry {
  std::string key;  // title, U+001F, body
  std::string label;
  std::chrono::steady_clock::time_point recorded_at;
};

class Dedupe {
 public:
  // Prunes entries a second old or older; a live entry with the same key from another window
  // makes a repeat (nothing recorded); otherwise the entry is recorded, the oldest dropped first
  // when 64 are there.
  bool is_repeat(const std::string& key, const std::string& label,
                 std::chrono::steady_clock::time_point now);
  const std::vector<DedupeEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<DedupeEntry> entries_;
};

// The process-wide list behind its lock.
struct SharedDedupe {
  std::mutex mutex;
  Dedupe list;
};
SharedDedupe& dedupe();

// The key of a message: title, U+001F, body.
std::string dedupe_key(std::string_view title, std::string_view body);

// Shows a notification for the calling window's page and answers through `done` once the server
// has answered for the notification (while the flag is not set, after the server has been asked
// again and the path taken): a refusal is a failure with the server's message, and so is no answer
// within the wait. Called on the main thread, whose main context carries the server's answers.
void send_notification(const shell::Window& window, const shell::AppHandle& app,
                       const NotificationParams& params,
                       std::function<void(shell::Result<NotificationOutcome>)> done);

// Withdraws every delivered notification of that window with this page id.
shell::Result<void> close_notification(const shell::Window& window, const shell::AppHandle& app,
                                       const std::string& id);

// The identifier of a natively delivered notification: label "|" id.
std::string identifier_of(std::string_view label, std::string_view id);

// The desktop's notification server, which stands in for the platform's notification center.
namespace native {
// Delivers on the main thread; fails when the work cannot be sent there or the server has left.
// Otherwise `done` runs later on the main thread with what the server made of it (success too
// when there is no center to deliver to).
shell::Result<void> deliver(const shell::AppHandle& app, std::string title, std::string body,
                            std::string identifier, std::function<void(shell::Result<void>)> done);
shell::Result<void> withdraw(const shell::AppHandle& app, std::string identifier);
// A click on a delivered notification (main thread): brings its window back and runs the page's
// click hook; a closed window or a malformed identifier only drops it.
void did_activate_notification(const shell::AppHandle& app, const std::string& identifier);
}  // namespace native

}  // namespace app::notification
