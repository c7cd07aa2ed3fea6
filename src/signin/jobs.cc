/*
 * Carries out the page's sign-in requests and returns each outcome as a value or an error code.
 * Mint and adopt share one path: a blank check, then `write_record_job` for the environment, lock
 * and log line, then `adopt_under_lock` to turn a ticket into the stored record; mint first gets
 * its ticket from the access token. Forget goes through `sign_out_everywhere`, which takes the
 * device lock itself.
 */
#include "signin/jobs.h"

#include "framework/runtime.h"
#include "shared-signin/device_lock.h"
#include "shared-signin/dir_stamp.h"
#include "shared-signin/keyring.h"
#include "shared-signin/net.h"
#include "shared-signin/record.h"
#include "shared-signin/text.h"

namespace vetmo {
namespace {

using signin::Expected;
using signin::unexpected;

bool blank(std::string_view text) { return signin::trim_unicode_space(text).empty(); }

// Exchanges `ticket` and writes the session as the shared record; the caller holds the lock.
Expected<void, SigninErrorKind> adopt_under_lock(SigninEnv& env, const std::string& ticket) {
  auto session = signin::exchange_ticket(env.client, ticket);
  if (!session) return unexpected(SigninErrorKind::from_net(session.error()));
  auto record = signin::new_shared_record(session->user_id, session->refresh_token);
  if (!record) return unexpected(SigninErrorKind::no_vault());
  // The ticket works once and has been exchanged by now, so after a failed store a new attempt
  // needs a new ticket.
  if (!signin::store_shared_record(env.ids, signin::shared_record_to_json(*record))) {
    return unexpected(SigninErrorKind::no_vault());
  }
  return {};
}

// Takes the lock, runs `work` under it and logs `what` + ": " + the outcome.
template <class Work>
Expected<void, SigninErrorKind> write_record_job(const std::filesystem::path& dir,
                                                 std::string_view what, Work work) {
  SigninEnv env = make_signin_env(dir);
  Expected<void, SigninErrorKind> result;
  auto lock = signin::acquire_device_lock(env.dir, env.lock_wait);
  if (!lock) {
    result = unexpected(SigninErrorKind::busy());
  } else {
    // An early return inside `work` leaves just that callable, so control still comes back here to
    // release the lock and log. `work` must not take the lock again.
    result = work(env);
    signin::release_device_lock(*lock);
  }
  signin_log(std::string(what) + ": " +
             (result ? std::string("shared record written") : result.error().code()));
  return result;
}

}  // namespace

Expected<bool, SigninErrorKind> signin_forget_job(const std::filesystem::path& dir,
                                                  bool mark_seen) {
  SigninEnv env = make_signin_env(dir);
  auto removed = sign_out_everywhere(env, mark_seen);
  if (!removed) {
    signin_log("forget: " + removed.error().code());
  } else {
    // `removed` tells success from failure and `*removed` carries the answer, so a successful
    // false is logged as no record.
    signin_log(*removed ? "forget: record removed" : "forget: no record");
  }
  return removed;
}

Expected<void, SigninErrorKind> signin_mint_job(const std::filesystem::path& dir,
                                                const std::string& access) {
  if (blank(access)) {
    signin_log("mint: bad-token");
    return unexpected(SigninErrorKind::other("bad-token"));
  }
  return write_record_job(dir, "mint", [&](SigninEnv& env) -> Expected<void, SigninErrorKind> {
    // The token goes out as the page gave it; only the blank test trims.
    auto ticket = signin::mint_ticket(env.client, access);
    if (!ticket) return unexpected(SigninErrorKind::from_net(ticket.error()));
    // Minting and exchanging happen under one hold of the lock, which is why `adopt_under_lock`
    // does not take it.
    return adopt_under_lock(env, *ticket);
  });
}

Expected<void, SigninErrorKind> signin_adopt_job(const std::filesystem::path& dir,
                                                 const std::string& ticket) {
  if (blank(ticket)) {
    signin_log("adopt: bad-ticket");
    return unexpected(SigninErrorKind::other("bad-ticket"));
  }
  return write_record_job(dir, "adopt",
                          [&](SigninEnv& env) { return adopt_under_lock(env, ticket); });
}

JobResult<bool> forget_shared_signin(bool mark_seen) {
  if (!signin::shared_signin_enabled()) return false;
  std::filesystem::path dir = signin::signin_dir();
  // `join_job` blocks this thread until the pool job ends and reduces an error to its code text,
  // so a lock that was not obtained arrives as "busy".
  return join_job(fw::Runtime::shared().spawn_blocking(
      [dir, mark_seen] { return signin_forget_job(dir, mark_seen); }));
}

}  // namespace vetmo
