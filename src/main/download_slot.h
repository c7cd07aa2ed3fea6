// The self-update's shared state: one download at a time behind one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vetmo {

struct ActiveDownload {
  std::string path;
  uint64_t total = 0;
  uint64_t received = 0;
};

struct DownloadSlot {
  std::mutex mu;
  std::optional<ActiveDownload> active;
};

}  // namespace vetmo
