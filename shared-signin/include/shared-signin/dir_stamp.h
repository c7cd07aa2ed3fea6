// The sign-in switch, the per-user sign-in directory, the wall clock in milliseconds and the
// sign-out stamp through which the shells of one user tell each other about a sign-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace signin {

// True unless VETMO_SHARED_SIGNIN holds "0" (after trimming). Read afresh on every call.
bool shared_signin_enabled();

// The directory in which the shells meet: VETMO_SIGNIN_DIR when set, else
// "vetmo-signin-XXXXXXXX" (a hash of HOME) under XDG_RUNTIME_DIR or the temporary directory
// (TMPDIR, else /tmp). A folder from the environment counts only when it is absolute: a
// relative one would depend on the working folder, so that shells started in different places
// would never meet. Creates nothing.
std::filesystem::path signin_dir();

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
int64_t now_ms();

// What the sign-in folder turns out to be once a link in its place is followed. It may lie in a
// shared temporary folder where another user could make it first, so it is used only when it
// is a real folder of this user that nobody else may write.
struct SigninDirCheck {
  enum class State { ok, missing, refused };
  State state = State::missing;
  std::filesystem::path path;  // the folder to use (the link's target when `dir` is a link)
  std::string reason;          // refused only: why, in a few words
};
SigninDirCheck check_signin_dir(const std::filesystem::path& dir);

// Logs "[vetmo-signin] sign-in folder refused (REASON): PATH" the first time a folder is
// refused in this process; later refusals are not logged again.
void log_signin_dir_refusal(const SigninDirCheck& check, const std::filesystem::path& dir);

// The value of dir/signed-out-at, or 0 when it is missing or does not hold exactly one
// decimal 64-bit integer (white space around it allowed).
int64_t read_signed_out_stamp(const std::filesystem::path& dir);

// The stamp a new sign-out writes: the larger of now_ms() and the stored stamp + 1, so that it
// always grows, even within one millisecond or after the clock was set back.
int64_t next_signed_out_stamp(const std::filesystem::path& dir);

// Writes `stamp` and a newline to dir/signed-out-at, creating or truncating it (mode 0666 before
// the umask). Returns false on failure; the sign-out ignores it.
bool write_signed_out_stamp(const std::filesystem::path& dir, int64_t stamp);

// The newest sign-out stamp this process has acted on. It only ever rises: store through
// raise_last_seen_signout_stamp; read with load(). Any thread may touch it.
extern std::atomic<int64_t> last_seen_signout_stamp;

// Raises last_seen_signout_stamp to `stamp` unless it is already as high; true when this call
// raised it (so that of two callers with the same new stamp only one acts on it).
bool raise_last_seen_signout_stamp(int64_t stamp);

}  // namespace signin
