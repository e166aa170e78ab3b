#include "app/auth.hpp"

#include <cstdio>

namespace app::auth {

namespace {

std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A realm or host is the server's text: control characters would break the dialog's lines or
// hide what follows them, so each one shows as U+FFFD. That includes the C1 controls (U+0080 to
// U+009F, two bytes in UTF-8), among them NEL, which text layout takes for a line break.
std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7f || c1) {
      out += "\xEF\xBF\xBD";
      if (c1) ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool host_matches(std::string_view expected, std::string_view challenge) {
  expected = without_trailing_dots(expected);
  challenge = without_trailing_dots(challenge);
  if (expected.size() != challenge.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (ascii_lower(expected[i]) != ascii_lower(challenge[i])) return false;
  return true;
}

shell::SignInTexts sign_in_texts(std::string_view host, const std::optional<std::string>& realm,
                                 bool retry) {
  shell::SignInTexts texts;
  const std::string shown_host = visible(host);
  texts.message = (retry ? "Couldn't Sign In to " : "Sign In to ") + shown_host;
  if (retry)
    texts.informative = "The username or password was incorrect. Try again.";
  else if (realm && !realm->empty())
    texts.informative = "Enter the username and password for " + visible(*realm) + ".";
  else
    texts.informative = "Enter the username and password for this server.";
  texts.username_label = "Username:";
  texts.password_label = "Password:";
  texts.sign_in = "Sign In";
  texts.cancel = "Cancel";
  return texts;
}

shell::AuthAnswer answer_challenge(const AuthSettings& settings,
                                   const shell::AuthChallenge& challenge) {
  if (challenge.host.empty() || !host_matches(settings.host, challenge.host)) return {};
  if (!settings.basic_auth || challenge.scheme != shell::AuthChallenge::Scheme::HttpBasic)
    return {};
  return {shell::AuthAnswer::Kind::Prompt,
          sign_in_texts(challenge.host, challenge.realm, challenge.retry)};
}

bool accepts_certificate(const AuthSettings& settings, std::string_view host) {
  return settings.ignore_certificate_errors && !host.empty() && host_matches(settings.host, host);
}

void install_auth_delegate(const shell::Window& window, const std::string& host,
                           const std::string& url, bool basic_auth,
                           bool ignore_certificate_errors) {
  auto failed = [] {
    std::fprintf(stderr, "[Yarl] Failed to configure macOS authentication handling.\n");
  };
  if (host.empty() || !(basic_auth || ignore_certificate_errors) || url.empty() ||
      !shell::AppHandle::is_main_thread())
    return failed();
  const AuthSettings settings{host, basic_auth, ignore_certificate_errors};
  shell::AuthHandler handler;
  handler.on_challenge = [settings](const shell::AuthChallenge& challenge) {
    return answer_challenge(settings, challenge);
  };
  handler.accept_certificate = [settings](const std::string& challenge_host) {
    return accepts_certificate(settings, challenge_host);
  };
  if (auto installed = window.install_auth_handler(std::move(handler), url); !installed) failed();
}

}  // namespace app::auth
