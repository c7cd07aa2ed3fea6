#include "main/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "framework/unique_fd.h"

extern char** environ;

namespace vetmo {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  explicit SpawnSetup(ChildOutput output) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    if (output == ChildOutput::discard) {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    }
    // The child gets none of the shell's other descriptors (sockets to the web processes and
    // the display among them), even those opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    // Start from a clean signal state: blocked signals and ignored ones (SIGPIPE among them)
    // would otherwise carry over the exec.
    sigset_t none, reset;
    sigemptyset(&none);
    sigfillset(&reset);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &reset);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 and the child's pid, or the error number.
  int start(const std::vector<std::string>& argv, pid_t* pid) {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return posix_spawnp(pid, args[0], &actions_, &attr_, args.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

RunOutcome outcome_of(int status) {
  if (WIFEXITED(status)) return {RunOutcome::Kind::exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {RunOutcome::Kind::signalled, WTERMSIG(status)};
  return {RunOutcome::Kind::signalled, 0};
}

// The child's status once it has ended, without blocking; nullopt while it runs. A child that
// cannot be waited for (someone else reaped it) counts as killed.
std::optional<RunOutcome> try_reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return RunOutcome{RunOutcome::Kind::signalled, 0};
  return outcome_of(status);
}

// Sleeps until the child may have ended or `left` has passed: on the child's pidfd when the
// kernel has them, else in short steps.
void wait_a_while(int pidfd, Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(ms));
    return;
  }
  usleep(static_cast<useconds_t>(std::min<long long>(ms, 5) * 1000));
}

}  // namespace

RunOutcome run_bounded(const std::vector<std::string>& argv, ChildOutput output,
                       std::chrono::milliseconds limit) {
  pid_t pid = 0;
  int rc = SpawnSetup(output).start(argv, &pid);
  if (rc != 0) return {RunOutcome::Kind::not_started, rc};

  const auto deadline = Clock::now() + limit;
  std::optional<RunOutcome> done;
  {
    fw::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    while (!(done = try_reap(pid))) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      wait_a_while(pidfd.get(), left);
    }
  }
  if (done) return *done;

  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {RunOutcome::Kind::timed_out, 0};
}

fw::Result<pid_t> spawn_detached(const std::vector<std::string>& argv, ChildOutput output) {
  pid_t pid = 0;
  int rc = SpawnSetup(output).start(argv, &pid);
  if (rc != 0) return fw::Error{std::strerror(rc)};
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs; it stays a zombie once it ends.
  }
  return pid;
}

}  // namespace vetmo
