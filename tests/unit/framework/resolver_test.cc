// Every page call is answered exactly once: a resolver dropped unanswered rejects with the
// framework's text, a second answer is dropped, and two threads answering at once give one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/page_call.h"

namespace fw {
namespace {

struct Answers {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> got;
  Resolver::Sender sender() {
    return [this](bool ok, std::string payload) {
      std::lock_guard lock(mu);
      got.emplace_back(ok, std::move(payload));
    };
  }
};

using Got = std::vector<std::pair<bool, std::string>>;

TEST(Resolver, DroppedUnansweredRejectsOnce) {
  Answers a;
  { Resolver r(a.sender()); }
  EXPECT_EQ(a.got, (Got{{false, std::string(kDroppedText)}}));

  // Moved along the road of a call (into a task, say) and dropped at its end.
  Answers b;
  {
    Resolver r(b.sender());
    Resolver moved = std::move(r);
    PageCall call;
    call.resolver = std::move(moved);
    PageCall task = std::move(call);
  }
  EXPECT_EQ(b.got, (Got{{false, std::string(kDroppedText)}}));

  // A resolver replaced by another answers for the call it held.
  Answers c, d;
  {
    Resolver r(c.sender());
    r = Resolver(d.sender());
    r.resolve(1);
  }
  EXPECT_EQ(c.got, (Got{{false, std::string(kDroppedText)}}));
  EXPECT_EQ(d.got, (Got{{true, "1"}}));
}

TEST(Resolver, OnlyTheFirstAnswerCounts) {
  struct Case {
    const char* name;
    void (*answer)(Resolver&);
    Got want;
  } cases[] = {
      {"resolve then reject",
       [](Resolver& r) {
         r.resolve({{"a", 1}});
         r.reject("late");
       },
       {{true, R"({"a":1})"}}},
      {"reject then resolve",
       [](Resolver& r) {
         r.reject("no");
         r.resolve(nullptr);
       },
       {{false, "no"}}},
      {"text then value",
       [](Resolver& r) {
         r.resolve_json_text("[1]");
         r.resolve(2);
       },
       {{true, "[1]"}}},
      {"reject twice",
       [](Resolver& r) {
         r.reject("bad");
         r.reject("again");
       },
       {{false, "bad"}}},
  };
  for (const Case& c : cases) {
    Answers a;
    {
      Resolver r(a.sender());
      c.answer(r);
    }
    // Leaving the scope added no dropped-call answer: each resolver had answered.
    EXPECT_EQ(a.got, c.want) << c.name;
  }
}

TEST(Resolver, TwoThreadsAnsweringAtOnceGiveOneAnswer) {
  for (int round = 0; round < 200; ++round) {
    Answers a;
    {
      Resolver r(a.sender());
      std::atomic<bool> go{false};
      std::thread t1([&] {
        while (!go) {
        }
        r.resolve(1);
      });
      std::thread t2([&] {
        while (!go) {
        }
        r.reject("two");
      });
      go = true;
      t1.join();
      t2.join();
    }
    ASSERT_EQ(a.got.size(), 1u) << "round " << round;
    EXPECT_TRUE(a.got[0] == std::make_pair(true, std::string("1")) ||
                a.got[0] == std::make_pair(false, std::string("two")));
  }
}

TEST(PageCall, WithoutTheTopFrameFlagACallIsASubFrameCall) {
  PageCall call;
  EXPECT_FALSE(call.top_frame);
}

// Loop-only functions abort off the loop's thread in builds that check it.
TEST(LoopThreadDeathTest, LoopOnlyFunctionsAbortOnAnotherThread) {
  if (!kLoopChecks) GTEST_SKIP() << "thread checks are compiled out of this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  App app(AppContext{}, nullptr, nullptr);
  EXPECT_EQ(app.find_window("main"), nullptr);  // on its own thread: fine
  EXPECT_DEATH(std::thread([&] { app.find_window("main"); }).join(),
               "App::find_window called off the event-loop thread");
  EXPECT_DEATH(std::thread([&] { app.dispatch(PageCall{}); }).join(),
               "App::dispatch called off the event-loop thread");
}

}  // namespace
}  // namespace fw
