#include "app/auth.hpp"

#include <cstdio>

#include "shell/text.hpp"
#include "shell/url.hpp"

namespace app::auth {

namespace {

std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Characters of the server's text that would break the dialog's lines, hide what follows them
// or reorder it, so that a realm could draw text that looks like the dialog's own: the C0 and C1
// controls (among them NEL, which text layout takes for a line break), the line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates. The bidirectional marks
// stay: they neither break a line nor reach beyond their neighbours, as a right-to-left letter.
bool misleading(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A realm or host as the dialog shows it: valid UTF-8, each misleading character as U+FFFD.
std::string visible(std::string_view server_text) {
  const std::string text = shell::to_valid_utf8(server_text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (misleading(c))
      out += "\xEF\xBF\xBD";
    else
      out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace

bool host_matches(std::string_view expected, std::string_view challenge) {
  return same_ignoring_ascii_case(without_trailing_dots(expected),
                                  without_trailing_dots(challenge));
}

bool is_start_origin(const AuthSettings& settings, std::string_view scheme, std::string_view host,
                     std::optional<std::uint16_t> port) {
  if (host.empty() || !same_ignoring_ascii_case(scheme, settings.scheme) ||
      !host_matches(settings.host, host))
    return false;
  const auto effective = [&](std::optional<std::uint16_t> p) {
    return p ? p : shell::default_port(settings.scheme);
  };
  return effective(port) == effective(settings.port);
}

shell::SignInTexts sign_in_texts(std::string_view host, const std::optional<std::string>& realm,
                                 bool retry) {
  shell::SignInTexts texts;
  const std::string shown_host = visible(host);
  texts.message = (retry ? "Couldn't Sign In to " : "Sign In to ") + shown_host;
  if (retry)
    texts.informative = "The username or password was incorrect. Try again.";
  else if (realm && !realm->empty())
    texts.informative = "Enter the username and password for " +
                        shell::shorten_text(visible(*realm), MAX_REALM_CHARACTERS) + ".";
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
  if (!is_start_origin(settings, challenge.origin_scheme, challenge.host, challenge.port))
    return {};
  if (!settings.basic_auth || challenge.scheme != shell::AuthChallenge::Scheme::HttpBasic)
    return {};
  return {shell::AuthAnswer::Kind::Prompt,
          sign_in_texts(challenge.host, challenge.realm, challenge.retry)};
}

bool accepts_certificate(const AuthSettings& settings, std::string_view failing_uri) {
  if (!settings.ignore_certificate_errors) return false;
  const auto url = shell::parse_url(failing_uri);
  return url && is_start_origin(settings, url->scheme, url->host, url->port);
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
  // The rest of the start origin comes from the page that is loaded.
  const auto page = shell::parse_url(url);
  if (!page) return failed();
  const AuthSettings settings{page->scheme, host, page->port, basic_auth,
                              ignore_certificate_errors};
  shell::AuthHandler handler;
  handler.on_challenge = [settings](const shell::AuthChallenge& challenge) {
    return answer_challenge(settings, challenge);
  };
  handler.accept_certificate = [settings](const std::string& failing_uri) {
    return accepts_certificate(settings, failing_uri);
  };
  if (auto installed = window.install_auth_handler(std::move(handler), url); !installed) failed();
}

}  // namespace app::auth
