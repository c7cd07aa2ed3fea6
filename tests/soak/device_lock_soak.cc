// The device-lock soak: many processes of this program on one lock, as a machine full of shells
// would be. Three phases: 16 processes taking the lock 200 times each with short holds; storms
// of processes let loose together on a stale lock; holders and waiters killed with SIGKILL in
// the middle. Every holder checks that nobody else is inside and that its lock file is still
// its own. Prints its figures; fails on a double holder, a lost or orphaned lock file, a waiter
// sent away busy while the lock was changing hands, or a lock never recovered.
//
// The program runs itself: `device_lock_soak ROLE ARGS...` is one child process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared-signin/device_lock.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using signin::acquire_device_lock;

constexpr auto kLockWait = 3s;  // what every caller of the shell passes

// What one child saw.
struct Tally {
  long taken = 0;
  long busy = 0;     // acquire gave up
  long doubled = 0;  // found another holder inside
  long lost = 0;     // its own lock file was gone or replaced before it released
  long max_wait_us = 0;
  long first_take_ms = -1;  // wall clock of its first success, for the recovery figure
};

long wall_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One acquisition with its checks. `inside` is a marker file beside the lock folder that only a
// holder may create; a second holder finds it there.
bool take_once(const fs::path& dir, const fs::path& inside, std::chrono::microseconds hold,
               Tally& t) {
  auto t0 = Clock::now();
  auto lock = acquire_device_lock(dir, kLockWait);
  long waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  if (!lock) {
    ++t.busy;
    return false;
  }
  ++t.taken;
  if (t.first_take_ms < 0) t.first_take_ms = wall_ms();
  t.max_wait_us = std::max(t.max_wait_us, waited);
  int marker = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (marker < 0) ++t.doubled;
  ino_t own = inode_of(lock->path());
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  if (own == 0 || inode_of(lock->path()) != own) ++t.lost;
  if (marker >= 0) {
    ::close(marker);
    ::unlink(inside.c_str());
  }
  lock->release();
  return true;
}

void print_tally(const Tally& t) {
  std::printf("%ld %ld %ld %ld %ld %ld\n", t.taken, t.busy, t.doubled, t.lost, t.max_wait_us,
              t.first_take_ms);
  std::fflush(stdout);
}

// ---- child roles ----

// contend DIR INSIDE ROUNDS: ROUNDS acquisitions with holds of 0 to 400 us.
int role_contend(const fs::path& dir, const fs::path& inside, int rounds) {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  Tally t;
  for (int i = 0; i < rounds; ++i)
    take_once(dir, inside, std::chrono::microseconds(rng() % 400), t);
  print_tally(t);
  return 0;
}

// storm DIR INSIDE: waits until its stdin closes (all of a storm are let loose at once), then
// takes the lock once.
int role_storm(const fs::path& dir, const fs::path& inside) {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  Tally t;
  take_once(dir, inside, 100us, t);
  print_tally(t);
  return 0;
}

// persist DIR INSIDE ROUNDS: ROUNDS acquisitions, each asked for again and again until it is
// given (a lock left by a killed holder gives busy until the stale rule frees it).
int role_persist(const fs::path& dir, const fs::path& inside, int rounds) {
  Tally t;
  auto give_up = Clock::now() + 60s;
  for (int i = 0; i < rounds && Clock::now() < give_up;) {
    if (take_once(dir, inside, 200us, t)) ++i;
  }
  t.busy = 0;  // expected while the dead holder's file stood
  print_tally(t);
  return 0;
}

// hold DIR: takes the lock, says so, and keeps it until it is killed.
int role_hold(const fs::path& dir) {
  auto lock = acquire_device_lock(dir, 10s);
  if (!lock) return 2;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// ---- the parent ----

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
};

Child spawn(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    std::fprintf(stderr, "spawn: %s\n", std::strerror(rc));
    std::exit(1);
  }
  c.in = in[1];
  c.out = out[0];
  return c;
}

// The child's first line, waiting at most `limit`.
std::string read_line(Child& c, std::chrono::milliseconds limit) {
  std::string line;
  auto end = Clock::now() + limit;
  ::fcntl(c.out, F_SETFL, O_NONBLOCK);
  while (Clock::now() < end) {
    char ch;
    ssize_t n = ::read(c.out, &ch, 1);
    if (n == 1) {
      if (ch == '\n') return line;
      line += ch;
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return line;
}

// Waits for the child's tally (killing it if it has not ended by `limit`) and adds it up.
bool collect(Child& c, std::chrono::milliseconds limit, Tally& sum) {
  if (c.in >= 0) ::close(c.in);
  c.in = -1;
  std::string line = read_line(c, limit);
  Tally t;
  bool ok = std::sscanf(line.c_str(), "%ld %ld %ld %ld %ld %ld", &t.taken, &t.busy, &t.doubled,
                        &t.lost, &t.max_wait_us, &t.first_take_ms) == 6;
  int status = 0;
  if (::waitpid(c.pid, &status, WNOHANG) != c.pid) {
    if (!ok) ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
  }
  ::close(c.out);
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) std::fprintf(stderr, "a child (pid %d) gave no tally: \"%s\"\n", c.pid, line.c_str());
  sum.taken += t.taken;
  sum.busy += t.busy;
  sum.doubled += t.doubled;
  sum.lost += t.lost;
  sum.max_wait_us = std::max(sum.max_wait_us, t.max_wait_us);
  if (t.first_take_ms >= 0 && (sum.first_take_ms < 0 || t.first_take_ms < sum.first_take_ms)) {
    sum.first_take_ms = t.first_take_ms;
  }
  return ok;
}

void kill_child(Child& c) {
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  if (c.in >= 0) ::close(c.in);
  ::close(c.out);
}

// Anything left in the lock folder but the queue's companion file.
long orphans(const fs::path& dir) {
  long n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "device.lock.queue") {
      std::fprintf(stderr, "left behind: %s\n", e.path().c_str());
      ++n;
    }
  }
  return n;
}

void stale_lock_file(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream(dir / "device.lock") << "999999\n";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec -= 60;
  ::utimensat(AT_FDCWD, (dir / "device.lock").c_str(), times, 0);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int run(const fs::path& root) {
  bool ok = true;
  auto check = [&](bool good, const char* what) {
    if (!good) std::fprintf(stderr, "FAILED: %s\n", what);
    ok = ok && good;
  };
  const auto start = Clock::now();

  // 1. Contention: 16 processes x 200 acquisitions.
  {
    constexpr int kProcs = 16, kRounds = 200;
    fs::path dir = root / "contend";
    auto t0 = Clock::now();
    std::vector<Child> kids;
    for (int i = 0; i < kProcs; ++i) {
      kids.push_back(spawn(
          {"contend", dir.string(), (root / "contend.inside").string(), std::to_string(kRounds)}));
    }
    Tally sum;
    bool all = true;
    for (auto& c : kids) all = collect(c, 120s, sum) && all;
    long left = orphans(dir);
    std::printf(
        "contention: %d processes x %d rounds: %ld acquisitions in %.1f s, max wait %.1f ms, "
        "busy %ld, double holders %ld, lost lock files %ld, orphaned files %ld\n",
        kProcs, kRounds, sum.taken, seconds_since(t0), sum.max_wait_us / 1000.0, sum.busy,
        sum.doubled, sum.lost, left);
    check(all && sum.taken == kProcs * kRounds, "every contender took the lock every round");
    check(sum.busy == 0, "no contender was sent away busy");
    check(sum.doubled == 0 && sum.lost == 0 && left == 0, "one holder at a time, nothing left");
  }

  // 2. Storms on a stale lock: all processes of a round let loose at once.
  {
    constexpr int kRounds = 100, kProcs = 16;
    fs::path dir = root / "storm";
    auto t0 = Clock::now();
    Tally sum;
    bool all = true;
    long left = 0;
    for (int r = 0; r < kRounds; ++r) {
      stale_lock_file(dir);
      std::vector<Child> kids;
      for (int i = 0; i < kProcs; ++i) {
        kids.push_back(spawn({"storm", dir.string(), (root / "storm.inside").string()}));
      }
      for (auto& c : kids) ::close(std::exchange(c.in, -1));  // go
      for (auto& c : kids) all = collect(c, 60s, sum) && all;
      left += orphans(dir);
    }
    std::printf(
        "stale storms: %d rounds x %d processes: %ld acquisitions in %.1f s, max wait "
        "%.1f ms, busy %ld, double holders %ld, lost lock files %ld, orphaned files %ld\n",
        kRounds, kProcs, sum.taken, seconds_since(t0), sum.max_wait_us / 1000.0, sum.busy,
        sum.doubled, sum.lost, left);
    check(all && sum.taken == kRounds * kProcs, "every process of every storm took the lock");
    check(sum.busy == 0, "no process of a storm was sent away busy");
    check(sum.doubled == 0 && sum.lost == 0 && left == 0, "one holder at a time, nothing left");
  }

  // 3. Killed holders and waiters: four folders at once, each with a holder killed mid-hold,
  // a waiter killed in the queue, and three processes that go on once the stale rule frees
  // the lock.
  {
    constexpr int kFolders = 4, kPersist = 3, kRounds = 20;
    auto t0 = Clock::now();
    struct Folder {
      fs::path dir;
      Child holder, waiter;
      std::vector<Child> persist;
      long last_touch_ms = 0;
    };
    std::vector<Folder> folders(kFolders);
    bool all = true;
    for (int f = 0; f < kFolders; ++f) {
      Folder& fo = folders[f];
      fo.dir = root / ("killed-" + std::to_string(f));
      fo.holder = spawn({"hold", fo.dir.string()});
      all = read_line(fo.holder, 10s) == "held" && all;
      fo.waiter = spawn({"persist", fo.dir.string(),
                         (root / ("killed.inside" + std::to_string(f))).string(), "1"});
      for (int i = 0; i < kPersist; ++i) {
        fo.persist.push_back(spawn({"persist", fo.dir.string(),
                                    (root / ("killed.inside" + std::to_string(f))).string(),
                                    std::to_string(kRounds)}));
      }
    }
    std::this_thread::sleep_for(500ms);  // the waiters are in the queue by now, or soon after
    for (auto& fo : folders) {
      struct stat st {};
      ::stat((fo.dir / "device.lock").c_str(), &st);
      fo.last_touch_ms = static_cast<long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      kill_child(fo.holder);
      kill_child(fo.waiter);
    }
    Tally sum;
    double worst_recovery = 0;
    long left = 0;
    for (auto& fo : folders) {
      Tally here;
      for (auto& c : fo.persist) all = collect(c, 60s, here) && all;
      if (here.first_take_ms >= 0) {
        worst_recovery = std::max(worst_recovery, (here.first_take_ms - fo.last_touch_ms) / 1000.0);
      } else {
        all = false;
      }
      sum.taken += here.taken;
      sum.doubled += here.doubled;
      sum.lost += here.lost;
      left += orphans(fo.dir);
    }
    std::printf(
        "killed holders: %d folders, each with a holder and a waiter killed: %ld "
        "acquisitions after them in %.1f s, recovery %.1f s after the dead holder's last "
        "touch (stale age 20 s), double holders %ld, lost lock files %ld, orphaned files "
        "%ld\n",
        kFolders, sum.taken, seconds_since(t0), worst_recovery, sum.doubled, sum.lost, left);
    check(all && sum.taken == kFolders * kPersist * kRounds, "the lock recovered in every folder");
    check(sum.doubled == 0 && sum.lost == 0 && left == 0, "one holder at a time, nothing left");
  }

  std::printf("soak: %s in %.1f s\n", ok ? "passed" : "FAILED", seconds_since(start));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty()) {
    if (a[0] == "contend" && a.size() == 4) return role_contend(a[1], a[2], std::stoi(a[3]));
    if (a[0] == "storm" && a.size() == 3) return role_storm(a[1], a[2]);
    if (a[0] == "persist" && a.size() == 4) return role_persist(a[1], a[2], std::stoi(a[3]));
    if (a[0] == "hold" && a.size() == 2) return role_hold(a[1]);
    std::fprintf(stderr, "usage: %s [contend|storm|persist|hold ...]\n", argv[0]);
    return 64;
  }
  char tmpl[] = "/tmp/device-lock-soak-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  int code = run(tmpl);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return code;
}
