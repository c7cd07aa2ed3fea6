// The command-line sign-in modes: "--vetmo-signin-state" and "--vetmo-signout".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vetmo {

// When `args` (program name included) hold one of the options, runs that mode, prints its
// line and gives the exit code; nullopt when neither option is present.
std::optional<int> run_cli_signin_mode(const std::vector<std::string>& args);

}  // namespace vetmo
