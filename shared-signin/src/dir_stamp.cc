#include "shared-signin/dir_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "shared-signin/text.h"

#include "unique_fd.h"

namespace signin {

std::atomic<int64_t> last_seen_signout_stamp{0};

bool raise_last_seen_signout_stamp(int64_t stamp) {
  int64_t seen = last_seen_signout_stamp.load();
  while (seen < stamp && !last_seen_signout_stamp.compare_exchange_weak(seen, stamp)) {
  }
  return seen < stamp;
}

namespace {

constexpr const char* kStampFile = "signed-out-at";

// The environment value, or empty when the variable is unset.
std::string_view env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// A folder named by the environment: only an absolute path counts, else empty.
std::string_view env_folder(const char* name) {
  std::string_view v = env_value(name);
  return !v.empty() && v.front() == '/' ? v : std::string_view();
}

// The low 32 bits of 64-bit FNV-1a, computed in 32 bits.
uint32_t home_hash(std::string_view home) {
  uint32_t h = 0x84222325u;
  for (char c : home) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x1b3u;
  }
  return h;
}

// Opens a regular file without following a link or blocking on a FIFO; none otherwise.
UniqueFd open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

// A stamp is a short decimal text: a longer file is no stamp, and is not read in whole.
constexpr size_t kMaxStampBytes = 64;

// Reads the file up to kMaxStampBytes; false when it cannot be read or is longer.
bool read_file(const std::filesystem::path& path, std::string& out) {
  UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd) return false;
  char buf[kMaxStampBytes + 1];
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      ok = out.size() <= kMaxStampBytes;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  return ok;
}

// A decimal 64-bit integer with an optional '+' or '-', nothing else.
bool parse_i64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;  // from_chars would take "+-5"
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool shared_signin_enabled() {
  const char* v = std::getenv("VETMO_SHARED_SIGNIN");
  if (!v || !is_utf8(v)) return true;
  return trim_unicode_space(v) != "0";
}

std::filesystem::path signin_dir() {
  std::string_view own = env_folder("VETMO_SIGNIN_DIR");
  if (!own.empty()) return std::filesystem::path(std::string(own));

  std::string_view base = env_folder("XDG_RUNTIME_DIR");
  if (base.empty()) base = env_folder("TMPDIR");
  if (base.empty()) base = "/tmp";

  std::string_view home = env_value("HOME");
  if (!is_utf8(home)) home = {};
  char name[32];
  std::snprintf(name, sizeof name, "vetmo-signin-%08x", static_cast<unsigned>(home_hash(home)));
  return std::filesystem::path(std::string(base)) / name;
}

int64_t now_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

SigninDirCheck check_signin_dir(const std::filesystem::path& dir) {
  using State = SigninDirCheck::State;
  auto refused = [](std::filesystem::path p, std::string why) {
    return SigninDirCheck{State::refused, std::move(p), std::move(why)};
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {State::missing, dir, {}};
    return refused(dir, std::strerror(errno));
  }
  std::filesystem::path use = dir;
  if (S_ISLNK(st.st_mode)) {
    // A link the user set up to a folder of their own is followed once, here, and the real
    // folder is what the lock and the stamp use from then on.
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) return refused(dir, "a link to nothing");
    use = real;
    std::free(real);
    if (::lstat(use.c_str(), &st) != 0) return refused(use, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refused(use, "not a folder");
  if (st.st_uid != ::geteuid()) return refused(use, "owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(use, "writable by group or others");
  return {State::ok, use, {}};
}

void log_signin_dir_refusal(const SigninDirCheck& check, const std::filesystem::path& dir) {
  static std::atomic<bool> logged{false};
  if (check.state != SigninDirCheck::State::refused || logged.exchange(true)) return;
  std::string line = "[vetmo-signin] sign-in folder refused (" + check.reason + "): ";
  for (char c : dir.string()) line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (check.path != dir) {
    line += " -> ";
    for (char c : check.path.string()) line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());  // one line, one write
  (void)ignored;
}

int64_t read_signed_out_stamp(const std::filesystem::path& dir) {
  // A stamp in a folder that someone else controls could clear this shell at their will.
  SigninDirCheck check = check_signin_dir(dir);
  if (check.state != SigninDirCheck::State::ok) {
    log_signin_dir_refusal(check, dir);
    return 0;
  }
  std::string text;
  if (!read_file(check.path / kStampFile, text) || !is_utf8(text)) return 0;
  int64_t v = 0;
  return parse_i64(trim_unicode_space(text), v) ? v : 0;
}

int64_t next_signed_out_stamp(const std::filesystem::path& dir) {
  int64_t old = read_signed_out_stamp(dir);
  int64_t after = old == std::numeric_limits<int64_t>::max() ? old : old + 1;
  int64_t now = now_ms();
  return now > after ? now : after;
}

bool write_signed_out_stamp(const std::filesystem::path& dir, int64_t stamp) {
  SigninDirCheck check = check_signin_dir(dir);
  if (check.state != SigninDirCheck::State::ok) return false;
  UniqueFd fd = open_regular(check.path / kStampFile, O_WRONLY | O_CREAT, 0666);
  if (!fd || ::ftruncate(fd.get(), 0) != 0) return false;
  std::string text = std::to_string(stamp) + "\n";
  bool ok = true;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  return fd.close() && ok;
}

}  // namespace signin
