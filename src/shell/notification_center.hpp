#pragma once
// The desktop's notification center: org.freedesktop.Notifications on the session bus, seen the
// way the app wants it. It delivers notifications that carry an identifier of the app's choosing
// and the "default" action (a click on the bubble), remembers which server ids it delivered for
// each identifier, withdraws them by identifier, and reports clicks by identifier.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell::notifications {

// What the server is told about the app: its name and its desktop entry, so that a desktop
// groups the notifications under the app, and the name of its icon in the icon theme, which a
// notification shows unless it brings one of its own.
struct Sender {
  std::string app_name;
  std::string desktop_entry;
  std::string icon;
  static Sender of(const AppHandle& app);
};

// Called on the main thread when the user clicks a delivered notification; the notification has
// been removed from the center before.
using ActivationHandler = std::function<void(const std::string& identifier)>;

class Center {
 public:
  // The session bus's center, made on first use; none off the main thread or without a bus.
  static Center* default_center();

  // Whether a server owns the name on the bus, as far as the center has seen (thread-safe).
  bool server_present() const;
  // Whether a notification would reach a server: one owns the name, or the bus starts one on
  // demand (asked of the bus when none is present; main thread).
  bool server_reachable() const;

  // The handler of clicks (main thread). Replaces the previous one.
  void set_activation_handler(ActivationHandler handler);

  // Delivers a notification with the app's icon and the "default" action (main thread); texts
  // that check_texts refuses must not come here. The server's id is remembered under
  // `identifier` once the server answers; then `done` runs on the main thread, failing with the
  // server's message when it refused the notification, or when it did not answer in time
  // (CALL_TIMEOUT_MS for each call to it). A failed delivery is forgotten.
  void deliver(const Sender& sender, const std::string& title, const std::string& body,
               const std::string& identifier, std::function<void(Result<void>)> done);
  // Withdraws every delivered notification with this identifier, also those whose delivery the
  // server has not answered yet (main thread).
  void remove_delivered(const std::string& identifier);
  // The identifiers of the notifications delivered and not yet closed, one per notification, in
  // delivery order (main thread).
  std::vector<std::string> delivered() const;

  struct State;
  explicit Center(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A plain notification without an identifier or action, as the shell's notification plugin shows
// it, with the app's icon when `icon` is empty; `done` gets the outcome on the main thread (at
// once for a text that check_texts refuses), with the same failures as Center::deliver. Never
// blocks.
void show(const Sender& sender, const std::string& title, const std::string& body,
          const std::string& icon, bool silent, std::function<void(Result<void>)> done);

}  // namespace shell::notifications
