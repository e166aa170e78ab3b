// Which sign-in challenges and certificates the main window answers itself, and the texts of its
// sign-in dialog.
#include "app/auth.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace app::auth {
namespace {

using shell::AuthAnswer;
using shell::AuthChallenge;

// One row of the host comparison table: the host the window was set up with, the host a challenge
// names, and whether host_matches must call them the same.
struct HostCase {
  const char* expected;
  const char* challenge;
  bool same;
};

// Parameterized fixture, so each HostCase runs and is reported as its own instance of the suite.
class HostMatches : public testing::TestWithParam<HostCase> {};

TEST_P(HostMatches, IgnoresAsciiCaseAndTrailingDots) {
  const HostCase& c = GetParam();
  // The rows have no names of their own, so the two hosts are streamed to identify the failing
  // one.
  EXPECT_EQ(host_matches(c.expected, c.challenge), c.same) << c.expected << " vs " << c.challenge;
}

// These rows fix several rules. ASCII case folds, and trailing dots are dropped on either side,
// even two on the expected host. A subdomain, or a longer host that merely begins with the
// expected one, does not match. An empty challenge host never matches. A bracketed IPv6 literal
// compares as plain text. Names are not resolved, so a loopback address and "localhost" differ.
INSTANTIATE_TEST_SUITE_P(Cases, HostMatches,
                         testing::Values(HostCase{"library.example", "library.example", true},
                                         HostCase{"library.example", "LIBRARY.Example", true},
                                         HostCase{"library.example", "library.example.", true},
                                         HostCase{"library.example..", "Library.Example", true},
                                         HostCase{"library.example", "sso.library.example", false},
                                         HostCase{"library.example", "library.example.evil", false},
                                         HostCase{"library.example", "", false},
                                         // Only ASCII letters fold: "K" (Kelvin sign) is not "k".
                                         HostCase{"k.example", "\xE2\x84\xAA.example", false},
                                         HostCase{"[::1]", "[::1]", true},
                                         HostCase{"127.0.0.1", "localhost", false}));

// Runs each realm variant through sign_in_texts with one host. The two labels and two button texts
// are checked on every row because neither the realm nor a retry may change them.
TEST(SignInTexts, FirstPromptRetryAndMissingRealm) {
  struct Case {
    std::optional<std::string> realm;
    bool retry;
    const char* message;
    const char* informative;
  };
  // A named realm is quoted in the informative line. An absent realm and an empty one both fall
  // back to "this server". A retry drops the realm entirely, puts the incorrect-password line in
  // its place and prefixes the message with "Couldn't".
  const Case cases[] = {
      {"Staff area", false, "Sign In to lib.example",
       "Enter the username and password for Staff area."},
      {std::nullopt, false, "Sign In to lib.example",
       "Enter the username and password for this server."},
      {"", false, "Sign In to lib.example", "Enter the username and password for this server."},
      {"Staff area", true, "Couldn't Sign In to lib.example",
       "The username or password was incorrect. Try again."},
  };
  for (const auto& c : cases) {
    const auto texts = sign_in_texts("lib.example", c.realm, c.retry);
    EXPECT_EQ(texts.message, c.message);
    EXPECT_EQ(texts.informative, c.informative);
    EXPECT_EQ(texts.username_label, "Username:");
    EXPECT_EQ(texts.password_label, "Password:");
    EXPECT_EQ(texts.sign_in, "Sign In");
    EXPECT_EQ(texts.cancel, "Cancel");
  }
}

// The markup and the entity stay verbatim, so whatever shows the texts must treat them as plain
// text. The line feed, the 0x01 byte and the tab each become one replacement, while the ordinary
// space between them stays. The host keeps its upper case and trailing dot because display does no
// normalizing.
TEST(SignInTexts, MarkupStaysAsWrittenAndControlCharactersShowAsReplacements) {
  const auto texts =
      sign_in_texts("LIB.example.", std::string("<b>Staff</b> &amp;\n\x01 \t"), false);
  EXPECT_EQ(texts.message, "Sign In to LIB.example.") << "the host is shown as received";
  EXPECT_EQ(texts.informative,
            "Enter the username and password for <b>Staff</b> &amp;\xEF\xBF\xBD\xEF\xBF\xBD "
            "\xEF\xBF\xBD.");
}

// Each two-byte control character, in the host as in the realm, becomes a single replacement
// character, one per character rather than one per byte. The no-break space and the accented
// letter that follow pass through unchanged.
TEST(SignInTexts, ControlCharactersBeyondAsciiShowAsReplacementsToo) {
  // NEL (U+0085) breaks a line like a line feed; U+00A0 and U+00C5 are ordinary text.
  const auto texts = sign_in_texts("lib\xC2\x9B.example",
                                   std::string("Staff\xC2\x85"
                                               "Admin \xC2\xA0\xC3\x85"),
                                   false);
  EXPECT_EQ(texts.message, "Sign In to lib\xEF\xBF\xBD.example");
  EXPECT_EQ(texts.informative,
            "Enter the username and password for Staff\xEF\xBF\xBD"
            "Admin \xC2\xA0\xC3\x85.");
}

// A realm that breaks a line or reorders the text around it could draw lines that look like the
// dialog's own ("The username or password was incorrect." on a first prompt).
TEST(SignInTexts, LineSeparatorsAndBidirectionalControlsShowAsReplacements) {
  struct Case {
    const char* name;
    const char* character;
    bool replaced;
  };
  // Each row puts one character into both the host and the realm, and `replaced` says whether the
  // output shows the replacement or the character itself. The rows for U+202F, U+2065 and U+206A
  // sit just outside the replaced ranges. They show that only the two separators, the
  // embedding/override run and the isolate run are replaced, not the whole punctuation block
  // around them.
  const Case cases[] = {
      {"line separator U+2028", "\xE2\x80\xA8", true},
      {"paragraph separator U+2029", "\xE2\x80\xA9", true},
      {"left-to-right embedding U+202A", "\xE2\x80\xAA", true},
      {"right-to-left embedding U+202B", "\xE2\x80\xAB", true},
      {"pop directional formatting U+202C", "\xE2\x80\xAC", true},
      {"left-to-right override U+202D", "\xE2\x80\xAD", true},
      {"right-to-left override U+202E", "\xE2\x80\xAE", true},
      {"left-to-right isolate U+2066", "\xE2\x81\xA6", true},
      {"right-to-left isolate U+2067", "\xE2\x81\xA7", true},
      {"first strong isolate U+2068", "\xE2\x81\xA8", true},
      {"pop directional isolate U+2069", "\xE2\x81\xA9", true},
      // Marks act on their neighbours only, as a right-to-left letter does: ordinary text.
      {"left-to-right mark U+200E", "\xE2\x80\x8E", false},
      {"right-to-left mark U+200F", "\xE2\x80\x8F", false},
      {"Arabic letter mark U+061C", "\xD8\x9C", false},
      {"Hebrew letter alef U+05D0", "\xD7\x90", false},
      {"zero width space U+200B", "\xE2\x80\x8B", false},
      {"narrow no-break space U+202F, after the overrides", "\xE2\x80\xAF", false},
      {"unassigned U+2065, before the isolates", "\xE2\x81\xA5", false},
      {"inhibit symmetric swapping U+206A, after them", "\xE2\x81\xAA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected fragment is worked out once, so the message and informative checks expect the
    // same substitution.
    const std::string shown = c.replaced ? "\xEF\xBF\xBD" : c.character;
    // The host goes through the same filter as the realm, so both texts change in step.
    const auto texts = sign_in_texts(std::string("lib") + c.character + ".example",
                                     "Staff" + std::string(c.character) + "Admin", false);
    EXPECT_EQ(texts.message, "Sign In to lib" + shown + ".example");
    EXPECT_EQ(texts.informative, "Enter the username and password for Staff" + shown + "Admin.");
  }

  // The fake second line of a first prompt stays on the realm's line.
  const auto texts = sign_in_texts(
      "lib.example",
      std::string("Staff\xE2\x80\xA8The username or password was incorrect. Try again."), false);
  // The doubled full stop is expected: the dialog always appends its own period after the realm,
  // even when the realm already ends with one.
  EXPECT_EQ(texts.informative,
            "Enter the username and password for Staff\xEF\xBF\xBDThe username or password was "
            "incorrect. Try again..");
}

// A realm longer than the dialog can show is cut after whole characters, with an ellipsis; the
// host is not.
TEST(SignInTexts, LongRealmsAreShortenedWithAnEllipsis) {
  // Repeats `piece` n times; it builds both the long realm fed in and the shortened form expected
  // back.
  auto times = [](std::size_t n, const std::string& piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The ellipsis follows the kept characters directly, with no space, and appears only when
  // something was cut.
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string realm, shown;
  };
  // The limit is 100 characters, counted as user-perceived characters: 100 stay whole, and 101
  // become 100 plus the ellipsis. "2,000 words" keeps 20 copies of the five-character "word ",
  // which is 100 characters including the trailing space. Three-byte characters count once each.
  // Line feeds are counted after they become replacements. A character of up to 16 code points is
  // kept whole. One of 17 or more ends the shown realm just before it, and so does a 1,500-emoji
  // ZWJ chain, leaving only the ellipsis. A total cap of 200 code points also applies: 100
  // two-point characters fit exactly, while nine-jamo characters fit 22 times (198), since a 23rd
  // would reach 207.
  const Case cases[] = {
      {"exactly the limit", times(100, "a"), times(100, "a")},
      {"one more", times(101, "a"), times(100, "a") + ellipsis},
      {"10,000 characters", times(10000, "W"), times(100, "W") + ellipsis},
      {"2,000 words", times(2000, "word "), times(20, "word ") + ellipsis},
      {"three-byte characters", times(150, "\xE6\x9B\xB8"), times(100, "\xE6\x9B\xB8") + ellipsis},
      // A letter with its combining accent is one character: never cut between them.
      {"combining accent at the cut", times(99, "a") + "e\xCC\x81" + "xyz",
       times(99, "a") + "e\xCC\x81" + ellipsis},
      {"replacements count as characters", times(150, "\n"), times(100, "\xEF\xBF\xBD") + ellipsis},
      // No line breaks inside a character, however many code points it holds: a long one ends the
      // realm shown, which is never wider than its longest character.
      {"16 code points in one character", "e" + times(15, "\xCC\x81") + "z",
       "e" + times(15, "\xCC\x81") + "z"},
      {"17 code points in one character", "Staff e" + times(16, "\xCC\x81") + "z",
       "Staff " + ellipsis},
      {"3,000 conjoining jamo, one character", "Staff " + times(3000, "\xE1\x84\x80"),
       "Staff " + ellipsis},
      {"3,000 spacing marks on one letter", "Staff a" + times(3000, "\xE0\xA4\x83"),
       "Staff " + ellipsis},
      {"1,500 emoji joined by ZWJ", times(1500, "\xF0\x9F\x91\xA8\xE2\x80\x8D"), ellipsis},
      // Nor taller than a few lines: at most 200 code points in all.
      {"100 characters of two code points", times(150, "e\xCC\x81"),
       times(100, "e\xCC\x81") + ellipsis},
      {"characters of nine jamo", times(100, times(8, "\xE1\x84\x80") + "\xE1\x85\xA1"),
       times(22, times(8, "\xE1\x84\x80") + "\xE1\x85\xA1") + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through the first-prompt text, since a retry never shows the realm.
    EXPECT_EQ(sign_in_texts("lib.example", c.realm, false).informative,
              "Enter the username and password for " + c.shown + ".");
  }
  // The host is 60 × 4 + 8 = 248 characters and still appears in full, because only the realm is
  // shortened.
  const std::string long_host = times(60, "abcd") + ".example";
  EXPECT_EQ(sign_in_texts(long_host, times(300, "a"), false).message, "Sign In to " + long_host);
  // On a retry even a 300-character realm leaves no trace in the informative text.
  EXPECT_EQ(sign_in_texts("lib.example", times(300, "a"), true).informative,
            "The username or password was incorrect. Try again.");
}

// The start origin https://lib.example (port 443), as the window builder sets it up.
AuthSettings start_origin(bool basic_auth, bool ignore_certificate_errors) {
  // Positional fields: scheme, host, an empty port meaning the scheme's default, then the
  // basic-auth flag and the certificate flag from the two arguments.
  return {"https", "lib.example", std::nullopt, basic_auth, ignore_certificate_errors};
}

TEST(IsStartOrigin, SchemeHostAndPortWithTheDefaultPortFilledIn) {
  struct Case {
    const char* name;
    AuthSettings settings;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    bool same;
  };
  const AuthSettings https = start_origin(true, true);
  // A start origin with an explicit non-default port, to show that an empty challenge port is then
  // not a match.
  const AuthSettings on_port{"http", "127.0.0.1", 8101, true, true};
  // A named 443 matches an https origin with no port, but http on 443 still fails on the scheme,
  // and a plain http challenge gets its own default, not 443. The scheme folds case like the host.
  // An empty scheme or host never matches. For the 8101 origin, an empty port means http's default
  // and so differs from 8101.
  const Case cases[] = {
      {"the same origin", https, "https", "lib.example", std::nullopt, true},
      {"the default port named", https, "https", "lib.example", 443, true},
      {"host in other case, trailing dot", https, "https", "LIB.Example.", std::nullopt, true},
      {"scheme in other case", https, "HTTPS", "lib.example", std::nullopt, true},
      {"plain http of the start host", https, "http", "lib.example", std::nullopt, false},
      {"http on port 443", https, "http", "lib.example", 443, false},
      {"another port", https, "https", "lib.example", 8443, false},
      {"another host", https, "https", "sso.lib.example", std::nullopt, false},
      {"no scheme", https, "", "lib.example", std::nullopt, false},
      {"no host", https, "https", "", std::nullopt, false},
      {"a start origin on its own port", on_port, "http", "127.0.0.1", 8101, true},
      {"a frame on the next port", on_port, "http", "127.0.0.1", 8102, false},
      {"that host on the default port", on_port, "http", "127.0.0.1", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_start_origin(c.settings, c.scheme, c.host, c.port), c.same) << c.name;
}

TEST(AnswerChallenge, PromptsOnlyForBasicOfTheStartOriginWhenAsked) {
  struct Case {
    const char* name;
    AuthSettings settings;
    AuthChallenge challenge;
    AuthAnswer::Kind answer;
  };
  using Scheme = AuthChallenge::Scheme;
  // The prompting challenge names the host in other case with a trailing dot. The prompt's message
  // is then expected to show that host as the challenge gave it, not the configured one.
  const AuthChallenge basic{"LIB.example.", "https", std::nullopt,
                            "Staff",        false,   Scheme::HttpBasic};
  const AuthChallenge other_host{"sso.example", "https", std::nullopt,
                                 "Staff",       false,   Scheme::HttpBasic};
  const AuthChallenge other_port{"lib.example", "https", 8443, "Staff", false, Scheme::HttpBasic};
  const AuthChallenge plain_http{"lib.example", "http", std::nullopt,
                                 "Staff",       false,  Scheme::HttpBasic};
  const AuthChallenge digest{"lib.example", "https", std::nullopt, "Staff", false, Scheme::Other};
  // A prompt needs all three conditions: basic_auth on, an HttpBasic challenge and the start
  // origin. The certificate flag alone never prompts, and every other combination here yields
  // Kind::Default.
  const Case cases[] = {
      {"basic of the start origin", start_origin(true, false), basic, AuthAnswer::Kind::Prompt},
      {"both flags, another host", start_origin(true, true), other_host, AuthAnswer::Kind::Default},
      {"another port of the start host", start_origin(true, true), other_port,
       AuthAnswer::Kind::Default},
      {"plain http of the start host", start_origin(true, true), plain_http,
       AuthAnswer::Kind::Default},
      {"only certificates", start_origin(false, true), basic, AuthAnswer::Kind::Default},
      {"another scheme", start_origin(true, false), digest, AuthAnswer::Kind::Default},
  };
  for (const auto& c : cases) {
    const AuthAnswer answer = answer_challenge(c.settings, c.challenge);
    EXPECT_EQ(answer.kind, c.answer) << c.name;
    // Texts are only compared for prompts; the texts of Default answers are not examined.
    if (answer.kind == AuthAnswer::Kind::Prompt) {
      EXPECT_EQ(answer.texts.message, "Sign In to LIB.example.") << c.name;
    }
  }
}

TEST(AcceptsCertificate, OnlyOnTheStartOriginAndOnlyWhenAsked) {
  struct Case {
    const char* name;
    AuthSettings settings;
    const char* failing_uri;
    bool accepted;
  };
  // The failing URI is parsed into scheme, host and port, and its path, query and fragment play no
  // part. Host case and a trailing dot fold, and a named 443 matches. wss is another origin even
  // on the same host, and an empty string yields no origin at all. Only ignore_certificate_errors
  // matters, not basic_auth.
  const Case cases[] = {
      {"the start origin", start_origin(false, true), "https://Lib.Example./shelf?x#y", true},
      {"its default port named", start_origin(false, true), "https://lib.example:443/", true},
      {"not asked", start_origin(true, false), "https://lib.example/", false},
      {"another host", start_origin(true, true), "https://cdn.lib.example/", false},
      {"another port of the start host", start_origin(true, true), "https://lib.example:8443/",
       false},
      {"websocket of the start host", start_origin(true, true), "wss://lib.example/", false},
      {"not an address", start_origin(true, true), "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepts_certificate(c.settings, c.failing_uri), c.accepted) << c.name;
}

// A window the handling cannot be put on (no web view): the message, once, as one line; nothing
// is loaded.
TEST(InstallAuthDelegate, AWindowWithoutAWebViewGetsTheFailureMessage) {
  // The gtest internal capture must be started before the call and is ended by GetCapturedStderr,
  // which returns everything written meanwhile.
  testing::internal::CaptureStderr();
  // A default-constructed Window has no web view, so the failure comes from the window alone even
  // though the host and address are given.
  install_auth_delegate(shell::Window{}, "lib.example", "https://lib.example/", true, false);
  // Exact equality means a single line with its newline, written only once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Yarl] Failed to configure macOS authentication handling.\n");
}

}  // namespace
}  // namespace app::auth
