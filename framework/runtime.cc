#include "runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace fw {
namespace {

// A fixed set of threads that take jobs in order. Threads start with the pool and are detached
// at process end: jobs that still run then belong to a process that is going away anyway.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] { work(); }).detach();
    }
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A job's failure stays with the job: its promise or resolver reports it.
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

struct Runtime::Pools {
  Pool workers{std::max(2u, std::min(8u, std::thread::hardware_concurrency()))};
  Pool blocking{16};
};

Runtime& Runtime::shared() {
  // Leaked on purpose: detached workers may still reference it while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime::Runtime() : pools_(std::make_unique<Pools>()) {}
Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) { pools_->workers.post(std::move(task)); }

void Runtime::post_blocking(std::function<void()> job) { pools_->blocking.post(std::move(job)); }

}  // namespace fw
