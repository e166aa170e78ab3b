#include "shell/url.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace shell {

namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string clean(std::string_view text) {
  auto first = text.find_first_not_of(
      std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
                       "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
                       33));
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(
      std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
                       "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
                       33));
  std::string out;
  for (char c : text.substr(first, last - first + 1))
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view raw) {
  const std::string text = clean(raw);
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; without one the text is a
  // relative reference, which has no meaning without a base.
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])) ||
      !std::all_of(text.begin(), text.begin() + static_cast<long>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return fail("relative URL without a base");

  GError* raw_error = nullptr;
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(
      text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!uri) return fail(error ? error->message : "invalid URL");

  Url url;
  url.scheme = lower(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  url.has_authority = host != nullptr;
  if (host) {
    std::string h = lower(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    url.host = h;
  }
  if (is_special(url.scheme) && url.scheme != "file" && url.host.empty()) return fail("empty host");
  for (char c : url.host)
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' ||
        (url.host.front() != '[' && (c == '[' || c == ']')))
      return fail("invalid domain character");
  if (const char* info = g_uri_get_userinfo(uri.get())) url.userinfo = info;
  int port = g_uri_get_port(uri.get());
  if (port > 65535) return fail("invalid port number");
  if (port >= 0 && default_port(url.scheme) != static_cast<std::uint16_t>(port))
    url.port = static_cast<std::uint16_t>(port);
  url.path = g_uri_get_path(uri.get());
  if (url.path.empty() && is_special(url.scheme)) url.path = "/";
  if (const char* q = g_uri_get_query(uri.get())) url.query = q;
  if (const char* f = g_uri_get_fragment(uri.get())) url.fragment = f;
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (!has_authority || host.empty() || scheme == "file") return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace shell
