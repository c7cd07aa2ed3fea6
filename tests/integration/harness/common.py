"""The names the harness shares (hosts, paths, errors), its temp folders, and the processes it
starts: each ended by pid, also at exit if a test left one behind.
"""

import atexit
import contextlib
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time

DOMAIN = "vetmo.ir"
APP_HOST = "app.vetmo.ir"
WWW_HOST = "www.vetmo.ir"
DEEP_HOST = "deep.sub.vetmo.ir"
GAME_HOST = "game.vetmo.ir"
FOREIGN_HOST = "foreign.test"
PANEL_URL = "https://app.vetmo.ir/app/tesmira?standalone=1&sv=1.1.0.13"
HOST_NAMES = (DOMAIN, APP_HOST, WWW_HOST, DEEP_HOST, GAME_HOST, FOREIGN_HOST)

SIGNIN_SERVICE = "ir.vetmo.desktop.signin"
SIGNIN_USERNAME = "shared"

HOSTS_FILE = "/etc/hosts"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LOCALE_VARS = ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")


class HarnessError(RuntimeError):
    """A part of the test environment could not be set up."""


class HarnessTimeout(AssertionError):
    """A bounded wait ran out."""


_temp_root_path = None
_live = []  # every process started here; ended at exit if a test left one behind
_live_shells = []


def _temp_root():
    global _temp_root_path
    if _temp_root_path is None:
        _temp_root_path = tempfile.mkdtemp(prefix="vetmo-it-")
        atexit.register(_cleanup_at_exit)
    return _temp_root_path


def _keep_temp():
    return os.environ.get("VETMO_IT_KEEP", "") not in ("", "0")


def _mkdtemp(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=_temp_root())


def _rmtree(path):
    if path and not _keep_temp():
        shutil.rmtree(path, ignore_errors=True)


def _cleanup_at_exit():
    for shell in list(_live_shells):
        with contextlib.suppress(Exception):
            shell.terminate()
    for proc in list(_live):
        _end_process(proc)
    if _temp_root_path and not _keep_temp():
        shutil.rmtree(_temp_root_path, ignore_errors=True)


def full_env(env=None):
    """os.environ with `env` laid over it; a value of None removes the variable."""
    merged = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = str(value)
    return merged


def _popen(argv, **kwargs):
    argv = list(argv)
    # A child started from the main thread dies with the harness even when the harness itself is
    # killed hard (a runner's time-out), so nothing outlives a test. The death signal follows the
    # thread that forked, so children of other threads go without it.
    if threading.current_thread() is threading.main_thread() and shutil.which("setpriv"):
        argv = ["setpriv", "--pdeathsig", "KILL", "--"] + argv
    proc = subprocess.Popen(argv, **kwargs)
    _live.append(proc)
    return proc


def _end_process(proc, grace=3.0):
    """SIGTERM, then SIGKILL after `grace` seconds; always reaps."""
    if proc is None:
        return
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                proc.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=5)
    if proc.returncode is not None and proc in _live:
        _live.remove(proc)


def _run(argv, env=None, timeout=20, input=None, check=False):
    """Runs a helper tool to completion within `timeout` seconds; returns CompletedProcess."""
    try:
        res = subprocess.run(argv, env=env, input=input, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise HarnessTimeout(f"{argv[0]} did not finish within {timeout}s") from e
    if check and res.returncode != 0:
        raise HarnessError(f"{' '.join(argv)} failed ({res.returncode}): "
                           f"{res.stderr.decode(errors='replace').strip()}")
    return res


def wait_until(predicate, timeout=20, interval=0.05, message="condition"):
    """Polls `predicate` until it returns a true value (which is returned) or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            text = message() if callable(message) else message
            raise HarnessTimeout(f"timed out after {timeout}s waiting for {text}")
        time.sleep(interval)


def _read_line(stream, timeout):
    """First line from a pipe, or None when it closes or `timeout` passes."""
    fd = stream.fileno()
    deadline = time.monotonic() + timeout
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            buf += chunk
    line = buf.split(b"\n", 1)[0].decode(errors="replace").strip()
    return line or None


def _tail(path, limit=2000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[-limit:].decode(errors="replace")
