// The app's URL parser against the URL Standard's rules.
#include "shell/url.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "url_cases.hpp"

namespace {

shell::Result<shell::Url> parse(const url_cases::Case& c) {
  if (c.base.empty()) return shell::parse_url(c.input);
  auto base = shell::parse_url(c.base);
  if (!base) return std::unexpected(base.error());
  return shell::parse_url(c.input, *base);
}

TEST(ParseUrl, TheStandardsReadingOfEachCase) {
  for (const auto& c : url_cases::kCases) {
    SCOPED_TRACE(std::string(c.input) + " against \"" + std::string(c.base) + "\"");
    auto url = parse(c);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->serialize(), c.href);
    EXPECT_EQ(url->host, c.host);
    if (!c.origin.empty()) {
      EXPECT_EQ(url->origin(), c.origin);
    }
    // The serialization reads back as itself.
    auto again = shell::parse_url(url->serialize());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->serialize(), c.href);
  }
}

TEST(ParseUrl, Components) {
  auto url = shell::parse_url("https://u:p@Example.com:8443/a/b?q=1#frag");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->serialize_without_fragment(), "https://u:p@example.com:8443/a/b?q=1");
  EXPECT_EQ(url->origin(), "https://example.com:8443");

  // An empty query and fragment are kept apart from none.
  auto empty = shell::parse_url("http://a.example/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->serialize(), "http://a.example/?#");

  // Fields changed and written again, as the Referer is made.
  url->username.clear();
  url->password.clear();
  url->fragment.reset();
  EXPECT_EQ(url->serialize(), "https://example.com:8443/a/b?q=1");
}

// Random texts of the bytes URL parsing turns on, broken UTF-8 included: no crash, no read past
// the input (the sanitizer build runs this), and what parses writes a text that reads back as
// itself.
TEST(ParseUrl, RandomBytesReadBackAsTheirSerialization) {
  static const std::string alphabet =
      "hf:/\\@?#.%2eE[]:01x9aZ \t|^`{'\"<\x7f\x01\xc3\xbc\xe3\x80\x82";
  static const std::vector<std::string> starts = {
      "", "http://", "https:", "file:", "foo:", "ws://["};
  std::mt19937 random(8);
  auto base = shell::parse_url("https://u:p@a.example:8/b/c?q#f");
  ASSERT_TRUE(base);
  for (int i = 0; i < 20000; ++i) {
    std::string text = starts[random() % starts.size()];
    for (unsigned n = random() % 24; n > 0; --n) text += alphabet[random() % alphabet.size()];
    for (auto url : {shell::parse_url(text), shell::parse_url(text, *base)}) {
      if (!url) continue;
      auto again = shell::parse_url(url->serialize());
      ASSERT_TRUE(again) << text << " -> " << url->serialize() << ": " << again.error().message;
      ASSERT_EQ(again->serialize(), url->serialize()) << text;
    }
  }
}

TEST(ParseUrl, FromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      for (int n = 0; n < 200; ++n) {
        auto url = shell::parse_url("https://bücher.example/" + std::to_string(i));
        results[i] = url ? url->serialize() : url.error().message;
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], "https://xn--bcher-kva.example/" + std::to_string(i));
}

}  // namespace
