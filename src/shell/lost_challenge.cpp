#include "shell/lost_challenge.hpp"

#include <utility>

namespace shell {

void LostChallenges::challenge_dropped(std::string origin) { dropped_ = std::move(origin); }

void LostChallenges::load_started() {
  under_way_ = true;
  // A challenge dropped at any other moment was not dropped by this start.
  lost_ = std::exchange(dropped_, std::nullopt);
  retry_ = false;
}

void LostChallenges::load_committed() {
  under_way_ = false;
  dropped_.reset();
  lost_.reset();
  retries_ = 0;
}

void LostChallenges::load_failed(bool cancelled, const std::string& origin) {
  // Only a load that the engine gave up on, from the origin whose challenge its start dropped:
  // a load that fails for any other reason keeps its error page.
  if (cancelled && lost_ && *lost_ == origin && retries_ < MAX_RETRIES) retry_ = true;
  lost_.reset();
}

bool LostChallenges::load_finished() {
  under_way_ = false;
  dropped_.reset();
  lost_.reset();
  if (!std::exchange(retry_, false)) return false;
  ++retries_;
  return true;
}

}  // namespace shell
