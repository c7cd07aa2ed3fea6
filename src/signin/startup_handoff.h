// The start-up hand-off of the shared sign-in session.
#pragma once

#include <string>

namespace vetmo {

// Runs on the event-loop thread before the main window exists. Gives the address the main
// window loads first: `start_address` itself, or a hand-off address. Logs its outcome.
std::string run_startup_handoff(const std::string& start_address);

}  // namespace vetmo
