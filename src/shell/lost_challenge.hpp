#pragma once
// The engine cancels the sign-in challenge it last handed to the app whenever the main frame
// starts a load. On a busy machine and with a quick server it can hand over a challenge before
// it reports the start of the very load that the challenge belongs to: that start then cancels
// the challenge, and the load fails with it, leaving the window blank with no dialog. This tells
// such a load apart from the others, so that it can be made once more, and tells the app when a
// challenge comes with no load under way, so that its dialog can wait a moment for that start.
#include <optional>
#include <string>

namespace shell {

class LostChallenges {
 public:
  // Loads made again in a row at most: the same race once more ends as the engine leaves it.
  static constexpr int MAX_RETRIES = 3;

  // Whether a main-frame load has started and neither committed nor ended: a challenge that
  // comes now belongs to it; one that comes at any other time may belong to a load whose start
  // is still on its way.
  bool load_under_way() const { return under_way_; }

  // The engine cancelled a challenge of `origin` that the user had not answered.
  void challenge_dropped(std::string origin);
  // The main frame's load events, in the engine's order.
  void load_started();
  void load_committed();
  // `cancelled`: the engine's own cancellation error; `origin`: that of the failing address
  // `uri`.
  void load_failed(bool cancelled, const std::string& origin, std::string uri);
  // The address to load again when the load that ended is to be made once more.
  std::optional<std::string> load_finished();

 private:
  bool under_way_ = false;
  std::optional<std::string> dropped_;  // since the last load event
  std::optional<std::string> lost_;     // dropped by the start of the load now under way
  std::optional<std::string> retry_;    // the address of a load that lost its challenge
  int retries_ = 0;
};

}  // namespace shell
