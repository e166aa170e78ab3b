/*
 * Checks for and talks to the desktop's notification server over the session bus through GLib's
 * GDBus, and never lets GLib start a bus of its own. ask_server chains two asynchronous steps,
 * getting the bus and then calling GetServerInformation, and passes one heap-held callback through
 * them as user data. Each step takes the callback back into a unique_ptr and then either releases
 * it to the next step or runs it. watch_server keeps a name watch for the whole run, and
 * check_texts screens a notification's texts before they are sent.
 */
#include "shell/notifications.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace shell::notifications {

bool session_bus_present() {
  // A set variable counts even when it is empty; otherwise the bus socket "bus" in the user
  // runtime dir decides.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  return std::filesystem::exists(std::filesystem::path(g_get_user_runtime_dir()) / "bus");
}

namespace {

using Answer = std::function<void(bool)>;

void on_server_information(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking the pointer back here deletes the callback once this last step returns, whatever the
  // reply was.
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) g_error_free(error);
  // Any reply within CALL_TIMEOUT_MS means true; an error or a timeout means false, and its
  // details are dropped.
  if (reply) g_variant_unref(reply);
  (*answer)(reply != nullptr);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    if (error) g_error_free(error);
    (*answer)(false);
    return;
  }
  // release hands the callback on to on_server_information, so this step's unique_ptr frees
  // nothing.
  g_dbus_connection_call(bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "GetServerInformation",
                         nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                         nullptr, on_server_information, answer.release());
  // Drops the reference that g_bus_get_finish returned, once the call has been queued.
  g_object_unref(bus);
}

}  // namespace

void ask_server(std::function<void(bool)> on_answer) {
  // Checked first, so g_bus_get only runs when a session bus is already there.
  if (!session_bus_present()) {
    on_answer(false);
    return;
  }
  // The answer travels through GLib's callbacks, which own it until the last one runs.
  auto answer = std::make_unique<Answer>(std::move(on_answer));
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, answer.release());
}

void watch_server(std::function<void()> on_appeared) {
  // Without a bus nothing is watched and on_appeared is destroyed here without ever running.
  if (!session_bus_present()) return;
  using Appeared = std::function<void()>;
  // The watch lasts for the run; GLib owns the handler and frees it if the watch ever ends.
  (void)g_bus_watch_name(
      G_BUS_TYPE_SESSION, SERVER_NAME, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        (*static_cast<Appeared*>(data))();
      },
      nullptr, std::make_unique<Appeared>(std::move(on_appeared)).release(),
      [](gpointer data) { std::unique_ptr<Appeared>(static_cast<Appeared*>(data)); });
}

Result<void> check_texts(std::string_view title, std::string_view body, std::string_view icon) {
  const std::pair<const char*, std::string_view> parts[] = {
      {"title", title}, {"body", body}, {"icon", icon}};
  // The parts are checked in order and only the first offender is named: a body "a\0b" with a
  // clean title gives "the body holds a NUL character, …"; empty texts pass.
  for (const auto& [name, text] : parts)
    if (text.find('\0') != std::string_view::npos)
      return fail(std::string("the ") + name +
                  " holds a NUL character, which a notification cannot carry");
  return {};
}

}  // namespace shell::notifications
