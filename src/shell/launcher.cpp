#include "shell/launcher.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>

#include "shell/desktop_entry.hpp"
#include "shell/internal.hpp"
#include "shell/notifications.hpp"

namespace shell::launcher {
namespace {

constexpr const char* ENTRY_INTERFACE = "com.canonical.Unity.LauncherEntry";
constexpr const char* ENTRY_PATH = "/com/canonical/unity/launcherentry/quillmere";

struct Badge {
  std::mutex mutex;
  std::optional<std::string> text;
};

Badge& applied() {
  static Badge badge;
  return badge;
}

// A count, at most `max_count`, when the text is all decimal digits.
std::optional<std::int64_t> count_of(const std::string& text, std::int64_t max_count) {
  // Traces with max_count 99: "7" gives 7 and "150" gives 99. A run of digits too large for int64
  // gives max_count. "", "3a" and "-1" give no count.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return max_count;
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::min(value, max_count);
}

void emit_update(const std::string& uri, const std::optional<std::string>& text,
                 std::int64_t max_count) {
  if (!notifications::session_bus_present()) return;
  GError* error = nullptr;
  // A bus connection is fetched on every call. If it fails, the error is freed and nothing is
  // sent.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    if (error) g_error_free(error);
    return;
  }
  // There are three outcomes. No text sends count 0, hidden and not urgent, which clears the
  // badge. Digits send the count as visible. Any other text hides the count and marks the entry
  // urgent.
  const auto count = text ? count_of(*text, max_count) : std::nullopt;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(count.has_value()));
  g_variant_builder_add(&properties, "{sv}", "urgent",
                        g_variant_new_boolean(text.has_value() && !count.has_value()));
  (void)g_dbus_connection_emit_signal(bus.get(), nullptr, ENTRY_PATH, ENTRY_INTERFACE, "Update",
                                      g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
  if (error) g_error_free(error);
}

}  // namespace

std::string app_uri(const ShellConfig& config) {
  return "application://" + desktop_entry_file(config);
}

void set_badge(const AppHandle& app, std::optional<std::string> text, std::int64_t max_count) {
  if (!AppHandle::is_main_thread()) return;
  emit_update(app_uri(app.context().config), text, max_count);
  // The text is recorded after the signal, whether or not one was sent.
  std::lock_guard lock(applied().mutex);
  applied().text = std::move(text);
}

std::optional<std::string> badge() {
  std::lock_guard lock(applied().mutex);
  return applied().text;
}

}  // namespace shell::launcher
