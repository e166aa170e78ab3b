// The HTTP plugin for pages. This app grants it to no page; its setup still prepares its cookie
// file, as the plugin always does.
#include <fstream>

#include "shell/plugins.hpp"

namespace shell::plugins {

std::filesystem::path http_cookie_file(const AppHandle& app) {
  return app.paths().app_cache_dir / "http-cookies.json";
}

Plugin http() {
  Plugin plugin;
  plugin.name = "http";
  plugin.setup = [](AppHandle app) -> Result<void> {
    auto file = http_cookie_file(app);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail("cannot create " + file.parent_path().string() + ": " + ec.message());
    if (!std::filesystem::exists(file)) {
      std::ofstream out(file);
      if (!out) return fail("cannot create " + file.string());
      out << "[]";
    }
    return {};
  };
  plugin.command = [](std::string_view op, const InvokeRequest&, const Responder& responder) {
    if (op != "fetch" && op != "fetch_cancel" && op != "fetch_send" && op != "fetch_read_body")
      return false;
    responder.reject("the HTTP plugin serves no page requests in this app");
    return true;
  };
  return plugin;
}

}  // namespace shell::plugins
