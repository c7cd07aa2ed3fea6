"""A virtual desktop: Xvfb on a display of its own, with a window manager.
"""

import os
import re
import struct
import subprocess
import time

from .common import (
    _end_process, full_env, HarnessError, _mkdtemp, _popen, _read_line, _rmtree, _run, _tail,
    wait_until,
)

def _xauth_entry(display_number, cookie):
    def field(data):
        return struct.pack(">H", len(data)) + data
    # FamilyWild matches any host name, so the entry holds however the client names the display.
    return (struct.pack(">H", 0xFFFF) + field(b"") + field(str(display_number).encode()) +
            field(b"MIT-MAGIC-COOKIE-1") + field(cookie))


class Desktop:
    """Xvfb on a free display (with a private cookie) and openbox on it."""

    def __init__(self, width=1920, height=1080, depth=24):
        self.size = (width, height, depth)
        self.env = {}
        self.display = None
        self._xvfb = None
        self._wm = None
        self._dir = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        self._dir = _mkdtemp("desktop-")
        auth = os.path.join(self._dir, "Xauthority")
        cookie = os.urandom(16)
        with open(auth, "wb") as f:
            f.write(_xauth_entry(0, cookie))
        # -displayfd lets Xvfb take the first free display under its own lock files, so
        # parallel tests never race for a number.
        read_fd, write_fd = os.pipe()
        xlog = os.path.join(self._dir, "xvfb.log")
        with os.fdopen(read_fd, "rb") as reader:
            try:
                with open(xlog, "wb") as log:
                    # -noreset: by default the server resets when its last client leaves,
                    # and a client that connects during the reset (the window manager right
                    # after the readiness probe) is turned away.
                    self._xvfb = _popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                         "%dx%dx%d" % self.size, "-nolisten", "tcp",
                                         "-noreset", "-auth", auth], pass_fds=[write_fd],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            finally:
                os.close(write_fd)  # ours; Xvfb holds its own copy
            number = _read_line(reader, 15)
        if not number or not number.isdigit():
            raise HarnessError("Xvfb did not start: " + _tail(xlog))
        self.display = f":{number}"
        with open(auth, "wb") as f:
            f.write(_xauth_entry(int(number), cookie))
        self.env = {"DISPLAY": self.display, "XAUTHORITY": auth, "GDK_BACKEND": "x11",
                    "WAYLAND_DISPLAY": ""}
        wait_until(lambda: self._x(["xdpyinfo"]).returncode == 0, timeout=15,
                   message=lambda: "xdpyinfo on " + self.display + ": " + _tail(xlog))

        home = os.path.join(self._dir, "home")
        os.mkdir(home, 0o700)
        wm_log = os.path.join(self._dir, "openbox.log")
        with open(wm_log, "wb") as log:
            self._wm = _popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL, stdout=log,
                              stderr=log, env=self._tool_env(HOME=home, XDG_CONFIG_HOME=None,
                                                             DBUS_SESSION_BUS_ADDRESS=None))

        def wm_ready():
            if self._wm.poll() is not None:
                raise HarnessError("openbox exited: " + _tail(wm_log))
            out = self._x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout
            return b"window id" in out
        wait_until(wm_ready, timeout=15, message="openbox to manage " + self.display)
        # The window manager announces itself before it has finished starting, and a window
        # mapped in that gap is left unmapped for good; a probe window that it takes in shows
        # that it is running. A probe lost in the gap is replaced by the next one.
        wait_until(self._probe_managed, timeout=30, interval=0,
                   message="openbox to take in a first window on " + self.display)

    def _probe_managed(self):
        title = "harness-ready-" + os.urandom(4).hex()
        probe = _popen(["xmessage", "-title", title, "ready"], env=self._tool_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                found = self.windows(re.escape(title))
                if found:
                    probe.kill()
                    probe.wait(10)
                    wait_until(lambda: found[0] not in self.clients(), timeout=10,
                               message="the probe window to go")
                    return True
                time.sleep(0.05)
            return False
        finally:
            _end_process(probe)

    def __exit__(self, *exc):
        _end_process(self._wm)
        _end_process(self._xvfb)
        self._wm = self._xvfb = None
        _rmtree(self._dir)
        return False

    def _tool_env(self, **extra):
        return full_env(dict(self.env, **extra))

    def _x(self, argv, timeout=10):
        return _run(argv, env=self._tool_env(), timeout=timeout)

    def wm_running(self):
        return self._wm is not None and self._wm.poll() is None

    def clients(self):
        """The top-level windows the window manager manages (_NET_CLIENT_LIST), hidden ones
        included."""
        out = self._x(["xprop", "-root", "_NET_CLIENT_LIST"]).stdout.decode()
        _, sep, ids = out.partition("#")
        return [int(w.strip(), 16) for w in ids.split(",") if w.strip()] if sep else []

    def windows(self, name=None):
        """Visible managed windows whose name matches the regular expression `name` (all when
        None); the root and the window manager's own windows are left out."""
        res = self._x(["xdotool", "search", "--onlyvisible", "--name", name or ""])
        managed = set(self.clients())
        return [int(w) for w in res.stdout.split() if int(w) in managed]

    def wait_window(self, name=None, timeout=20):
        """The first visible window matching `name`, waiting at most `timeout` seconds."""
        return wait_until(lambda: (self.windows(name) or [None])[0], timeout=timeout,
                          interval=0.1, message=f"a visible window named {name!r}")

    def title(self, wid):
        return self._x(["xdotool", "getwindowname", str(wid)]).stdout.decode().rstrip("\n")

    def geometry(self, wid):
        """(x, y, width, height) of the window's client area, in root coordinates."""
        out = self._x(["xwininfo", "-id", str(wid)]).stdout.decode()
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        try:
            return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                    int(values["Width"]), int(values["Height"]))
        except (KeyError, ValueError) as e:
            raise HarnessError(f"no geometry for window {wid}: {out.strip()}") from e

    def state(self, wid):
        """The window's _NET_WM_STATE atoms."""
        out = self._x(["xprop", "-id", str(wid), "_NET_WM_STATE"]).stdout.decode()
        _, sep, atoms = out.partition("=")
        return {a.strip() for a in atoms.split(",") if a.strip()} if sep else set()

    def screenshot(self, path):
        res = self._x(["import", "-window", "root", path], timeout=30)
        if res.returncode != 0:
            raise HarnessError("import: " + res.stderr.decode(errors="replace"))
        return path
