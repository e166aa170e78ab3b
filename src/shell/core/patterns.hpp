#pragma once
// Glob patterns over labels and URL patterns over page addresses.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/result.hpp"

namespace shell {

// A glob over window and web-view labels: "*" any run of characters, "?" one character,
// "[...]" a class; everything else literal.
class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char literal = 0;
    bool negated = false;                       // "[!...]" or "[^...]"
    std::vector<std::pair<char, char>> ranges;  // inclusive; a single character is (c, c)
  };
  std::string pattern_;
  std::vector<Token> tokens_;
};

// A URL pattern in URL-pattern syntax, as capabilities list remote origins:
// "https://example.com/*", "http://[\:\:1]:8080/*". Literal characters, backslash escapes and
// "*" wildcards in each of protocol, hostname, port and pathname.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);
  bool matches(std::string_view url) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::string protocol_, hostname_, port_, pathname_;  // component patterns
};

}  // namespace shell
