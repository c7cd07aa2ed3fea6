// Placeholders until the shared sign-in side of the shell is built.
#include "signin/cli_modes.h"
#include "signin/startup_handoff.h"
#include "signin/watch.h"

namespace vetmo {

std::string run_startup_handoff(const std::string& start_address) { return start_address; }

void start_signed_out_watch(fw::App&, const std::string&, const std::string&) {}

std::optional<int> run_cli_signin_mode(const std::vector<std::string>&) { return std::nullopt; }

}  // namespace vetmo
