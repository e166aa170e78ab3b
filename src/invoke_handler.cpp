// The page commands' single entry: picks the command by name, decodes its arguments in order and
// answers the page.
#include <cstdint>
#include <optional>
#include <string>

#include "app/download.hpp"
#include "app/invoke.hpp"
#include "app/notification.hpp"
#include "lib.hpp"

namespace app_lib {

namespace {

using nlohmann::json;

// What a JSON value is, in the words of the argument errors.
std::string describe(const json& value) {
  // Builds the type words that appear in argument errors: the string "abc" gives `string "abc"`,
  // with quotes from the JSON dump; 7 gives "integer `7`"; 1.5 gives "floating point `1.5`".
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Reads the named fields of one request's arguments. Every reader returns an error made by
// invalid_args, which names the command and the key, so the page learns which field failed and
// why.
struct Args {
  const shell::InvokeRequest& request;

  const json* find(const char* key) const {
    // When the arguments are not an object, for example an array or null, every key counts as
    // missing.
    if (!request.args.is_object()) return nullptr;
    auto it = request.args.find(key);
    return it == request.args.end() ? nullptr : &*it;
  }
  std::unexpected<shell::Error> error(const char* key, const std::string& reason) const {
    return shell::fail(shell::invalid_args(request.command, key, reason));
  }
  shell::Result<std::string> text(const char* key) const {
    const json* value = find(key);
    if (!value) return error(key, "missing field `" + std::string(key) + "`");
    if (!value->is_string())
      return error(key, "invalid type: " + describe(*value) + ", expected a string");
    return value->get<std::string>();
  }
  shell::Result<double> number(const char* key) const {
    const json* value = find(key);
    if (!value) return error(key, "missing field `" + std::string(key) + "`");
    if (!value->is_number())
      return error(key, "invalid type: " + describe(*value) + ", expected f64");
    return value->get<double>();
  }
  // A JSON integer in the signed 64-bit range; null or missing is none.
  shell::Result<std::optional<std::int64_t>> optional_whole(const char* key) const {
    const json* value = find(key);
    // A missing key and an explicit null give the same result, so the page can omit the field or
    // send null.
    if (!value || value->is_null()) return std::nullopt;
    // nlohmann reports non-negative integers as unsigned, so only negative values take this
    // branch.
    if (value->is_number_integer() && !value->is_number_unsigned())
      return value->get<std::int64_t>();
    // Unsigned values are accepted up to INT64_MAX; 2^63 is refused as an invalid value, and a
    // float such as 1.5 falls through to the invalid-type error.
    if (value->is_number_unsigned()) {
      if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
      return error(key, "invalid value: " + describe(*value) + ", expected i64");
    }
    return error(key, "invalid type: " + describe(*value) + ", expected i64");
  }
  shell::Result<std::optional<std::string>> optional_text(const char* key) const {
    const json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string())
      return error(key, "invalid type: " + describe(*value) + ", expected a string");
    return value->get<std::string>();
  }
  // An object with the keys id, title, body, icon and silent (optional), or an array of the same
  // values in that order (the fifth may be left out).
  shell::Result<app::notification::NotificationParams> notification_params(const char* key) const {
    const json* value = find(key);
    if (!value) return error(key, "missing field `" + std::string(key) + "`");
    app::notification::NotificationParams params;
    // names and fields run in parallel, so index i reads key names[i] into fields[i]; both the
    // object form and the array form use the first four entries in this order.
    const char* names[] = {"id", "title", "body", "icon"};
    std::string* fields[] = {&params.id, &params.title, &params.body, &params.icon};
    auto read_text = [&](const json& field) -> shell::Result<std::string> {
      if (!field.is_string())
        return error(key, "invalid type: " + describe(field) + ", expected a string");
      return field.get<std::string>();
    };
    auto read_silent = [&](const json& field) -> shell::Result<bool> {
      // A null silent counts as false, the same as leaving the key out.
      if (field.is_null()) return false;
      if (!field.is_boolean())
        return error(key, "invalid type: " + describe(field) + ", expected a boolean");
      return field.get<bool>();
    };
    // In the object form all four text keys are required, and the first one missing or not a
    // string is the error returned; silent may be absent.
    if (value->is_object()) {
      for (std::size_t i = 0; i < 4; ++i) {
        auto it = value->find(names[i]);
        if (it == value->end()) return error(key, "missing field `" + std::string(names[i]) + "`");
        auto text = read_text(*it);
        if (!text) return std::unexpected(text.error());
        *fields[i] = std::move(*text);
      }
      if (auto it = value->find("silent"); it != value->end()) {
        auto silent = read_silent(*it);
        if (!silent) return std::unexpected(silent.error());
        params.silent = *silent;
      }
      return params;
    }
    if (value->is_array()) {
      const std::size_t size = value->size();
      // In the array form, four elements leave silent at the default of NotificationParams, and
      // five set it; three or six are refused with their length.
      if (size < 4 || size > 5)
        return error(key, "invalid length " + std::to_string(size) +
                              ", expected struct NotificationParams with 5 elements");
      for (std::size_t i = 0; i < 4; ++i) {
        auto text = read_text((*value)[i]);
        if (!text) return std::unexpected(text.error());
        *fields[i] = std::move(*text);
      }
      if (size == 5) {
        auto silent = read_silent((*value)[4]);
        if (!silent) return std::unexpected(silent.error());
        params.silent = *silent;
      }
      return params;
    }
    return error(key, "invalid type: " + describe(*value) + ", expected struct NotificationParams");
  }
  shell::Result<std::uint8_t> channel(const char* key) const {
    const json* value = find(key);
    if (!value) return error(key, "missing field `" + std::string(key) + "`");
    // Accepts 0 to 255. Both 256 and -1 are integers, so they get "invalid value", while 1.0 or
    // "1" gets "invalid type".
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 255)
      return static_cast<std::uint8_t>(value->get<std::uint64_t>());
    if (value->is_number_integer())
      return error(key, "invalid value: " + describe(*value) + ", expected u8");
    return error(key, "invalid type: " + describe(*value) + ", expected u8");
  }
};

// Commands that finish at once answer here: success resolves with null, failure rejects with the
// error's message.
void answer(const shell::Responder& responder, const shell::Result<void>& result) {
  if (result)
    responder.resolve(nullptr);
  else
    responder.reject(result.error().message);
}

}  // namespace

// Returns true for every command named in APP_COMMANDS, even when the answer is a rejection; false
// means the command is not one of these and lets the caller deal with it. Each early rejection
// uses the comma operator to discard reject's result and still return true.
bool handle_invoke(const shell::InvokeRequest& request, const shell::Responder& responder) {
  const std::string& name = request.command;
  const Args args{request};
  if (name == "download_file") {
    // The request and responder are copied into a spawned task and the call returns at once; the
    // task, not this function, answers the page.
    shell::async::spawn(
        [request, responder] { app::invoke::download_file_task(request, responder); });
    return true;
  }
  if (name == "send_notification") {
    auto params = args.notification_params("params");
    if (!params) return responder.reject(params.error().message), true;
    // The page gets its answer only when the callback runs: a rejection, or an object with the
    // nativeClick and suppressed flags.
    app::notification::send_notification(
        request.window(), request.app(), *params,
        [responder](shell::Result<app::notification::NotificationOutcome> outcome) {
          if (!outcome) return responder.reject(outcome.error().message);
          responder.resolve(
              json{{"nativeClick", outcome->native_click}, {"suppressed", outcome->suppressed}});
        });
    return true;
  }
  if (name == "close_notification") {
    auto id = args.text("id");
    if (!id) return responder.reject(id.error().message), true;
    answer(responder, app::notification::close_notification(request.window(), request.app(), *id));
    return true;
  }
  if (name == "increment_dock_badge") {
    answer(responder, app::invoke::increment_dock_badge(request.app()));
    return true;
  }
  if (name == "set_dock_badge") {
    auto count = args.optional_whole("count");
    if (!count) return responder.reject(count.error().message), true;
    answer(responder, app::invoke::set_dock_badge(request.app(), *count));
    return true;
  }
  if (name == "set_dock_badge_label") {
    auto label = args.optional_text("label");
    if (!label) return responder.reject(label.error().message), true;
    answer(responder, app::invoke::set_dock_badge_label(request.app(), std::move(*label)));
    return true;
  }
  if (name == "clear_dock_badge") {
    answer(responder, app::invoke::clear_dock_badge(request.app()));
    return true;
  }
  if (name == "update_theme_mode") {
    // A task on the main thread's queue rather than a worker: tasks there run one after another
    // in the order they were queued, so the theme of the last call is the one the windows keep.
    auto task = [request, responder] {
      // The mode is decoded inside the task, so a missing or non-string mode is rejected only when
      // the task runs, in queue order with the other theme calls.
      auto mode = Args{request}.text("mode");
      if (!mode) return responder.reject(mode.error().message);
      app::invoke::update_theme_mode(request.app(), *mode);
      responder.resolve(nullptr);
    };
    // With the loop ended there is no later turn to wait for.
    if (!request.app().run_on_main_thread(task)) task();
    return true;
  }
  if (name == "set_zoom") {
    auto percent = args.number("percent");
    if (!percent) return responder.reject(percent.error().message), true;
    answer(responder, app::invoke::set_zoom(request.window(), *percent));
    return true;
  }
  if (name == "webview_navigate") {
    auto action = args.text("action");
    if (!action) return responder.reject(action.error().message), true;
    answer(responder, app::invoke::webview_navigate(request.window(), *action));
    return true;
  }
  if (name == "set_title_bar_color") {
    // The channels are decoded in the order red, green, blue, and the first bad one is the only
    // one reported; later channels are not read.
    auto red = args.channel("red");
    if (!red) return responder.reject(red.error().message), true;
    auto green = args.channel("green");
    if (!green) return responder.reject(green.error().message), true;
    auto blue = args.channel("blue");
    if (!blue) return responder.reject(blue.error().message), true;
    answer(responder, app::invoke::set_title_bar_color(request.window(), *red, *green, *blue));
    return true;
  }
  // Unknown names are left unanswered here for the caller to handle.
  return false;
}

}  // namespace app_lib
