/*
 * Serves page commands that act on windows (theme, zoom, history, title-bar color) and keeps the
 * launcher badge. The count lives in the atomic DOCK_BADGE_COUNT; the count setters update it and
 * render through apply_badge_count, which turns the count into text for apply_badge_label, the
 * only function that posts the change to the main thread. A label takes the place of a count, so
 * setting one zeroes it.
 */
#include "app/invoke.hpp"

#include <algorithm>

#include "app/navigation.hpp"
#include "shell/launcher.hpp"
#include "shell/text.hpp"

namespace app::invoke {

void update_theme_mode(const shell::AppHandle& app, const std::string& mode) {
  const shell::Theme theme = mode == "dark" ? shell::Theme::Dark : shell::Theme::Light;
  // One window failing must not keep the others in the old theme.
  for (const auto& window : app.windows()) (void)window.set_theme(theme);
}

shell::Result<void> set_zoom(const shell::Window& window, double percent) {
  // Example: 250 gives 2.5, capped to 2.0; 10 gives 0.1, raised to 0.3.
  const double factor = std::clamp(percent / 100.0, 0.3, 2.0);
  if (auto set = window.set_zoom(factor); !set)
    return shell::fail("Failed to set zoom: " + set.error().message);
  return {};
}

shell::Result<void> webview_navigate(const shell::Window& window, const std::string& action) {
  // The navigation helpers log their own failures and return nothing, so this command fails only
  // for an unknown action.
  if (action == "reload")
    navigation::reload_webview(window);
  else if (action == "back")
    navigation::history_step(window, true);
  else if (action == "forward")
    navigation::history_step(window, false);
  else
    return shell::fail("Unknown webview_navigate action '" + action +
                       "' (expected reload|back|forward)");
  return {};
}

shell::Result<void> set_title_bar_color(const shell::Window& window, std::uint8_t red,
                                        std::uint8_t green, std::uint8_t blue) {
  if (auto set = window.set_background_color(red, green, blue, 255); !set)
    return shell::fail("Failed to set the title bar color: " + set.error().message);
  return {};
}

std::atomic<std::int64_t> DOCK_BADGE_COUNT{0};

namespace {

bool is_badge_count(std::optional<std::int64_t> count) {
  // Empty, zero, negative and above-limit counts are all rejected, which callers treat as showing
  // no count.
  return count && *count >= 1 && *count <= MAX_BADGE_COUNT;
}

std::size_t scalar_count(std::string_view utf8) {
  // Continuation bytes do not start a scalar value.
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    // Example: "é" is the two bytes 0xC3 0xA9; only 0xC3 is counted, so it is one character.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

shell::Result<void> increment_dock_badge(const shell::AppHandle& app) {
  std::int64_t current = DOCK_BADGE_COUNT.load(std::memory_order_acquire);
  std::int64_t next = 0;
  // On failure compare_exchange_weak reloads current, so each retry recomputes next from the
  // latest value; from 0 this gives 1, and at 99999 it stays 99999.
  do {
    next = std::clamp<std::int64_t>(current + 1, 1, MAX_BADGE_COUNT);
  } while (!DOCK_BADGE_COUNT.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                                   std::memory_order_acquire));
  // next is always within 1 to 99999 here, so the badge shows a number.
  return apply_badge_count(app, next);
}

shell::Result<void> set_dock_badge(const shell::AppHandle& app, std::optional<std::int64_t> count) {
  // Example: 5 is stored and shown; 0, -2 or 100000 store 0 and clear the badge.
  if (is_badge_count(count)) {
    DOCK_BADGE_COUNT.store(*count, std::memory_order_release);
    return apply_badge_count(app, count);
  }
  // Above the limit clears rather than caps: the page asked for a number it cannot have.
  DOCK_BADGE_COUNT.store(0, std::memory_order_release);
  return apply_badge_count(app, std::nullopt);
}

shell::Result<void> set_dock_badge_label(const shell::AppHandle& app,
                                         std::optional<std::string> label) {
  // Zeroed before any check, because a label replaces a count; a following increment starts again
  // from 1.
  DOCK_BADGE_COUNT.store(0, std::memory_order_release);
  if (!label) return apply_badge_label(app, std::nullopt);
  const std::string_view trimmed = shell::trim_unicode_space(*label);
  if (trimmed.empty()) return apply_badge_label(app, std::nullopt);
  // Counts scalar values of the trimmed text, not bytes: sixteen two-byte characters pass.
  if (scalar_count(trimmed) > MAX_BADGE_LABEL_CHARS)
    return shell::fail("Badge label must be " + std::to_string(MAX_BADGE_LABEL_CHARS) +
                       " characters or fewer");
  return apply_badge_label(app, std::string(trimmed));
}

shell::Result<void> clear_dock_badge(const shell::AppHandle& app) {
  DOCK_BADGE_COUNT.store(0, std::memory_order_release);
  return apply_badge_count(app, std::nullopt);
}

shell::Result<void> apply_badge_count(const shell::AppHandle& app,
                                      std::optional<std::int64_t> count) {
  return apply_badge_label(
      app, is_badge_count(count) ? std::optional(std::to_string(*count)) : std::nullopt);
}

shell::Result<void> apply_badge_label(const shell::AppHandle& app,
                                      std::optional<std::string> text) {
  // The text is moved into the task; the result reports only whether the task was dispatched, not
  // what the launcher made of it.
  auto sent = app.run_on_main_thread([app, text = std::move(text)]() mutable {
    // A task that runs off the main thread does nothing.
    if (!shell::AppHandle::is_main_thread()) return;
    shell::launcher::set_badge(app, std::move(text), MAX_BADGE_COUNT);
  });
  if (!sent) return shell::fail("Failed to dispatch dock badge update: " + sent.error().message);
  return {};
}

}  // namespace app::invoke
