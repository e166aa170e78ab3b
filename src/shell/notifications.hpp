#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the session bus).

namespace shell::notifications {

// Whether a notification server answers on the session bus. Never starts a bus of its own.
bool server_available();

// Whether a session bus is there to ask (GLib would otherwise launch a private one that outlives
// the app).
bool session_bus_present();

}  // namespace shell::notifications
