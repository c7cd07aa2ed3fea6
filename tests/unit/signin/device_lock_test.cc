// The device lock across real processes: the test binary starts copies of itself that take the
// lock in a role chosen by an environment variable, before GoogleTest's main runs.
#include "shared-signin/device_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

extern char** environ;

namespace signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoleVar = "SIGNIN_LOCK_TEST_ROLE";
constexpr const char* kDirVar = "SIGNIN_LOCK_TEST_DIR";
constexpr const char* kRoundsVar = "SIGNIN_LOCK_TEST_ROUNDS";

// ---- child roles ----

// Takes the lock again and again; inside, proves that it is alone (an exclusive marker file)
// and bumps a counter file with a plain read-modify-write that would lose counts if two
// holders overlapped.
int contend(const fs::path& dir, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto lock = acquire_device_lock(dir, 30s);
    if (!lock) return 2;
    int marker = ::open((dir / "inside").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (marker < 0) return 3;  // another holder is inside
    ::close(marker);
    long count = 0;
    { std::ifstream(dir / "counter") >> count; }
    std::this_thread::sleep_for(200us);
    { std::ofstream(dir / "counter", std::ios::trunc) << count + 1; }
    ::unlink((dir / "inside").c_str());
    release_device_lock(*lock);
  }
  return 0;
}

// Takes the lock, says "held" on stdout and keeps it until stdin closes.
int hold(const fs::path& dir) {
  auto lock = acquire_device_lock(dir, 3s);
  if (!lock) return 2;
  if (::write(1, "held\n", 5) != 5) return 4;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  release_device_lock(*lock);
  return 0;
}

// Makes `dir` read-only in a mount namespace of its own, then asks for the lock: the stale file
// in it cannot be removed, and the call must still end, with busy. 77: cannot set this up here.
int stale_read_only(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
  if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return 77;
  auto lock = acquire_device_lock(dir, 300ms);
  if (lock) return 4;
  return lock.error().kind == DeviceLockError::Kind::busy ? 0 : 5;
}

// Runs before main in a child started by spawn_role() and ends the process there.
const bool kChildRan = [] {
  const char* role = std::getenv(kRoleVar);
  if (!role) return false;
  fs::path dir = std::getenv(kDirVar);
  int code = 1;
  if (std::strcmp(role, "contend") == 0) code = contend(dir, std::atoi(std::getenv(kRoundsVar)));
  if (std::strcmp(role, "hold") == 0) code = hold(dir);
  if (std::strcmp(role, "stale-read-only") == 0) code = stale_read_only(dir);
  std::_Exit(code);
}();

// ---- parent side ----

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // the child's stdin, or -1
  int from_child = -1;  // the child's stdout, or -1
};

Child spawn_role(const std::string& role, const fs::path& dir, int rounds = 0, bool pipes = false) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kRoleVar) + "=" + role);
  env_text.push_back(std::string(kDirVar) + "=" + dir.string());
  env_text.push_back(std::string(kRoundsVar) + "=" + std::to_string(rounds));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  Child child;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), nullptr};
  int rc = posix_spawn(&child.pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    child.to_child = in[1];
    child.from_child = out[0];
  }
  return child;
}

// The child's exit code, or -1 after killing it when it has not ended within `limit`.
int wait_exit(Child& child, std::chrono::milliseconds limit) {
  if (child.to_child >= 0) ::close(child.to_child);
  if (child.from_child >= 0) ::close(child.from_child);
  child.to_child = child.from_child = -1;
  auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) break;
    if (Clock::now() >= end) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Reads one line from the child with a time bound.
std::string read_line(const Child& child, std::chrono::milliseconds limit) {
  std::string line;
  auto end = Clock::now() + limit;
  ::fcntl(child.from_child, F_SETFL, O_NONBLOCK);
  while (Clock::now() < end) {
    char c;
    ssize_t n = ::read(child.from_child, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return line;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return line;
}

void set_age(const fs::path& file, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

timespec mtime_of(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mtim;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// How long ago the file was last modified, on the wall clock.
std::chrono::nanoseconds age_of(const fs::path& file) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec m = mtime_of(file);
  return std::chrono::seconds(now.tv_sec - m.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - m.tv_nsec);
}

class DeviceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kChildRan);
    char tmpl[] = "/tmp/signin-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "vetmo-signin-test";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path lock_file() const { return dir_ / "device.lock"; }

  fs::path root_;
  fs::path dir_;
};

TEST_F(DeviceLockTest, ContendingProcessesNeverHoldItTogether) {
  constexpr int kChildren = 6, kRounds = 30;
  fs::create_directories(dir_);
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) children.push_back(spawn_role("contend", dir_, kRounds));
  for (auto& c : children) EXPECT_EQ(wait_exit(c, 120s), 0) << "2: no lock, 3: two holders";
  long count = 0;
  std::ifstream(dir_ / "counter") >> count;
  EXPECT_EQ(count, kChildren * kRounds);
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(DeviceLockTest, ThreadsOfOneProcessContendLikeProcesses) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false}, failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto lock = acquire_device_lock(dir_, 30s);
        if (!lock) {
          failed = true;
          return;
        }
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::sleep_for(200us);
        inside.fetch_sub(1);
        release_device_lock(*lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(overlap);
}

TEST_F(DeviceLockTest, TakenLockHoldsThePidAndReleaseRemovesItOnce) {
  auto lock = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), lock_file());
  EXPECT_EQ(read_file(lock_file()), std::to_string(::getpid()) + "\n");

  release_device_lock(*lock);
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(lock_file()));

  // A second release must not remove a lock that someone else took in between.
  auto other = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(other);
  release_device_lock(*lock);
  EXPECT_TRUE(fs::exists(lock_file()));
  release_device_lock(*other);
}

TEST_F(DeviceLockTest, HolderThatOutlivedTheStaleLimitLeavesTheNewLockAlone) {
  auto slow = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(slow);
  set_age(lock_file(), 21s);
  auto next = acquire_device_lock(dir_, 0ns);  // takes the old file as left by a crash
  ASSERT_TRUE(next);
  release_device_lock(*slow);
  EXPECT_FALSE(slow->held());
  ASSERT_TRUE(fs::exists(lock_file()));
  // The new holder's lock stands, and keeps other takers out.
  EXPECT_FALSE(acquire_device_lock(dir_, 0ns));
  release_device_lock(*next);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"device.lock.queue"});
}

static_assert(!std::is_copy_constructible_v<DeviceLock> && !std::is_copy_assignable_v<DeviceLock>,
              "one guard per held lock");
static_assert(std::is_nothrow_move_constructible_v<DeviceLock>);

TEST_F(DeviceLockTest, GuardReleasesOnEveryPathAndMovesWithItsOwner) {
  // An exception inside the locked work.
  try {
    auto lock = acquire_device_lock(dir_, 3s);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(fs::exists(lock_file()));
    throw std::runtime_error("the work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(lock_file()));

  // An early return.
  auto early = [&]() -> bool {
    auto lock = acquire_device_lock(dir_, 3s);
    if (!lock) return false;
    return fs::exists(lock_file());
  };
  EXPECT_TRUE(early());
  EXPECT_FALSE(fs::exists(lock_file()));

  // Moved to a new owner: the old one gives up nothing, the new one releases once.
  auto taken = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(taken);
  DeviceLock owner = std::move(*taken);
  release_device_lock(*taken);
  EXPECT_FALSE(taken->held());
  EXPECT_TRUE(owner.held());
  EXPECT_TRUE(fs::exists(lock_file()));
  {
    DeviceLock last = std::move(owner);
    EXPECT_FALSE(owner.held());
  }
  EXPECT_FALSE(fs::exists(lock_file()));
  auto again = acquire_device_lock(dir_, 0ns);
  EXPECT_TRUE(again);
}

TEST_F(DeviceLockTest, HeldLockNeverLooksStaleButADeadHoldersDoes) {
  const fs::path kept = root_ / "kept", dead = root_ / "dead";
  Child holder = spawn_role("hold", kept, 0, /*pipes=*/true);
  Child victim = spawn_role("hold", dead, 0, /*pipes=*/true);
  ASSERT_EQ(read_line(holder, 10s), "held");
  ASSERT_EQ(read_line(victim, 10s), "held");
  const auto held_at = Clock::now();

  // A holder killed mid-hold leaves its file; it blocks others until the stale age has passed,
  // then the next taker gets the lock.
  ::kill(victim.pid, SIGKILL);
  EXPECT_EQ(wait_exit(victim, 10s), -2);
  ASSERT_TRUE(fs::exists(dead / "device.lock"));
  EXPECT_FALSE(acquire_device_lock(dead, 0ns));
  std::atomic<bool> taken_over{false};
  std::thread taker([&] {
    while (Clock::now() < held_at + 45s) {
      auto lock = acquire_device_lock(dead, 3s);
      if (lock) {
        taken_over = read_file(dead / "device.lock") == std::to_string(::getpid()) + "\n";
        return;
      }
    }
  });

  // The live holder keeps the lock well past the stale age: its file stays fresh, and a second
  // process waits its 3 s and gets busy.
  std::this_thread::sleep_until(held_at + 21s);
  EXPECT_LT(age_of(kept / "device.lock"), 20s);
  auto second = acquire_device_lock(kept, 3s);
  ASSERT_FALSE(second) << "took a live holder's lock as stale";
  EXPECT_EQ(second.error().kind, DeviceLockError::Kind::busy);
  std::this_thread::sleep_until(held_at + 25s);
  EXPECT_EQ(wait_exit(holder, 10s), 0);  // closing its stdin ends its work
  EXPECT_FALSE(fs::exists(kept / "device.lock"));
  EXPECT_TRUE(acquire_device_lock(kept, 3s));

  taker.join();
  EXPECT_TRUE(taken_over);
}

TEST_F(DeviceLockTest, FileOlderThanTwentySecondsIsTakenAtOnce) {
  fs::create_directories(dir_);
  std::ofstream(lock_file()) << "999999\n";
  set_age(lock_file(), 21s);
  // A zero timeout leaves no time for a retry pause: only the stale rule can give the lock.
  auto lock = acquire_device_lock(dir_, 0ns);
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(lock_file()), std::to_string(::getpid()) + "\n");
  release_device_lock(*lock);
  // Nothing is left behind by the removal: only the queue's companion file stays.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"device.lock.queue"});
}

TEST_F(DeviceLockTest, FileThatIsNotStaleIsLeftAlone) {
  struct Case {
    std::chrono::seconds age;
  };
  // 19 s and 5 s old, fresh, and a minute in the future (a clock set back).
  for (auto c : {Case{19s}, Case{5s}, Case{0s}, Case{-60s}}) {
    fs::create_directories(dir_);
    std::ofstream(lock_file()) << "999999\n";
    set_age(lock_file(), c.age);
    timespec before = mtime_of(lock_file());
    auto lock = acquire_device_lock(dir_, 0ns);
    ASSERT_FALSE(lock) << c.age.count();
    EXPECT_EQ(lock.error().kind, DeviceLockError::Kind::busy) << c.age.count();
    EXPECT_EQ(read_file(lock_file()), "999999\n");
    EXPECT_EQ(mtime_of(lock_file()).tv_sec, before.tv_sec);
    fs::remove(lock_file());
  }
}

TEST_F(DeviceLockTest, LiveHolderInAnotherProcessGivesBusyAfterTheTimeout) {
  Child holder = spawn_role("hold", dir_, 0, /*pipes=*/true);
  ASSERT_EQ(read_line(holder, 10s), "held");

  auto start = Clock::now();
  auto lock = acquire_device_lock(dir_, 3s);
  auto waited = Clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, DeviceLockError::Kind::busy);
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 5s);  // it gives up near the timeout instead of waiting on

  EXPECT_EQ(wait_exit(holder, 10s), 0);  // closing its stdin makes it release
  auto after = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(after);
  release_device_lock(*after);
}

TEST_F(DeviceLockTest, MissingDirectoryEndsWithMode0700) {
  fs::path nested = root_ / "a" / "b" / "vetmo-signin-x";
  auto lock = acquire_device_lock(nested, 3s);
  ASSERT_TRUE(lock);
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_all);
  release_device_lock(*lock);

  // An existing directory is narrowed as well.
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  auto again = acquire_device_lock(dir_, 3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  release_device_lock(*again);
}

TEST_F(DeviceLockTest, UncreatableDirectoryOrLockFileGivesIo) {
  std::ofstream(root_ / "plain-file") << "x";
  const std::vector<fs::path> dirs = {
      root_ / "plain-file" / "vetmo-signin-x",  // a parent that is not a directory
      root_ / std::string(300, 'n'),            // a name too long for the file system
  };
  for (const auto& d : dirs) {
    auto lock = acquire_device_lock(d, 3s);
    ASSERT_FALSE(lock) << d;
    EXPECT_EQ(lock.error().kind, DeviceLockError::Kind::io) << d;
    EXPECT_FALSE(lock.error().text.empty()) << d;
  }
}

TEST_F(DeviceLockTest, StaleFileThatCannotBeRemovedStillEndsInBusy) {
  fs::create_directories(dir_);
  std::ofstream(lock_file()) << "999999\n";
  set_age(lock_file(), 60s);
  Child child = spawn_role("stale-read-only", dir_);
  int code = wait_exit(child, 10s);
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0) << "-1: did not end, 4: took the lock, 5: io instead of busy";
  EXPECT_TRUE(fs::exists(lock_file()));
}

}  // namespace
}  // namespace signin
