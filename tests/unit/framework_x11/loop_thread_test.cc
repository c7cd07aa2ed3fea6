// Work handed to the event loop runs on the loop's thread: posted from a worker while the
// set-up hook runs, it waits for the loop; posted from the loop's own thread, it runs at once;
// posted once the loop has ended, or left queued when it ends, its future is broken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "framework/app.h"

namespace {

using namespace std::chrono_literals;

// Waits for `done` with a bound; true when it came.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Seen {
  std::thread::id thread;
  int loop_depth = 0;
};

TEST(LoopThread, WorkPostedDuringSetUpRunsOnTheLoopOnceItRuns) {
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> posted{false}, ran{false};
  std::optional<Seen> seen;
  bool ran_during_setup = true;
  std::vector<int> order;
  std::thread worker;
  std::future<void> left_queued;

  fw::App app(fw::AppContext{}, nullptr, [&](fw::App& a) -> fw::Status {
    worker = std::thread([&] {
      auto f = a.run_on_main([&] {
        ran = true;
        return Seen{std::this_thread::get_id(), g_main_depth()};
      });
      // Three more from this thread: they keep their order.
      for (int i = 1; i <= 3; ++i) a.post_to_main([&order, i] { order.push_back(i); });
      posted = true;
      seen = f.get();
    });
    // The worker's job is queued, not run on the worker while nobody runs the loop.
    EXPECT_TRUE(wait_for([&] { return posted.load(); }, 10000ms));
    ran_during_setup = ran.load();
    // A window request from the loop's own thread is served there, not queued behind a loop
    // that has not started (which would wait for ever).
    EXPECT_FALSE(fw::WindowRef(a, "nowhere").exists());
    // Once the loop runs: a job posted on its own thread runs at once; then work left queued
    // when the loop ends is dropped.
    a.post_to_main([&] {
      bool inline_ran = false;
      a.post_to_main([&] { inline_ran = true; });
      EXPECT_TRUE(inline_ran);
      std::thread([&] { left_queued = a.run_on_main([] {}); }).join();
      EXPECT_TRUE(a.request_exit(0));
    });
    return {};
  });
  char arg0[] = "framework_window_tests";
  char* argv[] = {arg0, nullptr};
  auto code = app.run(1, argv);
  worker.join();
  ASSERT_TRUE(code.ok()) << code.error();

  EXPECT_FALSE(ran_during_setup);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->thread, main_thread);
  EXPECT_GT(seen->loop_depth, 0) << "the job ran outside the event loop";
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Queued when the loop ended: dropped, so its waiter is told instead of waiting for ever.
  ASSERT_TRUE(left_queued.valid());
  EXPECT_EQ(left_queued.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(left_queued.get(), std::future_error);

  // After the loop: refused, from any thread.
  std::thread([&] {
    EXPECT_FALSE(app.post_to_main([] {}));
    EXPECT_FALSE(app.request_exit(1));
    auto late = app.run_on_main([] { return 1; });
    EXPECT_THROW(late.get(), std::future_error);
  }).join();
}

}  // namespace
