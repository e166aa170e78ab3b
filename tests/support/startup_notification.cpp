/*
 * Watches for startup-notification messages on the X root window and parses them into a type and
 * key/value fields. A background thread opens its own display connection and reassembles each
 * message from chunks, keyed by sending window. It hands complete text to State::add, which parses
 * it, appends it under the mutex and wakes waiters. The constructor blocks until the thread
 * reports whether it could connect and select events. The queries read the same list under that
 * mutex, and the destructor sets stop and joins the thread.
 */
#include "support/startup_notification.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace test {

std::optional<StartupMessage> parse_startup_message(std::string_view text) {
  // The type is everything before the first colon and must not be empty: "remove: ID=abc" gives
  // type "remove" and ID "abc".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  StartupMessage message;
  message.type = std::string(text.substr(0, colon));
  std::size_t at = colon + 1;
  auto skip_spaces = [&] {
    while (at < text.size() && text[at] == ' ') ++at;
  };
  // Spaces are skipped before each pair and after the last one, so trailing spaces add no pair.
  for (skip_spaces(); at < text.size(); skip_spaces()) {
    const std::size_t equals = text.find('=', at);
    // A pair without '=' or with an empty key rejects the whole message.
    if (equals == std::string_view::npos || equals == at) return std::nullopt;
    std::string key(text.substr(at, equals - at));
    if (key.find(' ') != std::string::npos) return std::nullopt;
    at = equals + 1;
    std::string value;
    bool quoted = false;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      // A backslash takes the next character literally, inside or outside quotes; a backslash that
      // ends the text is kept as is.
      if (c == '\\' && at + 1 < text.size()) {
        value += text[++at];
      } else if (c == '"') {
        // Quotes only switch whether a space ends the value and are not stored: NAME="My App"
        // gives My App.
        quoted = !quoted;
      } else if (c == ' ' && !quoted) {
        break;
      } else {
        value += c;
      }
    }
    // An unclosed quote rejects the message.
    if (quoted) return std::nullopt;
    // A repeated key keeps its last value.
    message.fields[key] = value;
  }
  return message;
}

struct StartupMessages::State {
  std::atomic<bool> stop{false};
  // Written once by the constructor before it returns, and only read after that.
  bool listening = false;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<StartupMessage> messages;
  std::thread thread;

  void add(const std::string& text) {
    auto parsed = parse_startup_message(text);
    // Text that does not parse is dropped without a record.
    if (!parsed) return;
    {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(*parsed));
    }
    arrived.notify_all();
  }

  void listen(std::promise<bool> ready) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
      ready.set_value(false);
      return;
    }
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    // Senders deliver to the clients that asked for property changes on the root window.
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    // Makes the server apply the event selection before ready is set, so a message sent right
    // after the constructor returns is not missed.
    XSync(display, False);
    ready.set_value(true);
    std::map<Window, std::string> partial;  // by the window each sender sends from
    while (!stop.load()) {
      // Waits up to 50 ms on the connection when nothing is queued, so stop is seen within about
      // that time.
      if (!XPending(display)) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      // Only client messages in 8-bit format carry startup text.
      if (event.type != ClientMessage || event.xclient.format != 8) continue;
      const Atom type = event.xclient.message_type;
      if (type != begin && type != more) continue;
      std::string& text = partial[event.xclient.window];
      // A BEGIN chunk starts a fresh message for its sender and drops any unfinished text.
      if (type == begin) text.clear();
      const char* bytes = event.xclient.data.b;
      // A chunk holding fewer than 20 bytes before its NUL ends the message; a full 20-byte chunk
      // means more chunks follow.
      const std::size_t length = ::strnlen(bytes, sizeof event.xclient.data.b);
      text.append(bytes, length);
      if (length < sizeof event.xclient.data.b) {
        add(text);
        partial.erase(event.xclient.window);
      }
    }
    XCloseDisplay(display);
  }
};

StartupMessages::StartupMessages() : state_(std::make_shared<State>()) {
  std::promise<bool> ready;
  auto listening = ready.get_future();
  state_->thread = std::thread(
      [state = state_, ready = std::move(ready)]() mutable { state->listen(std::move(ready)); });
  // Blocks until the thread has either failed to open the display or selected root-window events.
  state_->listening = listening.get();
}

StartupMessages::~StartupMessages() {
  state_->stop.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

bool StartupMessages::listening() const { return state_->listening; }

std::vector<StartupMessage> StartupMessages::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

namespace {

bool has_removal(const std::vector<StartupMessage>& messages, const std::string& id) {
  for (const auto& message : messages) {
    auto it = message.fields.find("ID");
    // Only a "remove" message whose ID field equals id counts.
    if (message.type == "remove" && it != message.fields.end() && it->second == id) return true;
  }
  return false;
}

}  // namespace

bool StartupMessages::removed(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  return has_removal(state_->messages, id);
}

bool StartupMessages::wait_for_removal(const std::string& id,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked before waiting, so a removal that arrived earlier answers true at
  // once; false when the timeout passes first.
  return state_->arrived.wait_for(lock, timeout, [&] { return has_removal(state_->messages, id); });
}

}  // namespace test
