// What the sign-in operations that touch the shared record take together, the outcome codes of
// the sign-in jobs, and the sign-out everywhere.
#pragma once

#include "shared-signin/expected.h"
#include "shared-signin/keyring.h"
#include "shared-signin/net.h"
#include "shared-signin/record.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vetmo {

inline constexpr std::chrono::nanoseconds kDeviceLockWait = std::chrono::seconds(3);

// The sign-in directory, the keyring item's names, the device-lock wait and the HTTP client.
// Built fresh for one job or one run of a command-line mode; not shared between threads.
struct SigninEnv {
  std::filesystem::path dir;
  signin::KeyringIds ids;
  std::chrono::nanoseconds lock_wait = kDeviceLockWait;
  signin::HttpClient client;
};

// A fresh SigninEnv for `dir`: the shared keyring ids, the 3 s lock wait, a new sign-in client.
SigninEnv make_signin_env(std::filesystem::path dir);

// Why a sign-in job failed, with the code that pages receive and logs show. The code never
// carries a token, a ticket or a keyring error text.
class SigninErrorKind {
 public:
  enum class Tag { busy, refused, no_vault, other };

  static SigninErrorKind busy() { return SigninErrorKind(Tag::busy, "busy"); }
  static SigninErrorKind refused() { return SigninErrorKind(Tag::refused, "refused"); }
  static SigninErrorKind no_vault() { return SigninErrorKind(Tag::no_vault, "no-vault"); }
  // "bad-token", "bad-ticket", "unavailable", "bad-reply".
  static SigninErrorKind other(std::string code) {
    return SigninErrorKind(Tag::other, std::move(code));
  }
  // refused as refused; unavailable and bad reply as other "unavailable" and "bad-reply".
  static SigninErrorKind from_net(signin::NetError e);

  Tag tag() const { return tag_; }
  const std::string& code() const { return code_; }
  bool operator==(const SigninErrorKind&) const = default;

 private:
  SigninErrorKind(Tag tag, std::string code) : tag_(tag), code_(std::move(code)) {}
  Tag tag_;
  std::string code_;
};

// "[vetmo-signin] " + text + newline on standard error, in one write.
void signin_log(std::string_view text);

// Ends the shared session for every shell: under the device lock, tells the server to end the
// refresh token everywhere (its answer does not matter), deletes the keyring record and raises
// the sign-out stamp. Gives whether a record was present, or busy or no-vault (the stamp is not
// raised when the record could not be deleted). Blocks: lock, keyring and network.
// With `mark_seen`, this process takes the new stamp as seen before it writes it, so that its
// own watch never acts on it: the caller clears its own page itself.
signin::Expected<bool, SigninErrorKind> sign_out_everywhere(SigninEnv& env, bool mark_seen = false);

}  // namespace vetmo
