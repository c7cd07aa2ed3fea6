"""The shell under test: its process and process group, its output, and its environment.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import time

from .common import (
    full_env, HarnessError, HarnessTimeout, _live, _live_shells, LOCALE_VARS, _mkdtemp, _popen,
    _tail, _temp_root, wait_until,
)

def _proc_stat(pid):
    """(state, pgrp, start time in ticks) of a process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[2]), int(fields[19])
    except (OSError, ValueError, IndexError):
        return None


class Shell:
    """The shell binary ($VETMO_BIN, or `bin`) in its own session and process group, with its
    output in files. `env` is laid over os.environ (None removes a variable)."""

    def __init__(self, args=(), env=None, bin=None, cwd=None, capture=True):
        path = bin or os.environ.get("VETMO_BIN")
        if not path:
            raise HarnessError("VETMO_BIN is not set")
        resolved = shutil.which(path) if os.sep not in path else path
        if not resolved or not os.access(resolved, os.X_OK):
            raise HarnessError(f"not an executable: {path}")
        self.argv = [resolved] + list(args)
        self._dir = _mkdtemp("shell-")
        self._out = os.path.join(self._dir, "stdout")
        self._err = os.path.join(self._dir, "stderr")
        if capture:
            with open(self._out, "wb") as out, open(self._err, "wb") as err:
                self.proc = _popen(self.argv, env=full_env(env), cwd=cwd,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   start_new_session=True)
        else:
            open(self._out, "wb").close()
            open(self._err, "wb").close()
            self.proc = _popen(self.argv, env=full_env(env), cwd=cwd, start_new_session=True)
        self.pid = self.proc.pid
        stat = _proc_stat(self.pid)
        self._start_ticks = stat[2] if stat else 0
        _live_shells.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.terminate()
        return False

    @property
    def returncode(self):
        return self.proc.returncode

    def _exited(self):
        """Whether the main process has ended, without reaping it (its pid, which is also the
        group id, stays ours while it is a zombie)."""
        if self.proc.returncode is not None:
            return True
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            return True

    def running(self):
        return not self._exited()

    def group_pids(self):
        """Live processes of the shell's process group (its web processes, say)."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                stat = _proc_stat(int(entry))
                if stat and stat[0] != "Z" and stat[1] == self.pid and stat[2] >= self._start_ticks:
                    found.append(int(entry))
        return found

    def wait(self, timeout=30):
        """The exit code (negative: killed by that signal); HarnessTimeout after `timeout`."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessTimeout(f"the shell (pid {self.pid}) still runs after {timeout}s; "
                                 f"stderr: {self.stderr()[-2000:]}") from None
        finally:
            if self.proc.returncode is not None and self.proc in _live:
                _live.remove(self.proc)

    def terminate(self, grace=3.0):
        """SIGTERM to the shell and its group, SIGKILL to whatever is left after `grace`
        seconds. Returns the exit code."""
        if self.proc.returncode is None:
            self._signal_group(signal.SIGTERM)
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline and not (self._exited() and not self.group_pids()):
                time.sleep(0.05)
            if not self._exited() or self.group_pids():
                self._signal_group(signal.SIGKILL)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                raise HarnessError(f"pid {self.pid} survived SIGKILL") from None
        else:
            self._signal_pids(signal.SIGTERM)
            with contextlib.suppress(HarnessTimeout):
                wait_until(lambda: not self.group_pids(), timeout=grace)
            self._signal_pids(signal.SIGKILL)
        with contextlib.suppress(HarnessTimeout):
            wait_until(lambda: not self.group_pids(), timeout=5)
        if self.proc in _live:
            _live.remove(self.proc)
        if self in _live_shells:
            _live_shells.remove(self)
        return self.proc.returncode

    def _signal_group(self, sig):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.pid, sig)

    def _signal_pids(self, sig):
        for pid in self.group_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)

    def send_signal(self, sig):
        if not self._exited():
            os.kill(self.pid, sig)

    def stdout(self):
        return _tail(self._out, limit=1 << 30)

    def stderr(self):
        return _tail(self._err, limit=1 << 30)

    def wait_stderr(self, substring, timeout=20):
        """Waits until standard error holds `substring`; returns the whole text. Fails at once
        when the shell has exited without writing it."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.stderr()
            if substring in text:
                return text
            if self._exited():
                text = self.stderr()
                if substring in text:
                    return text
                raise HarnessTimeout(f"the shell exited ({self.proc.poll()}) without writing "
                                     f"{substring!r}; stderr: {text[-2000:]}")
            if time.monotonic() >= deadline:
                raise HarnessTimeout(f"{substring!r} not on stderr within {timeout}s; "
                                     f"stderr: {text[-2000:]}")
            time.sleep(0.05)


def make_env(platform=None, keyring=None, desktop=None, **extra):
    """The environment additions for a shell: the parts' envs, a private HOME, XDG folders and
    XDG_RUNTIME_DIR (0700) and VETMO_SIGNIN_DIR (not created), the locale variables emptied,
    no reachable session bus without a keyring and no display without a desktop; `extra`
    last (None removes a variable)."""
    env = {}
    for part in (platform, keyring, desktop):
        if part is not None:
            env.update(part.env)
    base = _mkdtemp("env-")
    home = os.path.join(base, "home")
    run = os.path.join(base, "run")
    for d in (home, run):
        os.mkdir(d, 0o700)
    env.update({
        "HOME": home, "XDG_RUNTIME_DIR": run,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "VETMO_SIGNIN_DIR": os.path.join(base, "signin"),
        "NO_AT_BRIDGE": "1",
    })
    if keyring is None:
        # Never the machine's own bus (and its real keyring); an empty address would make
        # GLib autolaunch a bus nobody ends.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(base, "no-bus")
    if desktop is None:
        env["DISPLAY"] = ""
        env["WAYLAND_DISPLAY"] = ""
    for var in LOCALE_VARS:
        env[var] = ""  # empty counts as unset for every locale reader
    # The machine's own speech program is never run by a test: a refusing stand-in comes first
    # on PATH unless the test brings its own PATH.
    env["PATH"] = _no_speech_bin() + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    env.update(extra)
    return env


def _no_speech_bin():
    path = os.path.join(_temp_root(), "no-speech-bin")
    if not os.path.isdir(path):
        os.makedirs(path, exist_ok=True)
        script = os.path.join(path, "spd-say")
        with open(script + ".new", "w") as f:
            f.write("#!/bin/sh\necho 'spd-say: not run under the test harness' >&2\nexit 1\n")
        os.chmod(script + ".new", 0o755)
        os.replace(script + ".new", script)
    return path
