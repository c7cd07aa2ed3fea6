#include "framework/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace fw {
namespace {

// Threads that take jobs in order. Jobs here wait (for the event loop, a lock, the network),
// so a busy pool grows a thread for a new job instead of queueing it behind slow ones, up to a
// bound. Threads are detached at process end: jobs that still run then belong to a process
// that is going away anyway.
class Pool {
 public:
  Pool(unsigned initial, unsigned most) : most_(most) {
    std::lock_guard lock(mu_);
    for (unsigned i = 0; i < initial; ++i) start_thread();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (idle_ < jobs_.size() && threads_ < most_) start_thread();
    }
    cv_.notify_one();
  }

 private:
  // Called with mu_ held.
  void start_thread() {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        --idle_;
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
  const unsigned most_;
  unsigned threads_ = 0;
  size_t idle_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

struct Runtime::Pools {
  Pool workers{2, 64};
  Pool blocking{0, 64};
};

Runtime& Runtime::shared() {
  // Never destroyed: detached workers may still reference it while the process exits.
  static NoDestructor<Runtime> rt;
  return *rt;
}

Runtime::Runtime() : pools_(std::make_unique<Pools>()) {}
Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) { pools_->workers.post(std::move(task)); }

void Runtime::post_blocking(std::function<void()> job) { pools_->blocking.post(std::move(job)); }

}  // namespace fw
