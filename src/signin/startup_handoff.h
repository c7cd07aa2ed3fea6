// The start-up hand-off of the shared sign-in session.
#pragma once

#include <string>
#include <string_view>

namespace vetmo {

// Why the page signs in by itself.
enum class StartReason { no_record = 0, refused = 1, offline = 2, busy = 3, no_vault = 4 };

// "no-record", "refused", "offline", "busy", "no-vault".
std::string_view start_reason_text(StartReason reason);

// How the start went: shared sign-in off, a hand-off to `address`, or the page's own sign-in.
struct StartOutcome {
  enum class Kind { off, hand_off, own_sign_in };
  Kind kind = Kind::off;
  StartReason reason = StartReason::no_record;  // own_sign_in only
  std::string address;                          // hand_off only
};

// The log text of an outcome: "start: off", "start: shared session → ticket hand-off" or
// "start: own sign-in (" + reason + ")".
std::string start_log_text(const StartOutcome& outcome);

// Runs on the event-loop thread before the main window exists. Gives the address the main
// window loads first: `start_address` itself, or a hand-off address. Logs its outcome. May
// block for the device-lock wait (3 s), two requests and the keyring calls.
std::string run_startup_handoff(const std::string& start_address);

}  // namespace vetmo
