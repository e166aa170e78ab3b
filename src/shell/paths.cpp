// The path resolver: XDG base directories through GLib, app directories named after the app's
// identifier.
#include <glib.h>

#include "shell/internal.hpp"

namespace shell::detail {

Paths resolve_paths(const ShellConfig& config) {
  Paths paths;
  paths.data_dir = g_get_user_data_dir();
  paths.config_dir = g_get_user_config_dir();
  paths.cache_dir = g_get_user_cache_dir();
  paths.app_local_data_dir = paths.data_dir / config.identifier;
  paths.app_config_dir = paths.config_dir / config.identifier;
  paths.app_cache_dir = paths.cache_dir / config.identifier;
  paths.home_dir = g_get_home_dir();
  // Without a user-dirs file GLib knows no Downloads folder; XDG's own default is ~/Downloads.
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    paths.download_dir = downloads;
  else if (!paths.home_dir.empty())
    paths.download_dir = paths.home_dir / "Downloads";
  return paths;
}

}  // namespace shell::detail
