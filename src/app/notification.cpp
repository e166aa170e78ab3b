#include "app/notification.hpp"

#include <algorithm>

#include "shell/notification_center.hpp"
#include "shell/notifications.hpp"

namespace app::notification {

std::atomic<bool> NOTIFICATION_DELEGATE_INSTALLED{false};

namespace {

void record_answer(bool answered) {
  if (answered) NOTIFICATION_DELEGATE_INSTALLED.store(true, std::memory_order_release);
}

}  // namespace

// The server is asked without waiting, so that the first page load does not wait for it, and
// asked again whenever one takes its name on the bus: one that the bus starts slowly or that
// comes after the start is still found. Until one answers, notifications ask it themselves.
void init(const shell::AppHandle&) {
  if (!shell::AppHandle::is_main_thread()) return;
  shell::notifications::watch_server([] {
    if (!NOTIFICATION_DELEGATE_INSTALLED.load(std::memory_order_acquire))
      shell::notifications::ask_server(record_answer);
  });
}

shell::Result<void> validate_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ID_LENGTH)
    return shell::fail("Notification id must be 1-" + std::to_string(MAX_ID_LENGTH) +
                       " characters");
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return shell::fail("Notification id must be alphanumeric, '-' or '_'");
  }
  return {};
}

bool Dedupe::is_repeat(const std::string& key, const std::string& label,
                       std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const DedupeEntry& entry) {
    const auto age = now > entry.recorded_at ? now - entry.recorded_at
                                             : std::chrono::steady_clock::duration::zero();
    return age >= DEDUPE_WINDOW;
  });
  for (const auto& entry : entries_)
    if (entry.key == key && entry.label != label) return true;
  if (entries_.size() >= DEDUPE_CAPACITY) entries_.erase(entries_.begin());
  entries_.push_back(DedupeEntry{key, label, now});
  return false;
}

SharedDedupe& dedupe() {
  static SharedDedupe shared;
  return shared;
}

std::string dedupe_key(std::string_view title, std::string_view body) {
  std::string key(title);
  key += '\x1f';
  key += body;
  return key;
}

std::string identifier_of(std::string_view label, std::string_view id) {
  std::string identifier(label);
  identifier += '|';
  identifier += id;
  return identifier;
}

namespace {

using Done = std::function<void(shell::Result<NotificationOutcome>)>;

// A notification that was not shown: the server refused it or did not answer, or its texts
// cannot travel to it. Not a dispatch failure: the work reached the main thread.
shell::Result<NotificationOutcome> not_shown(const shell::Error& why) {
  return shell::fail("Failed to show notification: " + why.message);
}

// The page hears of the notification once the server has answered for it.
auto answer_when_shown(Done done, NotificationOutcome outcome) {
  return [done = std::move(done), outcome](shell::Result<void> shown) {
    done(shown ? shell::Result<NotificationOutcome>(outcome) : not_shown(shown.error()));
  };
}

void show_with_plugin(const shell::AppHandle& app, const NotificationParams& params, Done done) {
  shell::notifications::show(shell::notifications::Sender::of(app), params.title, params.body,
                             params.icon, params.silent,
                             answer_when_shown(std::move(done), NotificationOutcome{false, false}));
}

void deliver_natively(const std::string& label, const shell::AppHandle& app,
                      const NotificationParams& params, const Done& done) {
  const std::string key = dedupe_key(params.title, params.body);
  const auto now = std::chrono::steady_clock::now();
  bool repeat = false;
  {
    auto& shared = dedupe();
    std::lock_guard lock(shared.mutex);
    repeat = shared.list.is_repeat(key, label, now);
  }
  if (repeat) return done(NotificationOutcome{false, true});

  // The de-duplication entry stays recorded whatever the server makes of it.
  if (auto dispatched =
          native::deliver(app, params.title, params.body, identifier_of(label, params.id),
                          answer_when_shown(done, NotificationOutcome{true, false}));
      !dispatched)
    return done(shell::fail("Failed to dispatch notification: " + dispatched.error().message));
}

}  // namespace

void send_notification(const shell::Window& window, const shell::AppHandle& app,
                       const NotificationParams& params, Done done) {
  if (auto valid = validate_id(params.id); !valid) return done(std::unexpected(valid.error()));
  // Refused before either path, so that a message no window can show is never recorded.
  if (auto carried = shell::notifications::check_texts(params.title, params.body); !carried)
    return done(not_shown(carried.error()));

  if (NOTIFICATION_DELEGATE_INSTALLED.load(std::memory_order_acquire))
    return deliver_natively(window.label(), app, params, done);
  // No server has answered yet: this notification asks before it takes a path, so that one the
  // bus is still starting gets it with its click.
  shell::notifications::ask_server(
      [label = window.label(), app, params, done = std::move(done)](bool answered) mutable {
        record_answer(answered);
        if (NOTIFICATION_DELEGATE_INSTALLED.load(std::memory_order_acquire))
          return deliver_natively(label, app, params, done);
        show_with_plugin(app, params, std::move(done));
      });
}

shell::Result<void> close_notification(const shell::Window& window, const shell::AppHandle& app,
                                       const std::string& id) {
  if (auto valid = validate_id(id); !valid) return valid;
  if (auto withdrawn = native::withdraw(app, identifier_of(window.label(), id)); !withdrawn)
    return shell::fail("Failed to withdraw notification: " + withdrawn.error().message);
  return {};
}

namespace native {

namespace {

// The click handler holds the app weakly: the center outlives any one app of the process.
void route_clicks(shell::notifications::Center& center, const shell::AppHandle& app) {
  center.set_activation_handler(
      [weak = std::weak_ptr<shell::AppImpl>(app.impl())](const std::string& identifier) {
        if (auto impl = weak.lock()) did_activate_notification(shell::AppHandle(impl), identifier);
      });
}

}  // namespace

shell::Result<void> deliver(const shell::AppHandle& app, std::string title, std::string body,
                            std::string identifier, std::function<void(shell::Result<void>)> done) {
  if (auto* center = shell::notifications::Center::default_center();
      center && !center->server_reachable())
    return shell::fail("the notification server has left the session bus");
  return app.run_on_main_thread([app, title = std::move(title), body = std::move(body),
                                 identifier = std::move(identifier), done = std::move(done)] {
    auto* center = shell::AppHandle::is_main_thread()
                       ? shell::notifications::Center::default_center()
                       : nullptr;
    // No center to deliver to: nothing happens, and that is no failure.
    if (!center) return done({});
    route_clicks(*center, app);
    center->deliver(shell::notifications::Sender::of(app), title, body, identifier, done);
  });
}

shell::Result<void> withdraw(const shell::AppHandle& app, std::string identifier) {
  return app.run_on_main_thread([identifier = std::move(identifier)] {
    if (!shell::AppHandle::is_main_thread()) return;
    if (auto* center = shell::notifications::Center::default_center())
      center->remove_delivered(identifier);
  });
}

void did_activate_notification(const shell::AppHandle& app, const std::string& identifier) {
  const auto bar = identifier.find('|');
  if (bar == std::string::npos) return;
  const std::string label = identifier.substr(0, bar);
  const std::string id = identifier.substr(bar + 1);
  if (!validate_id(id)) return;
  auto window = app.get_window(label);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  (void)window->eval("window.__yarlNotificationClick && window.__yarlNotificationClick('" + id +
                     "')");
}

}  // namespace native

}  // namespace app::notification
