#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the session bus).
#include <functional>

namespace shell::notifications {

// Asks the notification server for its information without waiting for it: `on_answer` runs
// later, on the calling thread's main context, with whether a server answered within 1 s (a
// server that can be started on demand answers too). Without a session bus it runs at once with
// false; a bus of its own is never started.
void ask_server(std::function<void(bool)> on_answer);

// Whether a session bus is there to ask (GLib would otherwise launch a private one that outlives
// the app).
bool session_bus_present();

}  // namespace shell::notifications
