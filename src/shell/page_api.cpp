// The shell's page-side API scripts, embedded at build time from src/shell/js/.
#include "shell/core/context.hpp"

namespace embedded {
std::string_view shell_js_core();
std::string_view shell_js_global_shortcut();
std::string_view shell_js_http();
std::string_view shell_js_notification();
std::string_view shell_js_opener();
std::string_view shell_js_shell();
std::string_view shell_js_window_state();
}  // namespace embedded

namespace shell {

std::vector<std::string_view> page_api_scripts() {
  // The core script first: the plugin scripts extend the object it defines.
  return {embedded::shell_js_core(),        embedded::shell_js_global_shortcut(),
          embedded::shell_js_http(),        embedded::shell_js_notification(),
          embedded::shell_js_opener(),      embedded::shell_js_shell(),
          embedded::shell_js_window_state()};
}

}  // namespace shell
