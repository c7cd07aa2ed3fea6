// The signed-out-elsewhere check against a stand-in of the window: which stamps make it act,
// what it asks of the window, and when it says the window is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared-signin/dir_stamp.h"
#include "signin/watch.h"

namespace vetmo {
namespace {

namespace fs = std::filesystem;

class FakeTarget : public WatchTarget {
 public:
  fw::Status clear_then_navigate(const std::string& url) override {
    calls.push_back("clear+navigate " + url);
    return refuse ? fw::Status(fw::Error{"window not found"}) : fw::Status();
  }
  fw::Status clear() override {
    calls.push_back("clear");
    return refuse ? fw::Status(fw::Error{"window not found"}) : fw::Status();
  }
  bool alive() override { return !refuse; }

  std::vector<std::string> calls;
  bool refuse = false;
};

class SignedOutCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "signin-watch-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in the buffer itself, hence the writable
    // data() of a local string.
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("VETMO_SIGNIN_DIR", dir_.c_str(), 1);
    signin::last_seen_signout_stamp.exchange(0);
  }
  void TearDown() override {
    ::unsetenv("VETMO_SIGNIN_DIR");
    signin::last_seen_signout_stamp.exchange(0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // check reads it. Opening truncates, so a new stamp replaces the old one.
  void write_stamp(const std::string& text) { std::ofstream(dir_ / "signed-out-at") << text; }

  fs::path dir_;
  SignedOutWatch watch_{nullptr, "main", "https://app.vetmo.ir/t/start?x=1"};
};

TEST_F(SignedOutCheck, ActsOnceOnAGreaterStampAndRemembersIt) {
  FakeTarget t;
  EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));  // no file: stamp 0, nothing to do
  EXPECT_TRUE(t.calls.empty());

  write_stamp("1700000000000\n");
  EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0], "clear+navigate https://app.vetmo.ir/t/start?x=1");
  EXPECT_EQ(signin::last_seen_signout_stamp.load(), 1700000000000);

  EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));  // the same stamp again
  EXPECT_EQ(t.calls.size(), 1u);

  write_stamp("1699999999999");  // an older one (never written, but read safely)
  EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));
  EXPECT_EQ(t.calls.size(), 1u);

  write_stamp("1700000000001");
  EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));
  EXPECT_EQ(t.calls.size(), 2u);
}

TEST_F(SignedOutCheck, ChecksAtOnceActOnceForEachStamp) {
  // The watcher thread and the focus hook may check together: one stamp, one clear.
  constexpr int kThreads = 8;
  // Each round's stamp is one above the last, 1700000000001 in round 1, so it is always greater
  // than the remembered one and exactly one thread must win.
  for (int round = 1; round <= 40; ++round) {
    write_stamp(std::to_string(1700000000000 + round));
    // One target per thread: the calls vectors are not locked, so threads must not share one.
    std::vector<FakeTarget> targets(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds every thread until all eight have counted themselves in, so that the checks really
        // overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        (void)check_signed_out_elsewhere(watch_, targets[size_t(i)]);
      });
    }
    for (auto& t : threads) t.join();
    size_t acted = 0;
    for (const auto& t : targets) acted += t.calls.size();
    ASSERT_EQ(acted, 1u) << "round " << round;
    EXPECT_EQ(signin::last_seen_signout_stamp.load(), 1700000000000 + round);
  }
}

TEST_F(SignedOutCheck, AStampSeenAtStartNeverClears) {
  write_stamp("1700000000000\n");
  signin::last_seen_signout_stamp.exchange(1700000000000);  // as the start-up hand-off does
  FakeTarget t;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));
  EXPECT_TRUE(t.calls.empty());
}

TEST_F(SignedOutCheck, UnreadableStampCountsAsNone) {
  // Must not be read as 12, which is greater than 0 and would make the check act.
  write_stamp("12abc");
  FakeTarget t;
  EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));
  EXPECT_TRUE(t.calls.empty());
}

TEST_F(SignedOutCheck, AnAddressThatDoesNotParseOnlyClears) {
  watch_.address = "not an address";
  write_stamp("5");
  FakeTarget t;
  EXPECT_TRUE(check_signed_out_elsewhere(watch_, t));
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0], "clear");
}

TEST_F(SignedOutCheck, AWindowThatIsGoneEndsTheWatch) {
  FakeTarget t;
  t.refuse = true;
  // With no stamp to act on, the false comes from alive().
  EXPECT_FALSE(check_signed_out_elsewhere(watch_, t));  // nothing to act on
  write_stamp("5");
  EXPECT_FALSE(check_signed_out_elsewhere(watch_, t));  // the navigation was not taken
  EXPECT_EQ(t.calls.size(), 1u);
  // The stamp is remembered although the navigation failed, so a later check would not act on it
  // again.
  EXPECT_EQ(signin::last_seen_signout_stamp.load(), 5);
}

}  // namespace
}  // namespace vetmo
