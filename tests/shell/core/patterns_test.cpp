/*
 * Checks two matchers: Glob, compiled from a label pattern and matched against whole labels, and
 * UrlPattern, parsed from an address pattern and matched against addresses. Compiling and parsing
 * return a result whose error message quotes the pattern and names what is wrong. In a glob, *
 * matches any run including none, ? exactly one character and brackets a class with ranges,
 * negated by ! or ^; everything else, the dot included, matches itself, case included. UrlPattern
 * reads an address as a URL parser would before comparing protocol, host, port and path, and
 * pattern() gives back its text.
 */
#include "shell/core/patterns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

class GlobMatch : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, MatchesLabel) {
  const GlobCase& c = GetParam();
  // A pattern that fails to compile stops the case here, so the table holds only valid patterns.
  auto glob = Glob::compile(c.pattern);
  ASSERT_TRUE(glob) << glob.error().message;
  EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
}

// yarl-* refuses yarl because the literal - must be there, and xyarl-1 because matching starts at
// the first character. a*b*c refuses aXXbYYcZZ because the text must end with c. In w[]x] a ]
// right after [ is a member, and in w[a-] a trailing - is literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatch,
    testing::Values(GlobCase{"yarl", "yarl", true}, GlobCase{"yarl", "yarl-1", false},
                    GlobCase{"yarl", "Yarl", false}, GlobCase{"yarl", "", false},
                    GlobCase{"yarl-*", "yarl-12", true}, GlobCase{"yarl-*", "yarl-", true},
                    GlobCase{"yarl-*", "yarl", false}, GlobCase{"yarl-*", "yarl2", false},
                    GlobCase{"yarl-*", "xyarl-1", false}, GlobCase{"*", "", true},
                    GlobCase{"*-*-*", "a-b-c", true}, GlobCase{"*-*-*", "a-bc", false},
                    GlobCase{"a*b*c", "aXXbYYbZZc", true}, GlobCase{"a*b*c", "aXXbYYcZZ", false},
                    GlobCase{"a**", "abc", true}, GlobCase{"yarl-?", "yarl-7", true},
                    GlobCase{"yarl-?", "yarl-", false}, GlobCase{"yarl-?", "yarl-12", false},
                    GlobCase{"w[0-9]", "w5", true}, GlobCase{"w[0-9]", "wa", false},
                    GlobCase{"w[!0-9]", "wa", true}, GlobCase{"w[^0-9]", "w5", false},
                    GlobCase{"w[abc]", "wb", true}, GlobCase{"w[]x]", "w]", true},
                    GlobCase{"w[a-]", "w-", true}, GlobCase{"w.*", "w.x", true},
                    GlobCase{"w.*", "wax", false}));

TEST(Glob, RejectsMalformedClasses) {
  // Unclosed classes, a class whose leading ] is a member and so never closes, and a range with
  // reversed ends; each message quotes the pattern.
  for (const char* bad : {"yarl-[", "yarl-[0-9", "[!", "[]", "w[z-a]"}) {
    auto glob = Glob::compile(bad);
    ASSERT_FALSE(glob) << bad;
    EXPECT_NE(glob.error().message.find(bad), std::string::npos) << glob.error().message;
  }
}

struct UrlCase {
  const char* pattern;
  const char* url;
  bool matches;
};

class UrlPatternMatch : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlPatternMatch, MatchesAddress) {
  const UrlCase& c = GetParam();
  auto pattern = UrlPattern::parse(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error().message;
  EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " vs " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Origins, UrlPatternMatch,
    testing::Values(
        UrlCase{"https://example.com/*", "https://example.com/", true},
        UrlCase{"https://example.com/*", "https://example.com", true},
        UrlCase{"https://example.com/*", "https://example.com/a/b?q=1#f", true},
        UrlCase{"https://example.com/*", "https://EXAMPLE.com/x", true},
        UrlCase{"https://example.com/*", "HTTPS://example.com/x", true},
        UrlCase{"https://example.com/*", "https://user:pw@example.com/x", true},
        UrlCase{"https://example.com/*", "http://example.com/x", false},
        UrlCase{"https://example.com/*", "https://example.org/x", false},
        UrlCase{"https://example.com/*", "https://sub.example.com/x", false},
        UrlCase{"https://example.com/*", "https://example.com.evil.net/x", false},
        UrlCase{"https://example.com/*", "https://evil.net/https://example.com/", false},
        UrlCase{"https://example.com/*", "https://example.com@evil.net/", false},
        UrlCase{"https://example.com/*", "https://example.com\\@evil.net/", true},
        UrlCase{"https://evil.net/*", "https://example.com\\@evil.net/", false},
        UrlCase{"https://example.com/*", "about:blank", false},
        UrlCase{"https://example.com/*", "", false},
        UrlCase{"https://example.com/*", "not a url", false},
        // Ports: the default port is no port; a pattern without one refuses any other port.
        UrlCase{"https://example.com/*", "https://example.com:443/x", true},
        UrlCase{"https://example.com/*", "https://example.com:8443/x", false},
        UrlCase{"https://example.com:443/*", "https://example.com/x", true},
        UrlCase{"http://example.com:80/*", "http://example.com:80/x", true},
        UrlCase{"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/x", true},
        UrlCase{"http://127.0.0.1:8080/*", "http://127.0.0.1:08080/x", true},
        UrlCase{"http://127.0.0.1:8080/*", "http://127.0.0.1/x", false},
        UrlCase{"http://127.0.0.1:8080/*", "http://127.0.0.1:8081/x", false},
        UrlCase{"http://127.0.0.1:8080/*", "http://127.0.0.1:99999/x", false},
        UrlCase{"http://127.0.0.1/*", "http://127.0.0.1:8080/x", false},
        UrlCase{"http://127.0.0.1:*/*", "http://127.0.0.1:8080/x", true},
        UrlCase{"http://127.0.0.1:*/*", "http://127.0.0.1/x", true},
        // IPv6 hosts keep their brackets; the pattern escapes their colons.
        UrlCase{"http://[\\:\\:1]:8080/*", "http://[::1]:8080/x", true},
        UrlCase{"http://[\\:\\:1]:8080/*", "http://[::1]/x", false},
        UrlCase{"http://[\\:\\:1]:8080/*", "http://[::2]:8080/x", false},
        UrlCase{"http://[\\:\\:1]/*", "http://[::1]/", true},
        UrlCase{"http://[\\:\\:1]:8080/*", "http://[0:0::1]:8080/x", true},
        // Addresses are read as the engine reads them: IDNA, IPv4 number forms, backslashes.
        UrlCase{"https://xn--bcher-kva.example/*", "https://bücher.example/x", true},
        UrlCase{"https://127.0.0.1/*", "https://0x7f.1/", true},
        UrlCase{"https://a.example/*", "https://a.example\\path", true},
        UrlCase{"https://example.com/*", "https:example.com", true},
        // Wildcards and paths.
        UrlCase{"https://*.example.com/*", "https://a.example.com/x", true},
        UrlCase{"https://*.example.com/*", "https://example.com/x", false},
        UrlCase{"*://example.com/*", "http://example.com/x", true},
        UrlCase{"https://example.com/app/*", "https://example.com/app/x", true},
        UrlCase{"https://example.com/app/*", "https://example.com/other", false},
        UrlCase{"https://example.com", "https://example.com/", true},
        UrlCase{"https://example.com", "https://example.com/x", false},
        UrlCase{"https://example.com/a\\*b", "https://example.com/a*b", true},
        UrlCase{"https://example.com/a\\*b", "https://example.com/axxb", false}));

// Each error must quote the pattern and contain the reason word. The cases are a missing ://, an
// empty host or protocol, colons that would start named groups, unescaped IPv6 colons among them,
// regexp groups, a query or hash part, a host with a space or user info, escaped colons outside
// brackets or an unclosed bracket, a bad port and a trailing backslash.
TEST(UrlPattern, RejectsUnsupportedSyntax) {
  struct Bad {
    const char* pattern;
    const char* reason;  // a word the error must contain
  };
  for (const Bad& bad : {
           Bad{"example.com/*", "://"},
           Bad{"https:/example.com/*", "://"},
           Bad{"https:///*", "empty"},
           Bad{"https://", "empty"},
           Bad{"://example.com/*", "protocol"},
           Bad{"https://:name/*", "empty"},
           Bad{"https://example.com:name/*", "named groups"},
           Bad{"https://[::1]:8080/*", "named groups"},
           Bad{"https://example.com/:id", "named groups"},
           Bad{"https://example.com/(a|b)", "groups"},
           Bad{"https://example.com/{a}?", "groups"},
           Bad{"https://example.com/*?q=1", "\"?\""},
           Bad{"https://example.com/#x", "hash"},
           Bad{"https://exa mple.com/*", "hostname"},
           Bad{"https://user@example.com/*", "hostname"},
           Bad{"https://a\\:b/*", "IPv6"},
           Bad{"https://[\\:\\:1/*", "IPv6"},
           Bad{"https://example.com:/*", "port"},
           Bad{"https://example.com:65536/*", "port"},
           Bad{"https://example.com:8a/*", "port"},
           Bad{"https://example.com/\\", "backslash"},
       }) {
    auto pattern = UrlPattern::parse(bad.pattern);
    ASSERT_FALSE(pattern) << bad.pattern;
    const std::string& message = pattern.error().message;
    EXPECT_NE(message.find(bad.pattern), std::string::npos) << message;
    EXPECT_NE(message.find(bad.reason), std::string::npos) << bad.pattern << ": " << message;
  }
}

TEST(UrlPattern, KeepsItsText) {
  // The text comes back exactly as written, escapes included, not in a normalized form.
  auto pattern = UrlPattern::parse("http://[\\:\\:1]:8080/*");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->pattern(), "http://[\\:\\:1]:8080/*");
}

}  // namespace
}  // namespace shell
