// The fixed rules of the shell's sign-in side: option matching of the command-line modes, the
// outcome codes and the start-up log texts.
#include <gtest/gtest.h>

#include "signin/cli_modes.h"
#include "signin/signin_env.h"
#include "signin/startup_handoff.h"

namespace vetmo {
namespace {

// An option counts only as a whole argument, with the same case and nothing added, at any
// position. When both options are present the state mode is chosen, whichever comes first.
TEST(CliSigninMode, WholeExactMatchesAnywhereStateWins) {
  using M = CliSigninMode;
  // The entry with an explicit length of 17 holds the 15 characters of the option, a NUL and an x.
  // A comparison that stopped at the NUL would wrongly take it for sign_out.
  struct Case {
    std::vector<std::string> args;
    M want;
  } cases[] = {
      {{"shell"}, M::none},
      {{"shell", "--vetmo-signout"}, M::sign_out},
      {{"shell", "--vetmo-signin-state"}, M::state},
      {{"shell", "https://app.vetmo.ir/t/x", "--vetmo-signout"}, M::sign_out},
      {{"shell", "--vetmo-signout", "--vetmo-signin-state"}, M::state},
      {{"shell", "--vetmo-signin-state", "--vetmo-signout"}, M::state},
      {{"shell", "--VETMO-SIGNOUT"}, M::none},
      {{"shell", "--vetmo-signout=1"}, M::none},
      {{"shell", "--vetmo-signin-state="}, M::none},
      {{"shell", "--vetmo-signout "}, M::none},
      {{"shell", "-vetmo-signout"}, M::none},
      {{"shell", std::string("--vetmo-signout\0x", 17)}, M::none},
      {{"--vetmo-signout"}, M::sign_out},  // the list includes the program name
  };
  for (const auto& c : cases) {
    std::string desc;
    // The brackets make a trailing space visible in a failure, as in "[--vetmo-signout ]".
    for (const auto& a : c.args) desc += "[" + a + "] ";
    EXPECT_EQ(find_cli_signin_mode(c.args), c.want) << desc;
  }
}

// Only a network refusal keeps a tag of its own; the other two network errors become the other tag
// and are told apart by their code.
TEST(SigninErrorKind, CodesAndNetMapping) {
  EXPECT_EQ(SigninErrorKind::busy().code(), "busy");
  EXPECT_EQ(SigninErrorKind::refused().code(), "refused");
  EXPECT_EQ(SigninErrorKind::no_vault().code(), "no-vault");
  EXPECT_EQ(SigninErrorKind::other("bad-token").code(), "bad-token");
  struct Case {
    signin::NetError net;
    SigninErrorKind::Tag tag;
    std::string code;
  } cases[] = {
      {signin::NetError::refused, SigninErrorKind::Tag::refused, "refused"},
      {signin::NetError::unavailable, SigninErrorKind::Tag::other, "unavailable"},
      {signin::NetError::bad_reply, SigninErrorKind::Tag::other, "bad-reply"},
  };
  for (const auto& c : cases) {
    SigninErrorKind k = SigninErrorKind::from_net(c.net);
    // The tag is checked beside the code because an other kind built from the text "refused" could
    // carry the same code.
    EXPECT_EQ(k.tag(), c.tag) << c.code;
    EXPECT_EQ(k.code(), c.code);
  }
}

// The reason appears in the text only for own_sign_in; off and hand_off carry no_record merely to
// fill the field. The hand_off row also has an address, which must not reach the log line.
TEST(StartLogText, EachOutcome) {
  using K = StartOutcome::Kind;
  struct Case {
    StartOutcome outcome;
    std::string want;
  } cases[] = {
      {{K::off, StartReason::no_record, ""}, "start: off"},
      {{K::hand_off, StartReason::no_record, "https://x"},
       "start: shared session \xE2\x86\x92 ticket hand-off"},
      {{K::own_sign_in, StartReason::no_record, ""}, "start: own sign-in (no-record)"},
      {{K::own_sign_in, StartReason::refused, ""}, "start: own sign-in (refused)"},
      {{K::own_sign_in, StartReason::offline, ""}, "start: own sign-in (offline)"},
      {{K::own_sign_in, StartReason::busy, ""}, "start: own sign-in (busy)"},
      {{K::own_sign_in, StartReason::no_vault, ""}, "start: own sign-in (no-vault)"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_log_text(c.outcome), c.want);
}

}  // namespace
}  // namespace vetmo
