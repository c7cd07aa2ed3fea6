#include "shared-signin/device_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "shared-signin/dir_stamp.h"

#include "unique_fd.h"

namespace signin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr nanoseconds kStaleAfter = std::chrono::seconds(20);
constexpr auto kRetryPause = std::chrono::milliseconds(40);
// A quarter of the stale age: a holder that misses a touch or two still never looks stale.
constexpr auto kTouchEvery = std::chrono::seconds(5);
// How often a waiter behind others in the queue looks whether its turn has come.
constexpr auto kQueuePoll = std::chrono::milliseconds(1);
// The longest a release waits for the queue's first byte before it goes on without it.
constexpr auto kReleaseGuardWait = std::chrono::seconds(1);

constexpr const char* kLockName = "device.lock";
constexpr const char* kQueueName = "device.lock.queue";

DeviceLockError io_error(std::string text) { return {DeviceLockError::Kind::io, std::move(text)}; }

bool older_than_stale_age(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto to_ns = [](const timespec& t) {
    return nanoseconds(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
  };
  return to_ns(now) - to_ns(st.st_mtim) > kStaleAfter;  // a time in the future is not stale
}

// ---- the queue: open-file-description locks on device.lock.queue ----
//
// Byte 0 guards the ticket counter (the file's first 8 bytes) and every removal of the lock
// file by this program. A waiter draws ticket t and holds a lock on byte 1 + t while it waits;
// its turn has come when no lock is held below that byte. Locks on open file descriptions
// belong to the descriptor, not the process, so threads of one process queue like processes;
// and they end with their process, so a waiter that dies leaves no gap.

bool set_lock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when nobody else holds a lock in [start, start + len) (len 0: to the end).
bool range_free(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

class Queue {
 public:
  explicit Queue(const std::filesystem::path& dir) {
    fd_ = ::open((dir / kQueueName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close();
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { close(); }

  // Without the companion file (a read-only folder, say) the lock works as peers do.
  bool usable() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Byte 0, tried until `until`; the holders of it never wait while they hold it.
  bool lock_guard(Clock::time_point until) {
    for (;;) {
      if (set_lock(fd_, F_WRLCK, 0, 1)) return true;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  void unlock_guard() { set_lock(fd_, F_UNLCK, 0, 1); }

  // Draws the next ticket and holds its byte; false when byte 0 stays taken until `until`.
  bool take_ticket(Clock::time_point until) {
    if (!lock_guard(until)) return false;
    uint64_t next = 0;
    // With nobody waiting the count starts again from 0, so that the numbers stay small.
    if (!range_free(fd_, 1, 0) && ::pread(fd_, &next, sizeof next, 0) != sizeof next) {
      next = 0;
    }
    if (next > (uint64_t{1} << 40)) next = 0;  // not a counter this program wrote
    while (!set_lock(fd_, F_WRLCK, static_cast<off_t>(1 + next), 1)) ++next;
    ticket_ = static_cast<int64_t>(next);
    uint64_t after = next + 1;
    ssize_t ignored = ::pwrite(fd_, &after, sizeof after, 0);
    (void)ignored;  // a lost write only makes the next waiter look again
    unlock_guard();
    return true;
  }

  bool my_turn() const { return ticket_ <= 0 || range_free(fd_, 1, static_cast<off_t>(ticket_)); }

  void leave() {
    if (ticket_ >= 0) set_lock(fd_, F_UNLCK, static_cast<off_t>(1 + ticket_), 1);
    ticket_ = -1;
  }

  // Hands the descriptor to the holder, which keeps it for its release.
  int release_fd() {
    leave();
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int64_t ticket_ = -1;  // none drawn
};

// Wakes the waiter at the head of the queue as soon as a file leaves the folder, instead of
// after the whole retry pause; without inotify it simply sleeps the pause. One instance for the
// process, kept for its life: closing an inotify instance waits for the kernel to retire it,
// which costs milliseconds, far more than a whole acquisition, and each user has only a few
// instances. Only the head of the queue waits on it, so its waiters seldom share it; one that
// finds its event taken by another simply tries again after the pause.
class GoneWatch {
 public:
  GoneWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;
  ~GoneWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Watches `dir` (again: the kernel keeps one watch per folder) and forgets earlier events;
  // false when removals in `dir` cannot be watched.
  bool arm(const std::filesystem::path& dir) {
    bool armed = fd_ >= 0 &&
                 ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) >= 0;
    drain();
    return armed;
  }

  void pause(bool armed) {
    if (!armed) {
      std::this_thread::sleep_for(kRetryPause);
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kRetryPause.count()));
    drain();
  }

 private:
  void drain() {
    char buf[4096];
    while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  const int fd_;
};

GoneWatch& gone_watch() {
  static GoneWatch watch;
  return watch;
}

// Removes a stale lock file. Under the queue's byte 0 no other process of this program removes
// the lock file at the same time, so the file judged stale is the file removed, unless a peer
// that knows nothing of the queue replaced it in between.
bool remove_stale(const std::filesystem::path& path, Queue& queue, Clock::time_point until) {
  bool guarded = queue.usable() && queue.lock_guard(until);
  if (queue.usable() && !guarded) return false;
  struct stat st {};
  bool removed = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 older_than_stale_age(st) && ::unlink(path.c_str()) == 0;
  if (guarded) queue.unlock_guard();
  return removed;
}

// Narrows a real folder of this user to 0700 (a link's target is left as the user made it),
// then checks what the folder is.
SigninDirCheck prepare_dir(const std::filesystem::path& dir) {
  if (UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd.get(), 0700);
  }
  return check_signin_dir(dir);
}

}  // namespace

struct DeviceLock::Holder {
  std::filesystem::path path;
  int fd = -1;        // the lock file this holder created
  int queue_fd = -1;  // the queue file, for byte 0 at release; -1 without one
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread toucher;

  void touch_until_stopped() {
    std::unique_lock lk(mu);
    while (!cv.wait_for(lk, kTouchEvery, [this] { return stop; })) ::futimens(fd, nullptr);
  }

  ~Holder() {
    if (toucher.joinable()) {
      {
        std::lock_guard lk(mu);
        stop = true;
      }
      cv.notify_all();
      toucher.join();
    }
    bool guarded = false;
    if (queue_fd >= 0) {
      auto until = Clock::now() + kReleaseGuardWait;
      while (!(guarded = set_lock(queue_fd, F_WRLCK, 0, 1)) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    // Only the file this holder created: after a very long stall another holder may have
    // taken the lock as stale, and its file must stay. The open descriptor keeps the inode
    // number from passing to another file meanwhile.
    struct stat own {};
    struct stat now {};
    if (::fstat(fd, &own) == 0 && ::lstat(path.c_str(), &now) == 0 && own.st_dev == now.st_dev &&
        own.st_ino == now.st_ino) {
      ::unlink(path.c_str());
    }
    if (guarded) set_lock(queue_fd, F_UNLCK, 0, 1);
    ::close(fd);
    if (queue_fd >= 0) ::close(queue_fd);
  }
};

DeviceLock::DeviceLock(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
DeviceLock::DeviceLock(DeviceLock&&) noexcept = default;
DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release();
    holder_ = std::move(other.holder_);
  }
  return *this;
}
DeviceLock::~DeviceLock() { release(); }

std::filesystem::path DeviceLock::path() const {
  return holder_ ? holder_->path : std::filesystem::path();
}

void DeviceLock::release() { holder_.reset(); }

void release_device_lock(DeviceLock& lock) { lock.release(); }

Expected<DeviceLock, DeviceLockError> acquire_device_lock(const std::filesystem::path& dir,
                                                          nanoseconds timeout) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return unexpected(io_error(ec.message()));
  SigninDirCheck checked = prepare_dir(dir);
  if (checked.state != SigninDirCheck::State::ok) {
    log_signin_dir_refusal(checked, dir);
    return unexpected(io_error("unsafe sign-in directory: " + checked.reason));
  }
  const std::filesystem::path lock_path = checked.path / kLockName;

  const auto start = Clock::now();
  // A day is more than any caller waits, and keeps the sum below from overflowing.
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::min<nanoseconds>(timeout, std::chrono::hours(24)));
  auto busy = [] { return unexpected(DeviceLockError{DeviceLockError::Kind::busy, {}}); };
  // Byte 0 is only ever held for a moment, so even a zero timeout may wait that long for it.
  auto guard_until = [&] {
    return std::max(deadline, Clock::now() + std::chrono::milliseconds(100));
  };

  Queue queue(checked.path);
  if (queue.usable() && !queue.take_ticket(guard_until())) return busy();
  std::optional<bool> armed;  // whether removals wake this waiter, once it is the head
  for (;;) {
    if (queue.usable() && !queue.my_turn()) {
      if (Clock::now() >= deadline) return busy();
      std::this_thread::sleep_for(kQueuePoll);
      continue;
    }
    // Armed before the first attempt, so that no removal after it goes unseen.
    if (!armed) armed = gone_watch().arm(checked.path);
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid()) + "\n";
      ssize_t ignored = ::write(fd, pid.data(), pid.size());  // informational only
      (void)ignored;
      auto holder = std::make_unique<DeviceLock::Holder>();
      holder->path = lock_path;
      holder->fd = fd;
      holder->queue_fd = queue.release_fd();
      try {
        holder->toucher = std::thread([h = holder.get()] { h->touch_until_stopped(); });
      } catch (const std::system_error& e) {
        return unexpected(io_error(e.what()));  // the holder removes its file as it goes
      }
      return DeviceLock(std::move(holder));
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST) return unexpected(io_error(std::strerror(err)));

    if (remove_stale(lock_path, queue, guard_until())) continue;  // the holder is gone
    // A stale file that cannot be removed ends here too, so the loop always ends by the timeout.
    if (Clock::now() >= deadline) return busy();
    gone_watch().pause(*armed);
  }
}

}  // namespace signin
