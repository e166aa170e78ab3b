#pragma once
// The one URL reader of the app: the URL Standard's basic URL parser, as the web engine reads
// addresses. Every address the app reads itself (configured pages and origins, download
// addresses and their redirects, the cookie query, the origin checks of page commands) goes
// through it, so that the app and the engine never disagree about which host an address names.
// Hosts are IDNA-mapped (UTS #46, as the standard asks), IPv4 number forms and IPv6 addresses
// are read and written back canonically, backslashes count as slashes in special URLs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"

namespace shell {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::string host;  // serialised: lower-case ASCII, IPv4 dotted, IPv6 in brackets; empty if none
  bool has_authority = false;         // the host is not null ("scheme://..." rather than "scheme:")
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // serialised: "/a/b", or the opaque path of "mailto:x"
  bool opaque_path = false;
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;

  // The URL serializer's text (the `href`), from the fields as they are now.
  std::string serialize() const;
  // The serialization without the fragment: what goes on the wire.
  std::string serialize_without_fragment() const;
  // "scheme://host[:port]" as the engine's security origins read it (also for the app's own
  // scheme); "null" when the URL has no host or is a file URL. A blob URL of a web page has that
  // page's origin.
  std::string origin() const;
};

// `input` read as an absolute URL.
Result<Url> parse_url(std::string_view input);
// `input` read against `base` (a Location against the address that answered, for example).
Result<Url> parse_url(std::string_view input, const Url& base);

bool is_special_scheme(std::string_view scheme);

// The port an address of `scheme` names when it names none (80 for http, 443 for https, ...).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace shell
