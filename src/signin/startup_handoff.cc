#include "signin/startup_handoff.h"

#include "shared-signin/device_lock.h"
#include "shared-signin/dir_stamp.h"
#include "shared-signin/keyring.h"
#include "shared-signin/net.h"
#include "shared-signin/record.h"
#include "shared-signin/url.h"

#include "signin/signin_env.h"

namespace vetmo {
namespace {

StartOutcome own_sign_in(StartReason reason) {
  return {StartOutcome::Kind::own_sign_in, reason, {}};
}

// The steps under the device lock: rotate the shared session's refresh token and mint a ticket
// for this shell's page. A refusal deletes the record so that no shell hands over a dead session.
StartOutcome hand_off_under_lock(SigninEnv& env, const std::string& start_address) {
  auto record = signin::read_shared_record(env.ids);
  if (!record) return own_sign_in(StartReason::no_vault);
  if (!record->has_value()) return own_sign_in(StartReason::no_record);
  const signin::SharedRecord& old = **record;

  auto session = signin::refresh_session(env.client, old.refresh_token);
  if (!session) {
    if (session.error() != signin::NetError::refused) return own_sign_in(StartReason::offline);
    (void)signin::delete_shared_record(env.ids);
    return own_sign_in(StartReason::refused);
  }
  // The old refresh token is spent now: store the rotated one before anything else can fail.
  auto rotated = signin::new_shared_record(old.user_id, session->refresh_token);
  if (!rotated) return own_sign_in(StartReason::no_vault);
  if (!signin::store_shared_record(env.ids, signin::shared_record_to_json(*rotated))) {
    return own_sign_in(StartReason::no_vault);
  }

  auto ticket = signin::mint_ticket(env.client, session->token);
  if (!ticket) {
    if (ticket.error() != signin::NetError::refused) return own_sign_in(StartReason::offline);
    (void)signin::delete_shared_record(env.ids);
    return own_sign_in(StartReason::refused);
  }
  return {StartOutcome::Kind::hand_off, StartReason::no_record,
          signin::session_url(*ticket, signin::next_path(start_address))};
}

StartOutcome start_outcome(const std::string& start_address) {
  if (!signin::shared_signin_enabled()) return {};
  SigninEnv env = make_signin_env(signin::signin_dir());
  // Sign-outs made before this shell started are not this shell's business.
  signin::raise_last_seen_signout_stamp(signin::read_signed_out_stamp(env.dir));
  auto lock = signin::acquire_device_lock(env.dir, env.lock_wait);
  if (!lock) return own_sign_in(StartReason::busy);
  StartOutcome outcome = hand_off_under_lock(env, start_address);
  signin::release_device_lock(*lock);
  return outcome;
}

}  // namespace

std::string_view start_reason_text(StartReason reason) {
  switch (reason) {
    case StartReason::no_record:
      return "no-record";
    case StartReason::refused:
      return "refused";
    case StartReason::offline:
      return "offline";
    case StartReason::busy:
      return "busy";
    case StartReason::no_vault:
      break;
  }
  return "no-vault";
}

std::string start_log_text(const StartOutcome& outcome) {
  switch (outcome.kind) {
    case StartOutcome::Kind::off:
      return "start: off";
    case StartOutcome::Kind::hand_off:
      return "start: shared session \u2192 ticket hand-off";
    case StartOutcome::Kind::own_sign_in:
      break;
  }
  return "start: own sign-in (" + std::string(start_reason_text(outcome.reason)) + ")";
}

std::string run_startup_handoff(const std::string& start_address) {
  StartOutcome outcome = start_outcome(start_address);
  signin_log(start_log_text(outcome));
  return outcome.kind == StartOutcome::Kind::hand_off ? outcome.address : start_address;
}

}  // namespace vetmo
