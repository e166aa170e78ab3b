#include "shell/lost_challenge.hpp"

#include <utility>

namespace shell {

void LostChallenges::challenge_dropped(std::string origin) { dropped_ = std::move(origin); }

void LostChallenges::load_started() {
  under_way_ = true;
  // A challenge dropped at any other moment was not dropped by this start.
  lost_ = std::exchange(dropped_, std::nullopt);
  retry_.reset();
}

void LostChallenges::load_committed() {
  under_way_ = false;
  dropped_.reset();
  lost_.reset();
  retries_ = 0;
}

void LostChallenges::load_failed(bool cancelled, const std::string& origin, std::string uri) {
  // Only a load that the engine gave up on, from the origin whose challenge its start dropped:
  // a load that fails for any other reason keeps its error page.
  if (cancelled && lost_ && *lost_ == origin && retries_ < MAX_RETRIES) retry_ = std::move(uri);
  lost_.reset();
}

std::optional<std::string> LostChallenges::load_finished() {
  under_way_ = false;
  dropped_.reset();
  lost_.reset();
  if (retry_) ++retries_;
  return std::exchange(retry_, std::nullopt);
}

}  // namespace shell
