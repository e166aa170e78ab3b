/*
 * Turns accelerator text into a Hotkey and back into GTK accelerator text. parse_hotkey splits the
 * text at every '+' and trims spaces and tabs from each name. Every name but the last must be a
 * modifier, which modifier_bit maps to one bit of Hotkey::modifiers. The last name must be a key,
 * which key_name maps to its X keysym name. accelerator then writes the set bits as bracketed
 * modifier names in a fixed order, followed by the keysym.
 */
#include "shell/core/hotkey.hpp"

#include <array>
#include <utility>
#include <vector>

namespace shell {
namespace {

// Lowers only the ASCII letters A to Z, byte by byte, so the result does not depend on the locale
// and every other byte passes unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips spaces and tabs only, so names may be padded as in "Ctrl + K".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Gives the bit of one lowercase modifier name, or 0 when it names no modifier; parse_hotkey uses
// that 0 as its test. The Cmd-or-Ctrl spellings give CONTROL, while plain "cmd" and "command" give
// SUPER.
std::uint32_t modifier_bit(std::string_view lower) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 15> names{{
      {"shift", Hotkey::SHIFT},
      {"ctrl", Hotkey::CONTROL},
      {"control", Hotkey::CONTROL},
      {"cmdorctrl", Hotkey::CONTROL},
      {"cmdorcontrol", Hotkey::CONTROL},
      {"commandorctrl", Hotkey::CONTROL},
      {"commandorcontrol", Hotkey::CONTROL},
      {"alt", Hotkey::ALT},
      {"option", Hotkey::ALT},
      {"super", Hotkey::SUPER},
      {"meta", Hotkey::SUPER},
      {"cmd", Hotkey::SUPER},
      {"command", Hotkey::SUPER},
      {"win", Hotkey::SUPER},
      {"windows", Hotkey::SUPER},
  }};
  for (const auto& [name, bit] : names)
    if (name == lower) return bit;
  return 0;
}

// The keysym name of one key name, or "" when it names no key.
std::string key_name(std::string_view token) {
  const std::string lower = ascii_lower(token);
  // The length test is on the original token: one letter or digit is its own keysym in lower case,
  // so "K" gives "k". One-character punctuation falls through to the table below.
  if (token.size() == 1) {
    const char c = lower[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return lower;
  }
  // Web key codes: "KeyK", "Digit5".
  if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z')
    return lower.substr(3);
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9')
    return lower.substr(5);
  // Function keys are "f" plus one or two digits, from F1 to F24: "f5" gives "F5", while "f0",
  // "f05" and "f25" give no key. The single letter "f" was already taken above.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return "";
      n = n * 10 + (c - '0');
    }
    if (lower[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return "";
  }
  // "+" can never arrive here as a one-character name, because it separates the parts; "plus"
  // names that key.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 48> names{{
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"equal", "equal"},
      {"comma", "comma"},
      {"period", "period"},
      {"slash", "slash"},
      {"backslash", "backslash"},
      {"semicolon", "semicolon"},
      {"quote", "apostrophe"},
      {"backquote", "grave"},
      {"bracketleft", "bracketleft"},
      {"bracketright", "bracketright"},
      {"printscreen", "Print"},
      {"pause", "Pause"},
      {"-", "minus"},
      {"=", "equal"},
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {"\\", "backslash"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {"`", "grave"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"numlock", "Num_Lock"},
  }};
  for (const auto& [name, keysym] : names)
    if (name == lower) return std::string(keysym);
  return "";
}

}  // namespace

// Example: modifiers SHIFT|CONTROL with key "k" give "<Shift><Control>k". The order of the
// modifiers is fixed, whatever order the text used.
std::string Hotkey::accelerator() const {
  std::string out;
  if (modifiers & SHIFT) out += "<Shift>";
  if (modifiers & CONTROL) out += "<Control>";
  if (modifiers & ALT) out += "<Alt>";
  if (modifiers & SUPER) out += "<Super>";
  return out + key;
}

Result<Hotkey> parse_hotkey(std::string_view text) {
  if (trim(text).empty()) return fail("the shortcut is empty");
  std::vector<std::string_view> parts;
  // Splits at every '+' and keeps empty parts, so that a doubled or trailing '+' is reported
  // below: "Ctrl++K" gives "Ctrl", "" and "K".
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey hotkey;
  // Naming a modifier twice is accepted and just sets its bit again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return fail("empty name before '+'");
    const std::uint32_t bit = modifier_bit(ascii_lower(parts[i]));
    if (bit == 0) {
      // A key in a modifier's place, as in "K+Ctrl", gets its own message rather than "unknown
      // modifier".
      if (!key_name(parts[i]).empty())
        return fail("more than one key: '" + std::string(parts[i]) + "' is not a modifier");
      return fail("unknown modifier '" + std::string(parts[i]) + "'");
    }
    hotkey.modifiers |= bit;
  }
  const std::string_view last = parts.back();
  if (last.empty()) return fail("no key after the last '+'");
  // Text that is only modifiers, such as "Ctrl+Shift", fails here rather than as an unknown key.
  if (modifier_bit(ascii_lower(last)) != 0)
    return fail("no key: '" + std::string(last) + "' is a modifier");
  hotkey.key = key_name(last);
  if (hotkey.key.empty()) return fail("unknown key '" + std::string(last) + "'");
  return hotkey;
}

}  // namespace shell
