#pragma once
// Startup notification seen as a launcher sees it: an X client of the tests' own that listens on
// the root window for the messages clients broadcast there (client messages of the types
// _NET_STARTUP_INFO_BEGIN and _NET_STARTUP_INFO, 20 bytes each, one message up to its NUL byte).
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct StartupMessage {
  std::string type;                           // "new", "change", "remove"
  std::map<std::string, std::string> fields;  // "ID" and the others, unquoted and unescaped
};

// Reads one message: its type, a colon, then KEY=VALUE pairs, a value either bare or quoted,
// with a backslash escaping the next character in both; none when it is not of that form.
std::optional<StartupMessage> parse_startup_message(std::string_view text);

class StartupMessages {
 public:
  // Listens on $DISPLAY's root window from the moment it returns; check `listening()`.
  StartupMessages();
  ~StartupMessages();
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;

  bool listening() const;
  // Every complete message so far, in the order they arrived.
  std::vector<StartupMessage> received() const;
  // Waits until a "remove" message for the launch `id` has arrived.
  bool wait_for_removal(const std::string& id, std::chrono::milliseconds timeout) const;
  bool removed(const std::string& id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace test
