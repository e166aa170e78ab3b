// The application menu.
#include "lib.hpp"

namespace app_lib {

shell::Result<void> build_app_menu(const shell::AppHandle& app, bool, bool) {
  return app.set_menu(shell::Menu{});
}

}  // namespace app_lib
