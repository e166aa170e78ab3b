// The accelerator text of the activation shortcut: what parses into which grab, and what each
// mistake is called.
#include "shell/core/hotkey.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

// Each case either parses to the expected grab text or fails with an error that starts with error.
struct HotkeyCase {
  const char* text;
  const char* accelerator;  // expected grab, or nullptr when the text must not parse
  const char* error = "";   // the start of the error text
};

class ParseHotkey : public testing::TestWithParam<HotkeyCase> {};

TEST_P(ParseHotkey, GivesTheGrabOrSaysWhatIsWrong) {
  const HotkeyCase& c = GetParam();
  auto hotkey = parse_hotkey(c.text);
  if (c.accelerator) {
    ASSERT_TRUE(hotkey) << c.text << ": " << hotkey.error().message;
    EXPECT_EQ(hotkey->accelerator(), c.accelerator) << c.text;
  } else {
    // The streamed text is built only when the assertion fails, that is when hotkey holds a value,
    // so hotkey-> reads a value that is there.
    ASSERT_FALSE(hotkey) << c.text << " parsed as " << hotkey->accelerator();
    EXPECT_TRUE(hotkey.error().message.starts_with(c.error))
        << c.text << ": " << hotkey.error().message;
  }
}

// Names ignore case and the spaces around +; CmdOrCtrl becomes Control and Option becomes Alt;
// KeyQ, Digit7 and ArrowUp read as q, 7 and Up; a repeated modifier counts once; in these cases
// Shift is written before Control whatever the input order; F0 and F25 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHotkey,
    testing::Values(HotkeyCase{"CmdOrCtrl+Shift+K", "<Shift><Control>k"},
                    HotkeyCase{"ctrl+alt+k", "<Control><Alt>k"},
                    HotkeyCase{"Control + Option + Space", "<Control><Alt>space"},
                    HotkeyCase{"Super+F12", "<Super>F12"}, HotkeyCase{"F5", "F5"},
                    HotkeyCase{"Alt+KeyQ", "<Alt>q"}, HotkeyCase{"Shift+Digit7", "<Shift>7"},
                    HotkeyCase{"Ctrl+Shift+ArrowUp", "<Shift><Control>Up"},
                    HotkeyCase{"Ctrl+Plus", "<Control>plus"},
                    HotkeyCase{"Ctrl+-", "<Control>minus"}, HotkeyCase{"Ctrl+Ctrl+K", "<Control>k"},
                    HotkeyCase{"", nullptr, "the shortcut is empty"},
                    HotkeyCase{"   ", nullptr, "the shortcut is empty"},
                    HotkeyCase{"Ctrl+", nullptr, "no key after"},
                    HotkeyCase{"+K", nullptr, "empty name"},
                    HotkeyCase{"Ctrl+Shift", nullptr, "no key: 'Shift' is a modifier"},
                    HotkeyCase{"Hyper+K", nullptr, "unknown modifier 'Hyper'"},
                    HotkeyCase{"Ctrl+K+L", nullptr, "more than one key"},
                    HotkeyCase{"Ctrl+Kay", nullptr, "unknown key 'Kay'"},
                    HotkeyCase{"Ctrl+F0", nullptr, "unknown key"},
                    HotkeyCase{"Ctrl+F25", nullptr, "unknown key"}));

// Equality compares the modifier set and the key, so the order and case of the text do not matter.
TEST(Hotkey, EqualWhenModifiersAndKeyAgree) {
  EXPECT_EQ(*parse_hotkey("Ctrl+Alt+K"), *parse_hotkey("alt+control+k"));
  EXPECT_NE(*parse_hotkey("Ctrl+Alt+K"), *parse_hotkey("Ctrl+K"));
  EXPECT_NE(*parse_hotkey("Ctrl+Alt+K"), *parse_hotkey("Ctrl+Alt+L"));
}

}  // namespace
}  // namespace shell
