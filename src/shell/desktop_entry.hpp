#pragma once
// The app's desktop entry: the name under which the desktop's launcher, its panels and its
// notification server know the app. The windows' WM class and the installed .desktop file match it.
#include <string>

#include "shell/core/context.hpp"

namespace shell {

// The desktop entry's id: the app's identifier ("studio.brenwix.yarl.quillmere").
inline std::string desktop_entry_id(const ShellConfig& config) { return config.identifier; }
// Its file name, "<id>.desktop".
inline std::string desktop_entry_file(const ShellConfig& config) {
  return desktop_entry_id(config) + ".desktop";
}
// The name a desktop shows for the app: the product name, else the identifier.
inline std::string display_name(const ShellConfig& config) {
  return config.product_name.value_or(config.identifier);
}

}  // namespace shell
