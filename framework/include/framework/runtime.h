// The async run time: worker threads for spawned commands and a pool for blocking work.
// Neither pool touches GTK or WebKit; tasks reach windows only through App::run_on_main.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "framework/no_destructor.h"

namespace fw {

class Runtime {
 public:
  // The process-wide run time, created on first use.
  static Runtime& shared();

  // Runs `task` on a worker thread; nothing waits for it.
  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool and gives its result; a task that throws or is dropped
  // leaves the future broken (the caller reports "worker").
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post_blocking([task] { (*task)(); });
    return fut;
  }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  friend class NoDestructor<Runtime>;
  Runtime();
  void post_blocking(std::function<void()> job);
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace fw
