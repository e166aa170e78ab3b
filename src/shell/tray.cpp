// The tray: a StatusNotifierItem of our own on the session bus, with its menu exported over
// com.canonical.dbusmenu, registered with the desktop's org.kde.StatusNotifierWatcher whenever
// one is there. An item of our own (rather than an indicator library) receives the panel's
// `Activate` for a primary click, which is what the app's click handler needs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "shell/internal.hpp"

namespace shell {

// The state behind one tray item. It is owned through a shared_ptr in the app's tray_icons, and
// its raw pointer is the user data of both exported objects and of the watcher watch. Those
// registrations must therefore end before it is freed, which the destructor does.
struct TrayImpl {
  std::string id;
  TrayOptions options;
  std::weak_ptr<AppImpl> app;
  std::string item_id;  // the app's identifier: what a panel remembers the item by
  std::string title;
  // The well-known name this item owns on its own connection,
  // "org.kde.StatusNotifierItem-<pid>-<n>". It is also the string handed to the watcher when
  // registering.
  std::string bus_name;
  GObjectPtr<GDBusConnection> bus;
  // GIO handles for the two registered objects, the owned name and the watcher watch. Zero means
  // the step never happened, so the destructor skips it.
  guint item_object = 0, menu_object = 0, name_owner = 0, watcher_watch = 0;

  // Releases only the handles that are nonzero. The watch and the name go first, then both
  // objects, and the connection is closed last, after nothing on it refers to this struct any
  // more.
  ~TrayImpl() {
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (name_owner) g_bus_unown_name(name_owner);
    if (bus && item_object) g_dbus_connection_unregister_object(bus.get(), item_object);
    if (bus && menu_object) g_dbus_connection_unregister_object(bus.get(), menu_object);
    if (bus) g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  }
};

namespace {

// Where the item object lives on its connection. MENU_PATH is what the item's Menu property points
// panels to.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
// Used both as the watcher's bus name and as its interface name when registering.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// Exactly two interfaces, in this order: build_tray registers interfaces[0] at ITEM_PATH and
// interfaces[1] at MENU_PATH.
constexpr const char* INTROSPECTION = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed once, on the first call, and kept for the life of the process. Every tray shares it.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  return info;
}

// Numbers each tray as it is built, starting at 1. The same n names both the tray id "tray-n" and
// the end of its bus name.
std::atomic<unsigned> tray_counter{0};

// The pixmaps a panel picks its size from: ARGB32 in network byte order, the image itself when
// small, else a few sizes scaled down from it.
GVariant* pixmaps(const std::optional<OwnedImage>& image) {
  // Starts an a(iiay) list. With no usable image it ends empty rather than failing.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The buffer must hold width*height*4 bytes. For example, a 64x64 icon needs at least 16384
  // bytes, or no pixmap is sent.
  if (image && image->width > 0 && image->height > 0 &&
      image->rgba.size() >= std::size_t{image->width} * image->height * 4) {
    // Wraps the caller's bytes without copying them and with no destroy function. It stays valid
    // only while `image` does, which covers this call.
    GObjectPtr<GdkPixbuf> source(gdk_pixbuf_new_from_data(
        image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image->width),
        static_cast<int>(image->height), static_cast<int>(image->width * 4), nullptr, nullptr));
    std::vector<int> sizes;
    const int largest = static_cast<int>(std::max(image->width, image->height));
    // Example: a 48x32 image gives one size, 48, which equals largest, so it is sent unscaled at
    // 48x32. A 300x200 image gives 128, 64 and 32, each scaled to a size-by-size square.
    if (largest <= 128)
      sizes.push_back(largest);
    else
      sizes = {128, 64, 32};
    for (int size : sizes) {
      GObjectPtr<GdkPixbuf> scaled(
          size == largest ? GDK_PIXBUF(g_object_ref(source.get()))
                          : gdk_pixbuf_scale_simple(source.get(), size, size, GDK_INTERP_BILINEAR));
      // Width and height are read back from the pixbuf, so the unscaled case keeps its own aspect.
      const int w = gdk_pixbuf_get_width(scaled.get()), h = gdk_pixbuf_get_height(scaled.get());
      const int stride = gdk_pixbuf_get_rowstride(scaled.get());
      const guchar* pixels = gdk_pixbuf_get_pixels(scaled.get());
      std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Rows of the pixbuf may be padded to the rowstride. The output is packed tightly at w*4
          // bytes per row.
          const guchar* p = pixels + y * stride + x * 4;
          guchar* q = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
          // RGBA in, A R G B out: alpha moves to the first byte, which is ARGB32 in big-endian
          // byte order.
          q[0] = p[3];
          q[1] = p[0];
          q[2] = p[1];
          q[3] = p[2];
        }
      // The array is copied into the variant, so the local vector may go when this loop iteration
      // ends. The floating variant is consumed by "@ay".
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
    }
  }
  return g_variant_builder_end(&list);
}

// The empty a(iiay) used where the item has no image to offer: overlay, attention and the tooltip.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// ---- the menu: item 0 is the root, items 1..n the entries in order ------------------------

GVariant* item_properties(const TrayImpl& tray, int id, GVariant* names) {
  // Collects only the properties the caller asked for.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // A null or empty name list means every property, so the check passes for any name.
  auto wanted = [names](const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const char* n = nullptr;
      g_variant_get_child(names, i, "&s", &n);
      if (g_strcmp0(n, name) == 0) return true;
    }
    return false;
  };
  // The root carries nothing but children-display "submenu", which marks it as having children.
  if (id == 0) {
    if (wanted("children-display"))
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (id > 0 && static_cast<std::size_t>(id) <= tray.options.menu.size()) {
    const TrayMenuItem& item = tray.options.menu[static_cast<std::size_t>(id) - 1];
    if (wanted("label"))
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    if (wanted("enabled"))
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted("visible"))
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds (id, properties, children) recursively. A depth of -1 means unlimited and 0 means no
// children. Only the root has children, so entries always end with an empty child list.
GVariant* layout(const TrayImpl& tray, int id, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Example: GetLayout(0, 1, []) on a three-entry menu gives the root and items 1, 2 and 3, each
  // with depth 0. A negative depth stays -1 on the way down.
  if (id == 0 && depth != 0)
    for (std::size_t i = 1; i <= tray.options.menu.size(); ++i)
      g_variant_builder_add(&children, "v",
                            layout(tray, static_cast<int>(i), depth > 0 ? depth - 1 : -1, names));
  return g_variant_new("(i@a{sv}@av)", id, item_properties(tray, id, names),
                       g_variant_builder_end(&children));
}

// Accepts the root 0 as well as entries 1..n. Callers that act on clicks exclude 0 themselves.
bool valid_item(const TrayImpl& tray, int id) {
  return id >= 0 && static_cast<std::size_t>(id) <= tray.options.menu.size();
}

// Runs a handler of the app after the bus call has been answered: Quit ends the process.
// The reply is on the wire before the handler runs: a Quit must not end the process with the
// panel's call unanswered.
void deliver_later(const TrayImpl& tray, std::function<void(AppHandle)> work) {
  // If the app is already gone, the event is dropped.
  auto app = tray.app.lock();
  if (!app) return;
  // Takes its own reference to the connection, handed to a shared_ptr with GObjectUnref. The task
  // can then flush it even if the tray is removed before the task runs. The captured app keeps
  // AppImpl alive until then as well.
  GObjectPtr<GDBusConnection> bus(G_DBUS_CONNECTION(g_object_ref(tray.bus.get())));
  (void)detail::queue_on_main(
      app.get(), [app, bus = std::shared_ptr<GDBusConnection>(bus.release(), GObjectUnref{}),
                  work = std::move(work)] {
        // Blocks the main thread until queued output, including the reply just returned, has been
        // written.
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
        work(AppHandle(app));
      });
}

// Only "clicked" on entries 1..n reaches the app. Other events, and any event on the root, are
// ignored.
void menu_event(const TrayImpl& tray, int id, const char* event) {
  if (id <= 0 || !valid_item(tray, id) || g_strcmp0(event, "clicked") != 0) return;
  if (!tray.options.on_menu_event) return;
  // The handler and the entry's id are copied now, so the queued task does not read the tray
  // later.
  deliver_later(tray, [handler = tray.options.on_menu_event,
                       item = tray.options.menu[static_cast<std::size_t>(id) - 1].id](
                          AppHandle app) { handler(app, item); });
}

// Every panel call is reported as a finished click, with the button up. No separate press is
// reported.
void icon_event(const TrayImpl& tray, TrayIconEvent::Button button) {
  if (!tray.options.on_icon_event) return;
  deliver_later(tray, [handler = tray.options.on_icon_event, button](AppHandle app) {
    handler(app, TrayIconEvent{TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Up});
  });
}

// One handler serves both objects, and the interface name tells them apart.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                    gpointer data) {
  auto& tray = *static_cast<TrayImpl*>(data);
  const std::string_view m(method);
  if (g_strcmp0(interface, "org.kde.StatusNotifierItem") == 0) {
    // Each item method gets an empty reply before anything else. Scroll is answered but triggers
    // nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate")
      icon_event(tray, TrayIconEvent::Button::Left);
    else if (m == "SecondaryActivate")
      icon_event(tray, TrayIconEvent::Button::Middle);
    else if (m == "ContextMenu")
      icon_event(tray, TrayIconEvent::Button::Right);
    return;
  }
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    // "@as" gives an owned reference, which is released on both the error path and the success
    // path.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (!valid_item(tray, parent)) {
      g_variant_unref(names);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", parent);
      return;
    }
    GVariant* tree = layout(tray, parent, depth, names);
    g_variant_unref(names);
    // The layout revision is always reported as 1.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, tree));
  } else if (m == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    // Ids that name no item are left out of the answer rather than reported.
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (valid_item(tray, id))
        g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(tray, id, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Asks for every property of the item. It is sunk so the lookup can read it and the unref then
    // frees it.
    GVariant* props = item_properties(tray, id, nullptr);
    g_variant_ref_sink(props);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    // An unknown id yields an empty dictionary, so it fails here as a missing property.
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s on item %d", name, id);
      return;
    }
    // The new tuple takes its own reference to `value`, so the lookup's reference is dropped
    // afterwards.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* payload = nullptr;
    guint32 timestamp = 0;
    // `event` is borrowed from params with "&s"; `payload` is an owned reference and is released
    // unread.
    g_variant_get(params, "(i&svu)", &id, &event, &payload, &timestamp);
    std::string event_id = event;
    g_variant_unref(payload);
    // The reply goes out before the click is queued, and it is flushed again before the handler
    // runs.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu_event(tray, id, event_id.c_str());
  } else if (m == "EventGroup") {
    // An owned reference to the array of (id, event, data, timestamp) tuples.
    GVariant* events = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<int, std::string>> accepted;
    for (gsize i = 0; i < g_variant_n_children(events); ++i) {
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* payload = nullptr;
      guint32 timestamp = 0;
      // `event` here borrows from `events`, which is freed below. That is why accepted events are
      // copied into std::string before being delivered.
      g_variant_get_child(events, i, "(i&svu)", &id, &event, &payload, &timestamp);
      // Ids outside 0..n are returned in idErrors. Valid ones, root included, are filtered again
      // by menu_event.
      if (valid_item(tray, id))
        accepted.emplace_back(id, event);
      else
        g_variant_builder_add(&errors, "i", id);
      g_variant_unref(payload);
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [id, event] : accepted) menu_event(tray, id, event.c_str());
  } else if (m == "AboutToShow") {
    // FALSE: the panel need not refetch the layout before showing it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    // Two empty arrays: no item needs an update and no id was in error.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    // Any other method name is answered with UnknownMethod.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

// Serves the read-only properties of both interfaces. Everything is computed on each read, so
// IconPixmap is rebuilt from options.icon every time.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError** error, gpointer data) {
  auto& tray = *static_cast<TrayImpl*>(data);
  const std::string_view p(property);
  if (g_strcmp0(interface, "com.canonical.dbusmenu") == 0) {
    // Version 3 of the menu protocol, left-to-right text, normal status and no icon theme paths.
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  } else {
    // Id is the app's identifier and Title is the product name, both fixed when the tray is built.
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(tray.item_id.c_str());
    if (p == "Title") return g_variant_new_string(tray.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(tray.options.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // Empty names leave panels no themed icon to use, so they fall back to IconPixmap.
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" ||
        p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
    // FALSE keeps a primary click as an Activate call instead of a request to open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
  }
  // Reached by any other name on either interface.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
  return nullptr;
}

// There is no set_property: every property is read-only. Both registered objects share this table.
const GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, nullptr, {}};

// The watcher may come and go (a panel restarts): the item registers with every new one.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto& tray = *static_cast<TrayImpl*>(data);
  g_dbus_connection_call(bus, WATCHER_NAME, "/StatusNotifierWatcher", WATCHER_NAME,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray.bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace

// Removes the id from the set under the lock, so the result reflects that set alone. Destroying
// the TrayImpl is queued onto the main thread whether or not the id was found.
bool AppHandle::remove_tray_by_id(std::string_view id) const {
  if (!impl_) return false;
  bool found = false;
  {
    std::lock_guard lock(impl_->tray_mutex);
    if (auto it = impl_->trays.find(id); it != impl_->trays.end()) {
      impl_->trays.erase(it);
      found = true;
    }
  }
  // The app's own trays are D-Bus objects of the main thread.
  (void)detail::queue_on_main(impl_.get(), [app = impl_, key = std::string(id)] {
    // Dropping the last reference runs ~TrayImpl, which unregisters the objects and closes the
    // connection.
    std::erase_if(app->tray_icons, [&](const auto& tray) { return tray->id == key; });
  });
  return found;
}

// All the work runs on the main thread through call_on_main, and the caller gets back the new
// tray's id.
Result<std::string> AppHandle::build_tray(TrayOptions options) const {
  if (!impl_) return fail("the app is gone");
  auto app = impl_;
  return detail::call_on_main<std::string>(
      app.get(), [app, options = std::move(options)]() -> Result<std::string> {
        auto tray = std::make_shared<TrayImpl>();
        // The same n serves both the id and the bus name, so neither repeats within the process.
        const unsigned n = ++tray_counter;
        tray->id = "tray-" + std::to_string(n);
        tray->options = options;
        tray->app = app;
        tray->item_id = app->context.config.identifier;
        // Falls back to the package name when no product name is configured.
        tray->title = app->context.config.product_name.value_or(app->context.package_info.name);
        tray->bus_name =
            "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(n);
        // A connection of its own: an item is /StatusNotifierItem on its bus name's connection.
        GError* error = nullptr;
        // A private connection at the session bus address. The two flags make it authenticate and
        // join the bus, getting a unique name of its own.
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (address)
          tray->bus.reset(g_dbus_connection_new_for_address_sync(
              address.get(),
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &error));
        // Losing or closing this private connection never ends the process.
        if (tray->bus) g_dbus_connection_set_exit_on_close(tray->bus.get(), FALSE);
        // Without a bus the tray is still recorded and its id returned, so later calls with that
        // id succeed.
        if (!tray->bus) {
          // Without a session bus no panel can show the item; the app goes on without it.
          std::fprintf(stderr, "[Yarl] No session bus for the tray icon: %s\n",
                       error ? error->message : "unknown error");
          if (error) g_error_free(error);
        } else {
          GDBusNodeInfo* info = introspection();
          // The menu is registered only if the item was. Both share `error`, so it holds whichever
          // registration failed.
          tray->item_object =
              g_dbus_connection_register_object(tray->bus.get(), ITEM_PATH, info->interfaces[0],
                                                &VTABLE, tray.get(), nullptr, &error);
          if (tray->item_object)
            tray->menu_object =
                g_dbus_connection_register_object(tray->bus.get(), MENU_PATH, info->interfaces[1],
                                                  &VTABLE, tray.get(), nullptr, &error);
          // Returning drops the only reference. The destructor then unregisters whatever was
          // registered and closes the connection.
          if (!tray->item_object || !tray->menu_object) {
            std::string message = error ? error->message : "cannot export the tray objects";
            if (error) g_error_free(error);
            return fail("failed to build the tray icon: " + message);
          }
          // No name callbacks are given. Registering with the watcher goes through the watch
          // below.
          tray->name_owner = g_bus_own_name_on_connection(tray->bus.get(), tray->bus_name.c_str(),
                                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                          nullptr, nullptr, nullptr);
          // Only the appeared callback is set; nothing is done when the watcher vanishes.
          tray->watcher_watch = g_bus_watch_name_on_connection(
              tray->bus.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
              nullptr, tray.get(), nullptr);
        }
        {
          // The id set is what other threads consult, so it is changed under the lock. tray_icons
          // itself is touched only on the main thread.
          std::lock_guard lock(app->tray_mutex);
          app->trays.insert(tray->id);
        }
        const std::string id = tray->id;
        // From here the app owns the tray until remove_tray_by_id queues its erasure.
        app->tray_icons.push_back(std::move(tray));
        return id;
      });
}

// Only checks that the id is known. It fails for an unknown id and otherwise succeeds with no
// effect.
Result<void> AppHandle::set_tray_icon_as_template(std::string_view id, bool) const {
  if (!impl_) return fail("the app is gone");
  std::lock_guard lock(impl_->tray_mutex);
  if (!impl_->trays.contains(id)) return fail("no tray icon " + std::string(id));
  return {};
}

std::optional<OwnedImage> AppHandle::default_window_icon() const {
  if (!impl_) return std::nullopt;
  const Image& icon = impl_->context.default_window_icon;
  // A zero dimension, or fewer than width*height*4 bytes, means no icon. Otherwise the bytes are
  // copied into the result.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() < std::size_t{icon.width} * icon.height * 4)
    return std::nullopt;
  return OwnedImage{icon.width, icon.height,
                    std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
}

Result<OwnedImage> load_image_file(const std::filesystem::path& path) {
  GError* error = nullptr;
  // Loads any format the installed pixbuf loaders understand and reports the loader's message on
  // failure.
  GObjectPtr<GdkPixbuf> loaded(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (!loaded) {
    std::string message = error ? error->message : "cannot load " + path.string();
    if (error) g_error_free(error);
    return fail(message);
  }
  // Images without alpha get a fully opaque alpha channel, since no colour is made transparent.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(loaded.get())
                                 ? GDK_PIXBUF(g_object_ref(loaded.get()))
                                 : gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  // Only 8-bit, four-channel data matches the RGBA layout copied below.
  if (gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
    return fail("unsupported pixel format in " + path.string());
  OwnedImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_get_pixels(rgba.get());
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  // Copies width*4 bytes from each row, dropping any padding beyond that in the rowstride.
  for (std::uint32_t y = 0; y < image.height; ++y)
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
  return image;
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  // GLib's list, most preferred first, built from the locale environment and ending with "C".
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name)
    out.emplace_back(*name);
  return out;
}

}  // namespace shell
