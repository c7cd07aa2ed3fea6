#include "device_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "dir_stamp.h"

namespace signin {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kStaleAfter = std::chrono::seconds(20);
constexpr auto kRetryPause = std::chrono::milliseconds(40);

struct FileId {
  dev_t dev;
  ino_t ino;
};

// The lock file's identity and its age on the wall clock (negative when it lies in the future).
bool lock_file_age(const std::filesystem::path& path, FileId& id, nanoseconds& age) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto to_ns = [](const timespec& t) {
    return nanoseconds(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
  };
  id = {st.st_dev, st.st_ino};
  age = to_ns(now) - to_ns(st.st_mtim);
  return true;
}

// Removes the file `id` found at `path`, when it is still there: a stale file, or the holder's
// own on release. A plain unlink could remove the fresh lock of a process that took the lock a
// moment before, so the file is first renamed away and, when it turns out to be another file,
// put back.
bool remove_if_same(const std::filesystem::path& path, const FileId& id) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path aside = path;
  aside += ".stale." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  if (::rename(path.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  struct stat st {};
  bool same = ::lstat(aside.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
  if (!same) {
    // Someone's live lock: link it back unless a new holder has already appeared.
    ::link(aside.c_str(), path.c_str());
  }
  ::unlink(aside.c_str());
  return same;
}

DeviceLockError io_error(int err) { return {DeviceLockError::Kind::io, std::strerror(err)}; }

}  // namespace

Expected<DeviceLock, DeviceLockError> acquire_device_lock(const std::filesystem::path& dir,
                                                          nanoseconds timeout) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return unexpected(DeviceLockError{DeviceLockError::Kind::io, ec.message()});
  // The folder may lie in a shared temporary directory: never narrow or use one that is a link
  // or another user's, where they could hold the lock for ever or plant files.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return unexpected(DeviceLockError{DeviceLockError::Kind::io, "unsafe sign-in directory"});
  }
  ::chmod(dir.c_str(), 0700);  // a failure is caught by the check below
  if (!signin_dir_is_private(dir)) {
    return unexpected(DeviceLockError{DeviceLockError::Kind::io, "unsafe sign-in directory"});
  }

  DeviceLock lock{dir / "device.lock", false};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int fd = ::open(lock.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid()) + "\n";
      ssize_t ignored = ::write(fd, pid.data(), pid.size());  // informational only
      (void)ignored;
      lock.fd = fd;
      lock.held = true;
      return lock;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) return unexpected(io_error(err));

    FileId id{};
    nanoseconds age{};
    if (lock_file_age(lock.path, id, age) && age > kStaleAfter && remove_if_same(lock.path, id)) {
      continue;  // the holder is gone: try again at once
    }
    // A stale file that cannot be removed ends here too, so the loop always ends by the timeout.
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return unexpected(DeviceLockError{DeviceLockError::Kind::busy, {}});
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void release_device_lock(DeviceLock& lock) {
  if (!lock.held) return;
  struct stat own {};
  if (::fstat(lock.fd, &own) == 0) remove_if_same(lock.path, FileId{own.st_dev, own.st_ino});
  ::close(lock.fd);
  lock.fd = -1;
  lock.held = false;
}

}  // namespace signin
