#pragma once
// URL parsing with the WHATWG rules the app relies on: surrounding spaces and control characters
// dropped, tabs and newlines removed, scheme and host lower-cased, default ports dropped, IPv6
// hosts kept in brackets. Relative references are errors (there is no base).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/result.hpp"

namespace shell {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string userinfo;               // "user:password" or empty
  std::string host;                   // lower case; IPv6 in brackets; empty when none
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;
  bool has_authority = false;  // "scheme://..." rather than "scheme:..."

  std::string serialize() const;
  // "scheme://host[:port]" for http(s)-like URLs; "null" for opaque ones.
  std::string origin() const;
};

Result<Url> parse_url(std::string_view text);

}  // namespace shell
