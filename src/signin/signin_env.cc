/*
 * Supplies the surroundings of a sign-in job, its error codes and its log line, and the sign-out
 * that other shells notice. `sign_out_everywhere` works on an environment such as
 * `make_signin_env` builds; it deletes the record first and writes the stamp last, with the device
 * lock held throughout.
 */
#include "signin/signin_env.h"

#include <unistd.h>

#include <cerrno>

#include "shared-signin/device_lock.h"
#include "shared-signin/dir_stamp.h"

namespace vetmo {

SigninEnv make_signin_env(std::filesystem::path dir) {
  return SigninEnv{std::move(dir), signin::shared_keyring_ids(), kDeviceLockWait,
                   signin::signin_http_client()};
}

SigninErrorKind SigninErrorKind::from_net(signin::NetError e) {
  switch (e) {
    case signin::NetError::refused:
      return refused();
    case signin::NetError::unavailable:
      return other("unavailable");
    case signin::NetError::bad_reply:
      break;
  }
  return other("bad-reply");
}

void signin_log(std::string_view text) {
  std::string line = "[vetmo-signin] ";
  line += text;
  line += '\n';
  // One write, so that lines of different threads do not interleave.
  size_t off = 0;
  // `write` may take part of the line: of 40 bytes it may accept 25, and the next round sends the
  // other 15. An interrupted call is retried; any other failure drops the rest.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

signin::Expected<bool, SigninErrorKind> sign_out_everywhere(SigninEnv& env, bool mark_seen) {
  auto lock = signin::acquire_device_lock(env.dir, env.lock_wait);
  if (!lock) return signin::unexpected(SigninErrorKind::busy());

  auto done = [&](signin::Expected<bool, SigninErrorKind> r) {
    signin::release_device_lock(*lock);
    return r;
  };
  auto record = signin::read_shared_record(env.ids);
  // A failed read ends here with the record and the stamp untouched. An absent record does not:
  // the delete and the stamp still follow, and the result is false.
  if (!record) return done(signin::unexpected(SigninErrorKind::no_vault()));
  bool present = record->has_value();
  if (present) signin::logout_everywhere(env.client, (*record)->refresh_token);
  if (!signin::delete_shared_record(env.ids)) {
    return done(signin::unexpected(SigninErrorKind::no_vault()));
  }
  std::error_code ec;
  std::filesystem::create_directories(env.dir, ec);  // a failure shows in the write below
  int64_t stamp = signin::next_signed_out_stamp(env.dir);
  if (mark_seen) signin::raise_last_seen_signout_stamp(stamp);
  (void)signin::write_signed_out_stamp(env.dir, stamp);  // a failure is ignored
  return done(present);
}

}  // namespace vetmo
