#pragma once
// Global hotkeys in accelerator text: modifier names and one key name joined by '+', such as
// "CmdOrCtrl+Shift+K" or "Alt+F5". Names are case-insensitive; "CmdOrCtrl" is Ctrl here.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/core/result.hpp"

namespace shell {

struct Hotkey {
  static constexpr std::uint32_t SHIFT = 1, CONTROL = 2, ALT = 4, SUPER = 8;
  std::uint32_t modifiers = 0;
  std::string key;  // the X keysym name: "k", "F5", "space", "Return"

  // The accelerator text of GTK and keybinder: "<Shift><Control>k".
  std::string accelerator() const;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// Fails with a short text that says what does not parse.
Result<Hotkey> parse_hotkey(std::string_view text);

}  // namespace shell
