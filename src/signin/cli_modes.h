// The command-line sign-in modes: "--vetmo-signin-state" and "--vetmo-signout".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vetmo {

enum class CliSigninMode { none, state, sign_out };

// Which mode `args` (program name included) ask for: options match whole and exactly, anywhere
// in the list; the state report wins when both are given.
CliSigninMode find_cli_signin_mode(const std::vector<std::string>& args);

// When `args` (program name included) hold one of the options, runs that mode, prints its
// line and gives the exit code; nullopt when neither option is present. Main thread, before
// anything else of the start-up; opens no window.
std::optional<int> run_cli_signin_mode(const std::vector<std::string>& args);

}  // namespace vetmo
