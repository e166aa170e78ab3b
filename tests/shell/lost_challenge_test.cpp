// Which failed loads lost only their sign-in challenge to the engine's late report of their
// start, and so are made again; and when a challenge comes with no load under way.
#include "shell/lost_challenge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::LostChallenges;

const std::string kStart = "http://127.0.0.1:8080";
const std::string kOther = "http://127.0.0.1:9090";

// One event of the engine, as the app sees it.
struct Event {
  enum Kind { Dropped, Started, Committed, Failed, FailedOtherwise, Finished } kind;
  std::string origin = kStart;
};

// Plays `events` and gives whether each Finished asked for the load again; when it does, it must
// name the address that failed.
std::vector<bool> play(LostChallenges& lost, const std::vector<Event>& events) {
  std::vector<bool> retries;
  std::string failed;
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::Dropped:
        lost.challenge_dropped(e.origin);
        break;
      case Event::Started:
        lost.load_started();
        break;
      case Event::Committed:
        lost.load_committed();
        break;
      case Event::Failed:
      case Event::FailedOtherwise:
        failed = e.origin + "/shelf?n=" + std::to_string(retries.size());
        lost.load_failed(e.kind == Event::Failed, e.origin, failed);
        break;
      case Event::Finished: {
        const auto again = lost.load_finished();
        if (again) {
          EXPECT_EQ(*again, failed);
        }
        retries.push_back(again.has_value());
        break;
      }
    }
  }
  return retries;
}

TEST(LostChallenges, OnlyALoadWhoseOwnStartDroppedItsChallengeIsMadeAgain) {
  using E = Event;
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<bool> retried;
  } cases[] = {
      {"the challenge came before its load's start, which dropped it",
       {{E::Dropped}, {E::Started}, {E::Failed}, {E::Finished}},
       {true}},
      {"the challenge was dropped after its load had started: another start, or the load's end",
       {{E::Started}, {E::Dropped}, {E::Failed}, {E::Finished}},
       {false}},
      {"the load that dropped it went on and showed its page",
       {{E::Dropped}, {E::Started}, {E::Committed}, {E::Finished}},
       {false}},
      {"the load failed for another reason",
       {{E::Dropped}, {E::Started}, {E::FailedOtherwise}, {E::Finished}},
       {false}},
      {"the failed load is of another origin than the challenge",
       {{E::Dropped}, {E::Started}, {E::Failed, kOther}, {E::Finished}},
       {false}},
      {"a challenge dropped at a load's end is not the next load's",
       {{E::Started},
        {E::Committed},
        {E::Dropped},
        {E::Finished},
        {E::Started},
        {E::Failed},
        {E::Finished}},
       {false, false}},
      {"a load made again that loses its challenge once more is made again",
       {{E::Dropped},
        {E::Started},
        {E::Failed},
        {E::Finished},
        {E::Dropped},
        {E::Started},
        {E::Failed},
        {E::Finished}},
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LostChallenges lost;
    EXPECT_EQ(play(lost, c.events), c.retried);
  }
}

TEST(LostChallenges, TheRaceLostOverAndOverEndsAfterThreeTriesUntilALoadGetsThrough) {
  LostChallenges lost;
  const std::vector<Event> race = {
      {Event::Dropped}, {Event::Started}, {Event::Failed}, {Event::Finished}};
  for (int i = 0; i < LostChallenges::MAX_RETRIES; ++i)
    EXPECT_EQ(play(lost, race), std::vector<bool>{true}) << "try " << i + 1;
  EXPECT_EQ(play(lost, race), std::vector<bool>{false}) << "a fourth try in a row";

  // A load that shows its page starts the count again.
  play(lost, {{Event::Started}, {Event::Committed}, {Event::Finished}});
  EXPECT_EQ(play(lost, race), std::vector<bool>{true});
}

TEST(LostChallenges, ALoadIsUnderWayFromItsStartUntilItCommitsOrEnds) {
  LostChallenges lost;
  EXPECT_FALSE(lost.load_under_way()) << "before the first load's start";
  lost.load_started();
  EXPECT_TRUE(lost.load_under_way());
  lost.load_committed();
  EXPECT_FALSE(lost.load_under_way()) << "a challenge now is one of the shown page's";
  lost.load_started();
  lost.load_failed(false, kStart, kStart + "/");
  EXPECT_TRUE(lost.load_under_way());
  lost.load_finished();
  EXPECT_FALSE(lost.load_under_way());
}

}  // namespace
