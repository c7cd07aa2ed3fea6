// The blocking jobs of the sign-in commands and the way their tasks wait for them. The jobs run
// on the run time's pool for blocking work: they take the device lock and talk to the keyring
// and the platform. Each builds its own keyring ids and HTTP client and logs one line.
#pragma once

#include "shared-signin/expected.h"

#include <exception>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "signin/signin_env.h"

namespace vetmo {

// A job's outcome as the page sees it: the value, or a code text.
template <class T>
using JobResult = signin::Expected<T, std::string>;

// The sign-out everywhere with a 3 s lock wait; logs "forget: record removed", "forget: no
// record" or "forget: " + code. Gives whether a record was removed. `mark_seen` as for
// sign_out_everywhere.
signin::Expected<bool, SigninErrorKind> signin_forget_job(const std::filesystem::path& dir,
                                                          bool mark_seen = false);

// Turns the page's access token into a shared record: a ticket minted with the token, exchanged
// for a client session, whose user id and refresh token become the record. A blank token is
// "bad-token" before the lock is taken. Logs "mint: shared record written" or "mint: " + code.
signin::Expected<void, SigninErrorKind> signin_mint_job(const std::filesystem::path& dir,
                                                        const std::string& access);

// As signin_mint_job, from a one-time ticket the page already has ("bad-ticket" when blank).
// Logs "adopt: shared record written" or "adopt: " + code.
signin::Expected<void, SigninErrorKind> signin_adopt_job(const std::filesystem::path& dir,
                                                         const std::string& ticket);

// Waits for a job of the blocking pool. A job that threw or was dropped gives "worker"; a job's
// own failure gives its code.
template <class T>
JobResult<T> join_job(std::future<signin::Expected<T, SigninErrorKind>> job) {
  try {
    auto r = job.get();
    if (!r) return signin::unexpected(r.error().code());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  } catch (...) {
    return signin::unexpected(std::string("worker"));
  }
}

// The asynchronous step of both forget commands: false at once when the shared sign-in is off,
// else signin_forget_job on the blocking pool, waited for. Call it from a worker thread.
// forget-here passes `mark_seen`: it clears its own page, so its own watch must not again.
JobResult<bool> forget_shared_signin(bool mark_seen = false);

}  // namespace vetmo
