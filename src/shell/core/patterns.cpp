/*
 * Compiles and matches two kinds of pattern. Globs hold literals, "?", "*" and bracket classes. A
 * narrow URL-pattern syntax has protocol, hostname, optional port and pathname, whose components
 * hold literal characters, backslash escapes and "*". Both kinds match through wildcard_match,
 * which walks pattern and text together and on a mismatch falls back only to the most recent star.
 * Glob::compile turns its pattern into tokens once. UrlPattern::parse checks the syntax, splits
 * the components, lowercases protocol and hostname and writes a literal port in canonical form,
 * keeping escapes in the stored text; UrlPattern::matches then requires all four components to
 * match the address that parse_url reads.
 */
#include "shell/core/patterns.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "shell/url.hpp"

namespace shell {

namespace {

// The cast keeps bytes above 127 from reaching std::tolower as negative values, which it does not
// accept. The result follows the current C locale.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Wraps text in quotes for error messages, without escaping anything inside.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Wildcard matching with backtracking to the last "*": linear for the single-star patterns that
// labels and origins use, and never worse than quadratic.
template <class Piece, class IsRun, class Accepts>
bool wildcard_match(const std::vector<Piece>& pieces, std::string_view text, IsRun is_run,
                    Accepts accepts) {
  // p indexes the pieces and t the text; star_p is the last star met, and star_t is the text
  // position its run currently ends at. Example, pattern "a*c" on "abc": "a" matches, and the star
  // is noted with star_t 1. Then "c" fails on "b", so the star takes "b" and matching retries at t
  // 2, where "c" matches.
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (t < text.size()) {
    // A star is tested before accepts, so accepts is never called with a star piece.
    if (p < pieces.size() && is_run(pieces[p])) {
      star_p = p++;
      star_t = t;
    } else if (p < pieces.size() && accepts(pieces[p], text[t])) {
      ++p;
      ++t;
    } else if (star_p) {
      p = *star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pieces.size() && is_run(pieces[p])) ++p;
  return p == pieces.size();
}

// ---- URL-pattern components ------------------------------------------------------------------

// One component of a URL pattern after its escapes are resolved: literal characters and "*".
struct Piece {
  // True for an unescaped "*"; literal is then unused.
  bool run = false;
  char literal = 0;
};

std::vector<Piece> pieces_of(std::string_view component) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < component.size(); ++i) {
    // A backslash makes the next character literal, so a backslash before "*" gives a literal
    // star. A backslash at the very end stays a literal backslash.
    if (component[i] == '\\' && i + 1 < component.size()) {
      out.push_back({false, component[++i]});
    } else if (component[i] == '*') {
      out.push_back({true, 0});
    } else {
      out.push_back({false, component[i]});
    }
  }
  return out;
}

// Compares byte by byte with case kept; the pattern's protocol and hostname were lowercased when
// parsed. The pieces are rebuilt on every call.
bool component_matches(std::string_view component, std::string_view text) {
  return wildcard_match(
      pieces_of(component), text, [](const Piece& p) { return p.run; },
      [](const Piece& p, char c) { return p.literal == c; });
}

// The text of a component with its escapes resolved, or nullopt when it holds a wildcard.
std::optional<std::string> literal_of(std::string_view component) {
  std::string out;
  for (const Piece& p : pieces_of(component)) {
    if (p.run) return std::nullopt;
    out.push_back(p.literal);
  }
  return out;
}

// Other schemes give an empty view. No canonical port is empty, so such ports are kept.
std::string_view pattern_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// A port in decimal without leading zeros, or nullopt when it is no valid port.
std::optional<std::string> canonical_port(std::string_view digits) {
  // Example: "0443" gives "443"; "65536" and "" give nullopt. So does a value too large for
  // unsigned, which from_chars reports through ec.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535)
    return std::nullopt;
  return std::to_string(value);
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

// ---- Glob ------------------------------------------------------------------------------------

Result<Glob> Glob::compile(std::string_view pattern) {
  // The text is kept as given. Backslash has no escaping role in a glob and is an ordinary
  // literal.
  Glob glob;
  glob.pattern_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Token::Kind::AnyRun)
        glob.tokens_.push_back({Token::Kind::AnyRun});
    } else if (c == '?') {
      glob.tokens_.push_back({Token::Kind::AnyOne});
    } else if (c == '[') {
      // A class runs to the first "]" after its first member, and a leading "!" or "^" negates it.
      // "[]a]" holds "]" and "a", while "[]" alone is unterminated.
      Token token{Token::Kind::Class};
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        token.negated = true;
        ++j;
      }
      // A "]" right after the opening bracket is a member, not the end.
      bool first = true;
      for (; j < pattern.size() && (first || pattern[j] != ']'); ++j, first = false) {
        const char lo = pattern[j];
        // A "-" between two members makes a range, but before the closing "]" it is a member:
        // "[a-]" holds "a" and "-". A reversed range such as "z-a" fails.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          const char hi = pattern[j + 2];
          if (hi < lo)
            return fail("invalid range " + std::string{lo, '-', hi} + " in glob pattern " +
                        quoted(pattern));
          token.ranges.emplace_back(lo, hi);
          j += 2;
        } else {
          token.ranges.emplace_back(lo, lo);
        }
      }
      if (j >= pattern.size())
        return fail("unterminated character class in glob pattern " + quoted(pattern));
      glob.tokens_.push_back(std::move(token));
      // i lands on the closing "]", and the loop's ++i steps past it.
      i = j;
    } else {
      glob.tokens_.push_back({Token::Kind::Literal, c});
    }
  }
  return glob;
}

bool Glob::matches(std::string_view text) const {
  return wildcard_match(
      tokens_, text, [](const Token& t) { return t.kind == Token::Kind::AnyRun; },
      [](const Token& t, char c) {
        switch (t.kind) {
          case Token::Kind::Literal:
            return t.literal == c;
          case Token::Kind::AnyOne:
            return true;
          case Token::Kind::Class: {
            const bool member = std::ranges::any_of(
                t.ranges, [c](const auto& r) { return r.first <= c && c <= r.second; });
            // Negation flips membership: "[!0-9]" accepts any character that is not a digit.
            return member != t.negated;
          }
          // Never reached through wildcard_match, which handles stars before it calls this.
          case Token::Kind::AnyRun:
            break;
        }
        return false;
      });
}

// ---- UrlPattern ------------------------------------------------------------------------------

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  // Every failure message names the whole pattern and the reason.
  const auto error = [&](std::string_view why) {
    return fail("invalid URL pattern " + quoted(pattern) + ": " + std::string(why));
  };

  // Syntax this parser does not support, wherever it stands unescaped.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // This pass skips each escaped character, so an escaped parenthesis or "?" is allowed. It
    // refuses a lone backslash at the end, which the hostname loop below relies on when it reads
    // rest[++i].
    if (c == '\\') {
      if (i + 1 == pattern.size()) return error("it ends in a lone backslash");
      ++i;
    } else if (c == '(' || c == ')') {
      return error("regular-expression groups \"(...)\" are not supported");
    } else if (c == '{' || c == '}') {
      return error("groups \"{...}\" are not supported");
    } else if (c == '?') {
      return error("\"?\" (a modifier or a search part) is not supported");
    } else if (c == '#') {
      return error("a hash part is not supported");
    }
  }

  // The first "://" ends the protocol.
  const std::size_t separator = pattern.find("://");
  if (separator == std::string_view::npos) return error("it has no \"://\" after the protocol");

  UrlPattern out;
  out.pattern_ = std::string(pattern);

  const std::string_view protocol = pattern.substr(0, separator);
  if (protocol.empty()) return error("the protocol is empty");
  // Stars may stand among the scheme characters, so "http*" covers both http and https.
  for (const Piece& p : pieces_of(protocol))
    if (!p.run && !is_scheme_char(p.literal)) return error("invalid character in the protocol");
  out.protocol_ = lowered(protocol);

  // Hostname: up to the first unescaped "/" or, outside IPv6 brackets, ":".
  const std::string_view rest = pattern.substr(separator + 3);
  // Inside brackets the colons of an IPv6 address must be escaped, as in "[\:\:1]", because an
  // unescaped ":" there is refused below.
  std::size_t i = 0;
  bool in_brackets = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\') {
      const char escaped = rest[++i];
      if (escaped == ':' && !in_brackets)
        return error("a colon in the hostname is only valid inside IPv6 brackets");
      if (!is_host_char(escaped) && !(in_brackets && escaped == ':'))
        return error("invalid character '" + std::string{escaped} + "' in the hostname");
      continue;
    }
    if (c == '/') break;
    if (c == ':') {
      if (in_brackets)
        return error(
            "named groups (\":name\") are not supported; escape the colons of an IPv6 "
            "address as \"\\:\"");
      break;
    }
    if (c == '[') {
      // "[" may only open the hostname, and only once.
      if (in_brackets || i != 0) return error("misplaced \"[\" in the hostname");
      in_brackets = true;
    } else if (c == ']') {
      if (!in_brackets) return error("misplaced \"]\" in the hostname");
      in_brackets = false;
    } else if (c != '*' && !is_host_char(c)) {
      return error("invalid character '" + std::string{c} + "' in the hostname");
    }
  }
  if (in_brackets) return error("unterminated IPv6 address in the hostname");
  const std::string_view hostname = rest.substr(0, i);
  if (hostname.empty()) return error("the hostname is empty");
  // "[]" passes the bracket checks above, so an empty address is caught here.
  if (hostname == "[]") return error("the IPv6 address in the hostname is empty");
  out.hostname_ = lowered(hostname);

  std::string_view after = rest.substr(i);
  // The port runs from ":" to the next "/" or the end; the substring length leaves out the colon.
  if (after.starts_with(':')) {
    const std::size_t end = after.find('/');
    const std::string_view port = after.substr(1, end == std::string_view::npos ? end : end - 1);
    if (port.empty()) return error("the port after \":\" is empty");
    // A letter or "_" right after the colon reads as a named group.
    if (std::isalpha(static_cast<unsigned char>(port[0])) || port[0] == '_')
      return error("named groups (\":name\") are not supported");
    for (const Piece& p : pieces_of(port))
      if (!p.run && !(p.literal >= '0' && p.literal <= '9'))
        return error("the port must be digits or \"*\"");
    out.port_ = std::string(port);
    // Only a port with no star is canonicalized. "8*" is kept as written, and since a star can
    // match nothing, a port of "*" also matches an address with no port.
    if (auto literal = literal_of(port)) {
      auto canonical = canonical_port(*literal);
      if (!canonical) return error("the port is out of range");
      // Example: with protocol "https", the port "0443" becomes "443" and is then cleared, so the
      // pattern matches only addresses whose parsed port is absent.
      out.port_ = *canonical;
      // As in a parsed address, the scheme's default port is no port at all.
      if (auto scheme = literal_of(out.protocol_);
          scheme && *canonical == pattern_default_port(*scheme))
        out.port_.clear();
    }
    // From here `after` is either empty or starts at "/".
    after = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  }

  // Pathname: the rest; ":" here would start a named group.
  for (std::size_t j = 0; j < after.size(); ++j) {
    // An escaped ":" stays in the pathname as a literal.
    if (after[j] == '\\') {
      ++j;
    } else if (after[j] == ':') {
      return error("named groups (\":name\") are not supported");
    }
  }
  // A pattern with no path gets "/", which matches only the root path, not every path.
  out.pathname_ = after.empty() ? "/" : std::string(after);
  return out;
}

bool UrlPattern::matches(std::string_view url) const {
  // Addresses without a host ("about:blank", "data:...") have no origin to match.
  const auto parsed = parse_url(url);
  // An address that parse_url refuses, or whose path is opaque, fails before any component is
  // compared.
  if (!parsed || !parsed->has_authority || parsed->host.empty() || parsed->opaque_path)
    return false;
  // When the address has no port, it is compared as the empty string, which an empty port_ or "*"
  // matches.
  const std::string port = parsed->port ? std::to_string(*parsed->port) : std::string();
  // Example: the hostname "*.test" matches "a.test" but not "test", because the literal "." must
  // match a character.
  return component_matches(protocol_, parsed->scheme) &&
         component_matches(hostname_, parsed->host) && component_matches(port_, port) &&
         component_matches(pathname_, parsed->path.empty() ? "/" : parsed->path);
}

}  // namespace shell
