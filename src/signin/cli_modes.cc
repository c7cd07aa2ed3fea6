#include "signin/cli_modes.h"

#include "shared-signin/dir_stamp.h"
#include "shared-signin/keyring.h"
#include "shared-signin/record.h"

#include <algorithm>
#include <cstdio>

#include "signin/signin_env.h"

namespace vetmo {

CliSigninMode find_cli_signin_mode(const std::vector<std::string>& args) {
  auto has = [&](const char* option) {
    return std::find(args.begin(), args.end(), option) != args.end();
  };
  if (has("--vetmo-signin-state")) return CliSigninMode::state;
  if (has("--vetmo-signout")) return CliSigninMode::sign_out;
  return CliSigninMode::none;
}

std::optional<int> run_cli_signin_mode(const std::vector<std::string>& args) {
  CliSigninMode mode = find_cli_signin_mode(args);
  if (mode == CliSigninMode::none) return std::nullopt;
  // The switch is not consulted: these modes are how other shells end or ask for the session.
  SigninEnv env = make_signin_env(signin::signin_dir());

  if (mode == CliSigninMode::state) {
    auto record = signin::read_shared_record(env.ids);
    bool signed_in = record && record->has_value();
    std::printf("shared sign-in: %s\n", signed_in ? "signed in" : "signed out");
    std::fflush(stdout);
    return 0;
  }

  auto removed = sign_out_everywhere(env);
  if (!removed) {
    std::fprintf(stderr, "shared sign-in: sign-out failed (%s)\n", removed.error().code().c_str());
    return 2;
  }
  std::printf("shared sign-in: signed out (%s)\n", *removed ? "record removed" : "no record");
  std::fflush(stdout);
  return 0;
}

}  // namespace vetmo
