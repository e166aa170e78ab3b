// Notification ids and the de-duplication list.
#include "app/notification.hpp"

#include <gtest/gtest.h>

namespace {

using app::notification::Dedupe;
using app::notification::validate_id;
using namespace std::chrono_literals;

// Builds `times` copies of `piece` end to end; zero or a negative count leaves the string empty.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each case names the exact message expected, so when an id breaks both rules the case shows which
// rule is checked first; an empty error means the id must pass.
TEST(NotificationIds, LengthThenCharacters) {
  const std::string length = "Notification id must be 1-64 characters";
  const std::string chars = "Notification id must be alphanumeric, '-' or '_'";
  struct Case {
    std::string id;
    std::string error;  // empty: valid
  } cases[] = {
      {"", length},
      {std::string(65, 'a'), length},
      {"with blank", chars},
      {"with.dot", chars},
      {"caf\xc3\xa9", chars},
      // Longer than 64 bytes though fewer letters: the length test comes first.
      {repeat("\xc3\xa9", 40), length},
      {std::string(30, 'A') + std::string(30, '9') + "-_-_", ""},
      {"yarl-1-k2j4h5g6", ""},
  };
  // A passing result where an error was expected is turned into "", so the mismatch is reported as
  // an inequality instead of reading error() from a value.
  for (const auto& c : cases) {
    auto result = validate_id(c.id);
    if (c.error.empty())
      EXPECT_TRUE(result) << c.id;
    else
      EXPECT_EQ(result ? "" : result.error().message, c.error) << c.id;
  }
}

TEST(NotificationDedupe, AnotherWindowsRepeatWithinASecondIsSuppressed) {
  Dedupe list;
  // Placed 100 s past the clock's epoch so that t0 - 5s, used below, is still a valid time.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(
      list.is_repeat("T\x1f"
                     "B",
                     "yarl", t0));
  // Window "yarl-1" 999 ms after "yarl" sent the same key: still inside the second, so it is
  // suppressed.
  EXPECT_TRUE(
      list.is_repeat("T\x1f"
                     "B",
                     "yarl-1", t0 + 999ms));
  // The same window twice: both shown, both recorded.
  EXPECT_FALSE(
      list.is_repeat("T\x1f"
                     "B",
                     "yarl", t0 + 10ms));
  // Three calls but two entries: the suppressed repeat was not recorded, only the two shown from
  // "yarl".
  EXPECT_EQ(list.entries().size(), 2u);
  // A second later the entries have expired.
  EXPECT_FALSE(
      list.is_repeat("T\x1f"
                     "B",
                     "yarl-1", t0 + 1010ms));
  // At t0 + 1010 ms the entry from t0 + 10 ms is exactly 1000 ms old and is dropped along with the
  // one from t0, so an entry expires at one full second; the new one is the only entry left.
  EXPECT_EQ(list.entries().size(), 1u);
  // Another body is another message.
  EXPECT_FALSE(
      list.is_repeat("T\x1f"
                     "C",
                     "yarl", t0 + 1020ms));
}

// Sixty-four keys at t0 + 0 ms to t0 + 63 ms, all still live at t0 + 100 ms.
TEST(NotificationDedupe, SixtyFourLiveEntriesThenANewOneKeepsSixtyFour) {
  Dedupe list;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  for (int i = 0; i < 64; ++i)
    ASSERT_FALSE(
        list.is_repeat("m" + std::to_string(i), "yarl", t0 + std::chrono::milliseconds(i)));
  EXPECT_EQ(list.entries().size(), 64u);
  EXPECT_FALSE(list.is_repeat("new", "yarl", t0 + 100ms));
  // The 65th entry pushes out the oldest, "m0", so the size holds at 64 with "m1" now first.
  EXPECT_EQ(list.entries().size(), 64u);
  EXPECT_EQ(list.entries().front().key, "m1");
  EXPECT_EQ(list.entries().back().key, "new");
  // The dropped oldest no longer suppresses another window's repeat; the rest still do.
  EXPECT_FALSE(list.is_repeat("m0", "yarl-1", t0 + 200ms));
  // "m2", recorded at t0 + 2 ms, is 198 ms old at t0 + 200 ms and still suppresses another window.
  EXPECT_TRUE(list.is_repeat("m2", "yarl-1", t0 + 200ms));
}

TEST(NotificationDedupe, AnEntryFromTheFutureCountsAsNew) {
  Dedupe list;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(list.is_repeat("k", "yarl", t0));
  // The stored entry is 5 s later than the time asked about; it is not treated as expired, so the
  // other window's repeat is still suppressed.
  EXPECT_TRUE(list.is_repeat("k", "yarl-1", t0 - 5s));
}

}  // namespace
