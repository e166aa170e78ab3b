#pragma once
// Sign-in challenges and untrusted certificates of the main window's start origin: the origin
// test, the sign-in dialog's texts and the answer to each challenge. The platform layer shows the
// dialog and hands typed credentials to the engine, which keeps them for the session only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace app::auth {

// What the handler of one web view is set up with.
struct AuthSettings {
  // The start origin: the page's scheme, its host as the URL parser writes it, and its port
  // (none for the scheme's default).
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool basic_auth = false;
  bool ignore_certificate_errors = false;
};

// The same host, ignoring ASCII case and any trailing dots on either side.
bool host_matches(std::string_view expected, std::string_view challenge);

// Whether an origin is the start origin: the same scheme, the same host as `host_matches` reads
// it, and the same port, a missing one read as the scheme's default. Only the start origin gets
// the app's dialog and certificate exception: the app has no address bar, so a password typed for
// another port or for plain http of the start host would go where the user cannot see.
bool is_start_origin(const AuthSettings& settings, std::string_view scheme, std::string_view host,
                     std::optional<std::uint16_t> port);

// The most of a realm that the dialog shows, in characters: the server chooses the realm, and a
// long one would make the modal dialog wider or taller than the screen.
inline constexpr std::size_t MAX_REALM_CHARACTERS = 100;

// The texts of the dialog for a challenge of `host` (shown as received) with its realm (shortened
// to MAX_REALM_CHARACTERS and an ellipsis). Characters that would break or reorder the dialog's
// lines show as U+FFFD in both.
shell::SignInTexts sign_in_texts(std::string_view host, const std::optional<std::string>& realm,
                                 bool retry);

// The answer to one sign-in challenge: the dialog for HTTP Basic of the start origin when
// `basic_auth` is set; every other challenge goes to the engine's own handling.
shell::AuthAnswer answer_challenge(const AuthSettings& settings,
                                   const shell::AuthChallenge& challenge);

// Whether an untrusted certificate is accepted for the load of `failing_uri`: only on the start
// origin, only when `ignore_certificate_errors` is set.
bool accepts_certificate(const AuthSettings& settings, std::string_view failing_uri);

// Puts the handling in place on the main window's web view, then loads `url`. Main thread.
void install_auth_delegate(const shell::Window& window, const std::string& host,
                           const std::string& url, bool basic_auth, bool ignore_certificate_errors);

}  // namespace app::auth
