// The main loop's one-shot timer, in a real GLib loop. Run under AddressSanitizer: a timer left in
// the loop after its owner went would fire on freed memory, which only a sanitizer reliably shows.
#include "shell/timeout.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Iterates the default main context until `done` holds or `limit` has passed.
template <typename Done>
bool iterate_until(Done done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Iterates for a while, whatever happens.
void iterate_for(std::chrono::milliseconds time) {
  iterate_until([] { return false; }, time);
}

// What a dialog's wait looks like: an object on the heap whose timer calls back into it.
struct Owner {
  int* fired;
  Timeout timer;
  explicit Owner(int* counter) : fired(counter) {}
  void arm(std::chrono::milliseconds delay) {
    timer.start(delay, [this] { ++*fired; });
  }
};

TEST(Timeout, RunsItsActionOnceAfterItsDelay) {
  int fired = 0;
  Owner owner(&fired);
  const auto started = Clock::now();
  owner.arm(50ms);
  EXPECT_TRUE(owner.timer.pending());
  ASSERT_TRUE(iterate_until([&] { return fired > 0; }));
  EXPECT_GE(Clock::now() - started, 50ms);
  EXPECT_FALSE(owner.timer.pending());
  iterate_for(150ms);
  EXPECT_EQ(fired, 1);
}

TEST(Timeout, AnOwnerThatGoesFirstLeavesNothingInTheLoop) {
  struct Case {
    const char* name;
    void (*end)(std::unique_ptr<Owner>&);
  };
  const Case cases[] = {
      {"dropped while waiting", [](std::unique_ptr<Owner>& owner) { owner.reset(); }},
      {"cancelled, then dropped",
       [](std::unique_ptr<Owner>& owner) {
         owner->timer.cancel();
         EXPECT_FALSE(owner->timer.pending());
         owner.reset();
       }},
      {"started again, then dropped",
       [](std::unique_ptr<Owner>& owner) {
         owner->arm(20ms);
         owner.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fired = 0;
    auto owner = std::make_unique<Owner>(&fired);
    owner->arm(20ms);
    c.end(owner);
    iterate_for(150ms);
    EXPECT_EQ(fired, 0);
  }
}

TEST(Timeout, StartingAgainReplacesTheWaitingAction) {
  int first = 0, second = 0;
  Timeout timer;
  timer.start(20ms, [&] { ++first; });
  timer.start(40ms, [&] { ++second; });
  ASSERT_TRUE(iterate_until([&] { return second > 0; }));
  iterate_for(100ms);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(Timeout, TheActionMayDropItsOwner) {
  int fired = 0;
  auto owner = std::make_unique<Owner>(&fired);
  owner->timer.start(10ms, [&] {
    ++fired;
    owner.reset();
  });
  ASSERT_TRUE(iterate_until([&] { return owner == nullptr; }));
  iterate_for(50ms);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace shell
