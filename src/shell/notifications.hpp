#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the session bus).
#include <functional>
#include <string_view>

#include "shell/core/result.hpp"

namespace shell::notifications {

inline constexpr const char* SERVER_NAME = "org.freedesktop.Notifications";
inline constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
inline constexpr const char* SERVER_INTERFACE = "org.freedesktop.Notifications";
// A server that hangs must not keep a page's promise waiting for long; one that the bus starts on
// demand may take a few seconds to answer its first call.
inline constexpr int CALL_TIMEOUT_MS = 5000;

// Asks the notification server for its information without waiting for it: `on_answer` runs
// later, on the calling thread's main context, with whether a server answered within
// CALL_TIMEOUT_MS (a server that the bus starts on demand is started and answers too). Without a
// session bus it runs at once with false; a bus of its own is never started.
void ask_server(std::function<void(bool)> on_answer);

// From now on for the whole run, runs `on_appeared` on the calling thread's main context each time
// a server takes the name on the session bus, and once soon when one holds it already; when none
// does, the bus is asked to start one it can start on demand. Nothing without a session bus.
void watch_server(std::function<void()> on_appeared);

// D-Bus strings end at a NUL character, so a text that holds one would reach the server cut
// short: such a notification is refused, naming the part that holds it.
Result<void> check_texts(std::string_view title, std::string_view body, std::string_view icon = {});

// Whether a session bus is there to ask (GLib would otherwise launch a private one that outlives
// the app).
bool session_bus_present();

}  // namespace shell::notifications
