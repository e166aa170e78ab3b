// The tray's language, its menu in each language, and what Quit saves.
#include <gtest/gtest.h>

#include "app/setup.hpp"

namespace app::setup {
namespace {

// Reduces a menu to its labels, in order, so a whole menu can be compared with one vector of
// strings.
std::vector<std::string> labels(const std::vector<shell::TrayMenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.label);
  return out;
}

// Each case builds the multi-window menu in the language tray_language picks from the preferred
// locale; unknown locales, the C locale and no locale at all fall back to English.
TEST(TrayMenu, LabelsFollowTheFirstPreferredLanguage) {
  struct Case {
    std::optional<std::string_view> preferred;
    std::vector<std::string> menu;  // with multi_window
  };
  const std::vector<std::string> traditional{"新增視窗", "隱藏", "顯示", "結束"};
  const std::vector<std::string> simplified{"新建窗口", "隐藏", "显示", "退出"};
  const std::vector<std::string> english{"New Window", "Hide", "Show", "Quit"};
  // Case and separator do not matter (ZH_hk, zh_MO.UTF-8), a Hant script wins over a mainland
  // region (zh-Hant-CN), bare zh gives simplified, and zht is not taken as Chinese at all.
  const Case cases[] = {
      {"zh-Hant-TW", traditional},
      {"zh-Hans-CN", simplified},
      {"zh_HK", traditional},
      {"ZH_hk", traditional},
      {"zh-Hant-CN", traditional},
      {"zh_MO.UTF-8", traditional},
      {"zh_CN.UTF-8", simplified},
      {"zh", simplified},
      {"zht", english},
      {"en-US", english},
      {"C", english},
      {std::nullopt, english},
  };
  for (const auto& c : cases)
    EXPECT_EQ(labels(tray_menu(true, tray_language(c.preferred))), c.menu)
        << c.preferred.value_or("(none)");
}

TEST(TrayMenu, IdsInOrderAndNewWindowOnlyForMultiWindow) {
  auto ids = [](const std::vector<shell::TrayMenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.id);
    return out;
  };
  EXPECT_EQ(ids(tray_menu(true, TrayLanguage::English)),
            (std::vector<std::string>{"tray_new_window", "hide_app", "show_app", "quit"}));
  EXPECT_EQ(ids(tray_menu(false, TrayLanguage::English)),
            (std::vector<std::string>{"hide_app", "show_app", "quit"}));
}

// 63 has the six low bits set, while 31 has only the five lowest, so a window that is not
// fullscreen loses the bit worth 32.
TEST(TrayQuit, SavesAllSixPropertiesOnlyForAFullscreenWindow) {
  EXPECT_EQ(quit_state_flags(true), 63u);
  EXPECT_EQ(quit_state_flags(false), 31u);
}

}  // namespace
}  // namespace app::setup
