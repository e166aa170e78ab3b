// The OAuth loopback plugin: a one-page HTTP server on 127.0.0.1 that receives a sign-in
// redirect. It starts only on its own "start" command (which answers the port) and stops on
// "cancel"; nothing is listening before that.
#include <gio/gio.h>

#include <map>
#include <mutex>

#include "shell/internal.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// Shared by every copy of the command through a shared_ptr; the map keeps each started service
// alive under its port, and the mutex guards it across commands.
struct Servers {
  std::mutex mutex;
  std::map<guint16, GObjectPtr<GSocketService>> by_port;
};

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  // Every connection gets this same page, and the request itself is never read.
  static constexpr std::string_view reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
      "<!doctype html><p>You may close this window now.</p>";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, reply.data(), reply.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  // TRUE tells GLib the connection was handled here.
  return TRUE;
}

}  // namespace

Plugin oauth() {
  auto servers = std::make_shared<Servers>();
  Plugin plugin;
  plugin.name = "oauth";
  plugin.command = [servers](std::string_view op, const InvokeRequest& request,
                             const Responder& responder) {
    if (op == "start") {
      GObjectPtr<GSocketService> service(g_socket_service_new());
      GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
      // Port 0 lets the system pick a free port; bound receives the address actually taken.
      GObjectPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), 0));
      GSocketAddress* bound = nullptr;
      GError* error = nullptr;
      if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(),
                                         G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                         &bound, &error)) {
        responder.reject(error ? error->message : "cannot listen");
        if (error) g_error_free(error);
        return true;
      }
      // The port the page will be told, for example 41873 when 0 was asked for.
      guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
      // The handler is connected before the service starts, so the first redirect is not missed.
      g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), nullptr);
      g_socket_service_start(service.get());
      std::lock_guard lock(servers->mutex);
      // Stored before resolving, so a "cancel" that follows the answer finds the port.
      servers->by_port[port] = std::move(service);
      responder.resolve(port);
      return true;
    }
    if (op == "cancel") {
      // A missing port reads as 0, which no server has because bound ports are never 0. A cancel
      // for an unknown port still resolves with null.
      guint16 port = request.args.value("port", guint16{0});
      std::lock_guard lock(servers->mutex);
      if (auto it = servers->by_port.find(port); it != servers->by_port.end()) {
        g_socket_service_stop(it->second.get());
        g_socket_listener_close(G_SOCKET_LISTENER(it->second.get()));
        // Erasing drops the map's reference to the stopped service.
        servers->by_port.erase(it);
      }
      responder.resolve(nullptr);
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace shell::plugins
