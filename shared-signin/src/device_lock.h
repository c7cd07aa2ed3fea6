// The device lock: dir/device.lock, taken by exclusive creation and removed by its holder. It is
// the one lock around the shared record and the sign-out, across processes and within one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "expected.h"

namespace signin {

// The holder's guard. Dropping it does not remove the file: call release_device_lock.
struct DeviceLock {
  std::filesystem::path path;
  bool held = false;
  // The file this holder created, kept open so that its inode number cannot pass to another
  // file: a holder that outlived the stale limit must not remove the lock of whoever took over.
  int fd = -1;
};

struct DeviceLockError {
  enum class Kind { busy, io };
  Kind kind = Kind::busy;
  std::string text;  // the system's error text for io; empty for busy
};

// Creates `dir` when missing (narrowed to mode 0700), then tries to create device.lock every
// 40 ms. A file older than 20 s is taken as left by a crashed holder and removed. Gives busy once
// `timeout` has passed while another holder's file stands; io when the directory or the file
// cannot be created. Blocks the calling thread.
Expected<DeviceLock, DeviceLockError> acquire_device_lock(const std::filesystem::path& dir,
                                                          std::chrono::nanoseconds timeout);

// Removes the lock file when the guard holds it and it is still the file it created (a failure
// is ignored), closes it and marks it not held.
void release_device_lock(DeviceLock& lock);

}  // namespace signin
