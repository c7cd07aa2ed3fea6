// The device lock: dir/device.lock, taken by exclusive creation and removed by its holder. It is
// the one lock around the shared record and the sign-out, across processes and within one.
//
// Beside the lock file lies device.lock.queue, a companion that only this program uses: its
// waiters line up there in the order they came (open-file-description locks, which end with
// their process), and stale files are removed and own files released under its first byte, so
// that no two of this program's processes ever break a lock at once. Peers that know only the
// lock file keep working: its name, mode, content and the 20 s stale rule are as before.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "shared-signin/expected.h"

namespace signin {

// The holder's guard: move-only, it releases the lock when it is dropped (exceptions included).
// While it holds the lock, a thread of its own touches the lock file every 5 s through the open
// descriptor, so that a held lock never looks stale to a peer judging by its 20 s rule; when
// the holder dies, the touching stops and the stale rule recovers the lock.
class DeviceLock {
 public:
  DeviceLock() = default;  // not held
  DeviceLock(DeviceLock&&) noexcept;
  DeviceLock& operator=(DeviceLock&&) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  bool held() const { return holder_ != nullptr; }
  // The lock file's full path; empty when not held.
  std::filesystem::path path() const;
  // Removes the lock file if it is still the one this guard created; then not held. Does
  // nothing when not held.
  void release();

  struct Holder;
  explicit DeviceLock(std::unique_ptr<Holder> holder);

 private:
  std::unique_ptr<Holder> holder_;
};

struct DeviceLockError {
  enum class Kind { busy, io };
  Kind kind = Kind::busy;
  std::string text;  // the system's error text for io; empty for busy
};

// Creates `dir` when missing (narrowed to mode 0700), then tries to create device.lock, with
// attempts at most 40 ms apart (sooner when a lock file goes). A file older than 20 s is taken
// as left by a crashed holder and removed. Gives busy once `timeout` has passed while another
// holder's file stands; io when the directory or the file cannot be created or the directory
// is not safe to use (see check_signin_dir). Blocks the calling thread.
Expected<DeviceLock, DeviceLockError> acquire_device_lock(const std::filesystem::path& dir,
                                                          std::chrono::nanoseconds timeout);

// lock.release(): for callers that release before they log their outcome.
void release_device_lock(DeviceLock& lock);

}  // namespace signin
