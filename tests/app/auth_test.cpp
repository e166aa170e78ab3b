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
