// The one way the shell starts a child (speech, installers, xdg-open, a second shell): an
// argument vector, never a shell; no descriptor above standard error; a clean signal mask and
// default signal handlers. A program name without "/" is looked up in PATH at each start.
#pragma once

#include "framework/result.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vetmo {

enum class ChildOutput {
  inherit,  // standard output and error are the shell's own
  discard,  // standard output and error go to /dev/null
};

// How a bounded run ended.
struct RunOutcome {
  enum class Kind { exited, signalled, timed_out, not_started };
  Kind kind = Kind::not_started;
  int code = 0;  // exited: the exit status; signalled: the signal; not_started: the errno

  bool succeeded() const { return kind == Kind::exited && code == 0; }
};

// Starts `argv` (argv[0] is the program) and waits at most `limit` for it to end. A child that
// is still running then is killed with SIGKILL and reaped, so a hung program costs the caller
// no more than `limit`. Standard input is inherited.
RunOutcome run_bounded(const std::vector<std::string>& argv, ChildOutput output,
                       std::chrono::milliseconds limit);

// Starts `argv` and does not wait for it; a detached thread reaps it when it ends, so finished
// children leave no zombies behind. Gives the child's pid, or the system error's text when it
// cannot start.
fw::Result<pid_t> spawn_detached(const std::vector<std::string>& argv, ChildOutput output);

}  // namespace vetmo
