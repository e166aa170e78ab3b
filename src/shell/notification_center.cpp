#include "shell/notification_center.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "shell/desktop_entry.hpp"
#include "shell/internal.hpp"
#include "shell/notifications.hpp"

namespace shell::notifications {
namespace {

struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value) g_variant_unref(value);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

GVariant* hints_for(const Sender& sender, bool silent) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!sender.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(sender.desktop_entry.c_str()));
  if (silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&hints);
}

GVariant* notify_args(const Sender& sender, const std::string& icon, const std::string& title,
                      const std::string& body, bool with_default_action, bool silent) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (with_default_action) {
    // The "default" action is what a click on the bubble invokes.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
  }
  return g_variant_new("(susss@as@a{sv}i)", sender.app_name.c_str(), 0u, icon.c_str(),
                       title.c_str(), body.c_str(), g_variant_builder_end(&actions),
                       hints_for(sender, silent), -1);
}

// The session bus, or none when there is none to ask (GLib would otherwise launch one).
GObjectPtr<GDBusConnection> session_bus() {
  if (!session_bus_present()) return nullptr;
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  ErrorPtr owned(error);
  return bus;
}

// Whether the server reads markup in the body; `then` gets the answer (false when the server
// cannot say) with the connection, on the main loop.
using AfterCapabilities = std::function<void(GDBusConnection*, bool body_markup)>;
void ask_body_markup(GDBusConnection* bus, AfterCapabilities then) {
  g_dbus_connection_call(
      bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "GetCapabilities", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<AfterCapabilities> then(static_cast<AfterCapabilities*>(data));
        GError* error = nullptr;
        VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        ErrorPtr owned(error);
        bool markup = false;
        if (reply) {
          VariantPtr capabilities(g_variant_get_child_value(reply.get(), 0));
          gsize count = 0;
          const gchar** list = g_variant_get_strv(capabilities.get(), &count);
          markup = std::any_of(list, list + count, [](const gchar* capability) {
            return g_strcmp0(capability, "body-markup") == 0;
          });
          g_free(list);
        }
        (*then)(G_DBUS_CONNECTION(source), markup);
      },
      std::make_unique<AfterCapabilities>(std::move(then)).release());
}

// The page's body is plain text, like the title: a server that reads markup in the body gets it
// escaped, so "<b>" and "&" show as written.
std::string body_for(const std::string& body, bool body_markup) {
  if (!body_markup) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  std::string text(escaped);
  g_free(escaped);
  return text;
}

void close_on_server(GDBusConnection* bus, std::uint32_t id) {
  g_dbus_connection_call(bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
}

// Why a Notify has no id: the server's own message when it refused the notification (without
// the name of the D-Bus error that GLib puts before it), else that no answer came.
std::string why_not_shown(GError* error) {
  if (!error) return "the notification server did not answer";
  const GCharPtr name(g_dbus_error_get_remote_error(error));
  if (name && g_dbus_error_strip_remote_error(error))
    return *error->message ? error->message : name.get();
  return std::string("the notification server did not answer: ") + error->message;
}

// Sends one Notify; `done` gets the server's id for it, or why there is none.
void call_notify(GDBusConnection* bus, GVariant* args,
                 std::function<void(Result<std::uint32_t>)> done) {
  using Done = std::function<void(Result<std::uint32_t>)>;
  g_dbus_connection_call(
      bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "Notify", args, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        ErrorPtr owned(error);
        if (!reply) return (*done)(fail(why_not_shown(error)));
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        (*done)(id);
      },
      std::make_unique<Done>(std::move(done)).release());
}

}  // namespace

struct Center::State : std::enable_shared_from_this<State> {
  struct Entry {
    std::string identifier;
    std::uint64_t delivery = 0;  // which delivery made it
    std::uint32_t id = 0;        // the server's id; 0 until the server has answered
    bool withdrawn = false;      // withdrawn before the server answered
  };

  GObjectPtr<GDBusConnection> bus;
  std::atomic<bool> present{true};
  ActivationHandler on_activate;
  std::vector<Entry> entries;  // delivery order
  std::uint64_t deliveries = 0;

  std::vector<Entry>::iterator by_id(std::uint32_t id) {
    return std::find_if(entries.begin(), entries.end(),
                        [id](const Entry& e) { return e.id != 0 && e.id == id; });
  }

  void on_action(std::uint32_t id, const std::string& action) {
    auto it = by_id(id);
    if (it == entries.end()) return;  // not one of the center's
    std::string identifier = std::move(it->identifier);
    entries.erase(it);
    // The click removes the notification, also on servers that keep it after an action.
    close_on_server(bus.get(), id);
    if (action == "default" && on_activate) on_activate(identifier);
  }

  void on_closed(std::uint32_t id) {
    if (auto it = by_id(id); it != entries.end()) entries.erase(it);
  }

  void on_delivered(std::uint64_t delivery, Result<std::uint32_t> id) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [delivery](const Entry& e) { return e.delivery == delivery; });
    if (it == entries.end()) {
      // The server left meanwhile and the center forgot everything.
      if (id) close_on_server(bus.get(), *id);
      return;
    }
    if (!id) {
      entries.erase(it);
    } else if (it->withdrawn) {
      close_on_server(bus.get(), *id);
      entries.erase(it);
    } else {
      it->id = *id;
    }
  }
};

Sender Sender::of(const AppHandle& app) {
  const ShellConfig& config = app.context().config;
  // The desktop entry names its icon after its own id.
  return Sender{display_name(config), desktop_entry_id(config), desktop_entry_id(config)};
}

Center* Center::default_center() {
  if (!AppHandle::is_main_thread()) return nullptr;
  // Made once, on the main thread, so that the server's signals arrive on the main loop.
  static const std::unique_ptr<Center> center = []() -> std::unique_ptr<Center> {
    auto bus = session_bus();
    if (!bus) return nullptr;
    auto state = std::make_shared<State>();
    state->bus = std::move(bus);
    // The callbacks hold the state weakly: the center lives for the whole run anyway.
    using Weak = std::weak_ptr<State>;
    auto free_weak = [](gpointer data) { std::unique_ptr<Weak>(static_cast<Weak*>(data)); };
    g_dbus_connection_signal_subscribe(
        state->bus.get(), SERVER_NAME, SERVER_INTERFACE, nullptr, SERVER_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer data) {
          auto state = static_cast<Weak*>(data)->lock();
          if (!state) return;
          if (g_strcmp0(signal, "ActionInvoked") == 0 &&
              g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            state->on_action(id, action);
          } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                     g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            state->on_closed(id);
          }
        },
        std::make_unique<Weak>(state).release(), free_weak);
    // A server that leaves takes its notifications along; one that comes knows none of ours.
    g_bus_watch_name_on_connection(
        state->bus.get(), SERVER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          if (auto state = static_cast<Weak*>(data)->lock()) state->present.store(true);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto state = static_cast<Weak*>(data)->lock();
          if (!state) return;
          state->present.store(false);
          state->entries.clear();
        },
        std::make_unique<Weak>(state).release(), free_weak);
    return std::make_unique<Center>(std::move(state));
  }();
  return center.get();
}

bool Center::server_present() const { return state_->present.load(); }

bool Center::server_reachable() const {
  if (server_present()) return true;
  // A server the bus activates comes back with the next Notify, also after it quit.
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      state_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, &error));
  ErrorPtr owned(error);
  if (!reply) return false;
  VariantPtr names(g_variant_get_child_value(reply.get(), 0));
  gsize count = 0;
  const gchar** list = g_variant_get_strv(names.get(), &count);
  const bool activatable = std::any_of(
      list, list + count, [](const gchar* name) { return g_strcmp0(name, SERVER_NAME) == 0; });
  g_free(list);
  return activatable;
}

void Center::set_activation_handler(ActivationHandler handler) {
  state_->on_activate = std::move(handler);
}

void Center::deliver(const Sender& sender, const std::string& title, const std::string& body,
                     const std::string& identifier, std::function<void(Result<void>)> done) {
  const std::uint64_t delivery = ++state_->deliveries;
  state_->entries.push_back(State::Entry{identifier, delivery, 0, false});
  struct Pending {
    std::weak_ptr<State> state;
    std::uint64_t delivery;
    std::function<void(Result<void>)> done;
  };
  ask_body_markup(state_->bus.get(), [pending = Pending{state_, delivery, std::move(done)}, sender,
                                      title, body](GDBusConnection* bus, bool body_markup) mutable {
    call_notify(bus,
                notify_args(sender, sender.icon, title, body_for(body, body_markup), true, false),
                [pending = std::move(pending)](Result<std::uint32_t> id) {
                  // Remembered first, so that a click is known once the caller hears.
                  if (auto state = pending.state.lock()) state->on_delivered(pending.delivery, id);
                  pending.done(id ? Result<void>{} : fail(id.error().message));
                });
  });
}

void Center::remove_delivered(const std::string& identifier) {
  auto& entries = state_->entries;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->identifier != identifier) {
      ++it;
    } else if (it->id == 0) {
      it->withdrawn = true;
      ++it;
    } else {
      close_on_server(state_->bus.get(), it->id);
      it = entries.erase(it);
    }
  }
}

std::vector<std::string> Center::delivered() const {
  std::vector<std::string> out;
  for (const auto& entry : state_->entries)
    if (!entry.withdrawn) out.push_back(entry.identifier);
  return out;
}

void show(const Sender& sender, const std::string& title, const std::string& body,
          const std::string& icon, bool silent, std::function<void(Result<void>)> done) {
  if (auto carried = check_texts(title, body, icon); !carried) return done(carried);
  auto bus = session_bus();
  if (!bus) {
    done(fail("no notification server: the session bus is not running"));
    return;
  }
  ask_body_markup(bus.get(), [sender, title, body, icon, silent, done = std::move(done)](
                                 GDBusConnection* bus, bool body_markup) mutable {
    call_notify(bus,
                notify_args(sender, icon.empty() ? sender.icon : icon, title,
                            body_for(body, body_markup), false, silent),
                [done = std::move(done)](Result<std::uint32_t> id) {
                  done(id ? Result<void>{} : fail(id.error().message));
                });
  });
}

}  // namespace shell::notifications
