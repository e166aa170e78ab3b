// Which sign-in challenges and certificates the main window answers itself, and the texts of its
// sign-in dialog.
#include "app/auth.hpp"

#include <gtest/gtest.h>

namespace app::auth {
namespace {

using shell::AuthAnswer;
using shell::AuthChallenge;

struct HostCase {
  const char* expected;
  const char* challenge;
  bool same;
};

class HostMatches : public testing::TestWithParam<HostCase> {};

TEST_P(HostMatches, IgnoresAsciiCaseAndTrailingDots) {
  const HostCase& c = GetParam();
  EXPECT_EQ(host_matches(c.expected, c.challenge), c.same) << c.expected << " vs " << c.challenge;
}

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

TEST(SignInTexts, FirstPromptRetryAndMissingRealm) {
  struct Case {
    std::optional<std::string> realm;
    bool retry;
    const char* message;
    const char* informative;
  };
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

TEST(SignInTexts, MarkupStaysAsWrittenAndControlCharactersShowAsReplacements) {
  const auto texts =
      sign_in_texts("LIB.example.", std::string("<b>Staff</b> &amp;\n\x01 \t"), false);
  EXPECT_EQ(texts.message, "Sign In to LIB.example.") << "the host is shown as received";
  EXPECT_EQ(texts.informative,
            "Enter the username and password for <b>Staff</b> &amp;\xEF\xBF\xBD\xEF\xBF\xBD "
            "\xEF\xBF\xBD.");
}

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
    const std::string shown = c.replaced ? "\xEF\xBF\xBD" : c.character;
    const auto texts = sign_in_texts(std::string("lib") + c.character + ".example",
                                     "Staff" + std::string(c.character) + "Admin", false);
    EXPECT_EQ(texts.message, "Sign In to lib" + shown + ".example");
    EXPECT_EQ(texts.informative, "Enter the username and password for Staff" + shown + "Admin.");
  }

  // The fake second line of a first prompt stays on the realm's line.
  const auto texts = sign_in_texts(
      "lib.example",
      std::string("Staff\xE2\x80\xA8The username or password was incorrect. Try again."), false);
  EXPECT_EQ(texts.informative,
            "Enter the username and password for Staff\xEF\xBF\xBDThe username or password was "
            "incorrect. Try again..");
}

// A realm longer than the dialog can show is cut after whole characters, with an ellipsis; the
// host is not.
TEST(SignInTexts, LongRealmsAreShortenedWithAnEllipsis) {
  auto times = [](std::size_t n, const std::string& piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string realm, shown;
  };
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
    EXPECT_EQ(sign_in_texts("lib.example", c.realm, false).informative,
              "Enter the username and password for " + c.shown + ".");
  }
  const std::string long_host = times(60, "abcd") + ".example";
  EXPECT_EQ(sign_in_texts(long_host, times(300, "a"), false).message, "Sign In to " + long_host);
  EXPECT_EQ(sign_in_texts("lib.example", times(300, "a"), true).informative,
            "The username or password was incorrect. Try again.");
}

TEST(AnswerChallenge, PromptsOnlyForBasicOfTheStartHostWhenAsked) {
  struct Case {
    const char* name;
    AuthSettings settings;
    AuthChallenge challenge;
    AuthAnswer::Kind answer;
  };
  const AuthChallenge basic{"LIB.example.", "Staff", false, AuthChallenge::Scheme::HttpBasic};
  const AuthChallenge other_host{"sso.example", "Staff", false, AuthChallenge::Scheme::HttpBasic};
  const AuthChallenge digest{"lib.example", "Staff", false, AuthChallenge::Scheme::Other};
  const Case cases[] = {
      {"basic of the start host", {"lib.example", true, false}, basic, AuthAnswer::Kind::Prompt},
      {"both flags, another host",
       {"lib.example", true, true},
       other_host,
       AuthAnswer::Kind::Default},
      {"only certificates", {"lib.example", false, true}, basic, AuthAnswer::Kind::Default},
      {"another scheme", {"lib.example", true, false}, digest, AuthAnswer::Kind::Default},
  };
  for (const auto& c : cases) {
    const AuthAnswer answer = answer_challenge(c.settings, c.challenge);
    EXPECT_EQ(answer.kind, c.answer) << c.name;
    if (answer.kind == AuthAnswer::Kind::Prompt) {
      EXPECT_EQ(answer.texts.message, "Sign In to LIB.example.") << c.name;
    }
  }
}

TEST(AcceptsCertificate, OnlyTheStartHostAndOnlyWhenAsked) {
  EXPECT_TRUE(accepts_certificate({"lib.example", false, true}, "Lib.Example."));
  EXPECT_FALSE(accepts_certificate({"lib.example", true, false}, "lib.example"));
  EXPECT_FALSE(accepts_certificate({"lib.example", true, true}, "cdn.lib.example"));
  EXPECT_FALSE(accepts_certificate({"lib.example", true, true}, ""));
}

// A window the handling cannot be put on (no web view): the message, once, as one line; nothing
// is loaded.
TEST(InstallAuthDelegate, AWindowWithoutAWebViewGetsTheFailureMessage) {
  testing::internal::CaptureStderr();
  install_auth_delegate(shell::Window{}, "lib.example", "https://lib.example/", true, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Yarl] Failed to configure macOS authentication handling.\n");
}

}  // namespace
}  // namespace app::auth
