// The page commands' single entry: picks the command by name, decodes its arguments in order and
// answers the page.
#include <cstdint>
#include <string>

#include "app/download.hpp"
#include "app/invoke.hpp"
#include "lib.hpp"

namespace app_lib {

namespace {

using nlohmann::json;

// What a JSON value is, in the words of the argument errors.
std::string describe(const json& value) {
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

struct Args {
  const shell::InvokeRequest& request;

  const json* find(const char* key) const {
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
  shell::Result<std::uint8_t> channel(const char* key) const {
    const json* value = find(key);
    if (!value) return error(key, "missing field `" + std::string(key) + "`");
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 255)
      return static_cast<std::uint8_t>(value->get<std::uint64_t>());
    if (value->is_number_integer())
      return error(key, "invalid value: " + describe(*value) + ", expected u8");
    return error(key, "invalid type: " + describe(*value) + ", expected u8");
  }
};

void answer(const shell::Responder& responder, const shell::Result<void>& result) {
  if (result)
    responder.resolve(nullptr);
  else
    responder.reject(result.error().message);
}

}  // namespace

bool handle_invoke(const shell::InvokeRequest& request, const shell::Responder& responder) {
  const std::string& name = request.command;
  const Args args{request};
  if (name == "download_file") {
    shell::async::spawn(
        [request, responder] { app::invoke::download_file_task(request, responder); });
    return true;
  }
  if (name == "update_theme_mode") {
    shell::async::spawn([request, responder] {
      auto mode = Args{request}.text("mode");
      if (!mode) return responder.reject(mode.error().message);
      app::invoke::update_theme_mode(request.app(), *mode);
      responder.resolve(nullptr);
    });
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
    auto red = args.channel("red");
    if (!red) return responder.reject(red.error().message), true;
    auto green = args.channel("green");
    if (!green) return responder.reject(green.error().message), true;
    auto blue = args.channel("blue");
    if (!blue) return responder.reject(blue.error().message), true;
    answer(responder, app::invoke::set_title_bar_color(request.window(), *red, *green, *blue));
    return true;
  }
  return false;
}

}  // namespace app_lib
