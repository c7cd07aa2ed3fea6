"""A private session bus (no service activation) and a real gnome-keyring Secret Service on it.
"""

import os
import signal
import subprocess

from .common import (
    _end_process, full_env, HarnessError, _mkdtemp, _popen, _read_line, _rmtree, _run,
    SIGNIN_SERVICE, SIGNIN_USERNAME, _tail,
)

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <!-- No service directories: nothing is activated behind the test's back, so a missing
       Secret Service stays missing and no unowned daemon is left running. -->
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class KeyringError(HarnessError):
    """A keyring helper call failed (as opposed to finding no item)."""


class Keyring:
    """A private D-Bus session bus and, with run_service, an unlocked Secret Service on it."""

    def __init__(self, run_service=True, password="vetmo-test-keyring"):
        self.run_service = run_service
        self.password = password
        self.env = {}
        self._bus = None
        self._service = None
        self._dir = None

    def __enter__(self):
        try:
            self._dir = _mkdtemp("keyring-")
            home = os.path.join(self._dir, "home")
            run = os.path.join(self._dir, "run")
            for d in (home, run):
                os.mkdir(d, 0o700)
            config = os.path.join(self._dir, "bus.conf")
            with open(config, "w") as f:
                f.write(_BUS_CONFIG.format(socket=os.path.join(self._dir, "bus")))
            self._bus_log = os.path.join(self._dir, "dbus.log")
            with open(self._bus_log, "wb") as log:
                self._bus = _popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                    "--print-address=1"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=log)
            address = _read_line(self._bus.stdout, 10)
            if not address:
                raise HarnessError("dbus-daemon gave no address: " + _tail(self._bus_log))
            self.env = {"DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1",
                        "HOME": home, "XDG_RUNTIME_DIR": run}
            if self.run_service:
                self.start_service()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.stop_service()
        _end_process(self._bus)
        if self._bus and self._bus.stdout:
            self._bus.stdout.close()
        self._bus = None
        _rmtree(self._dir)
        return False

    def _tool_env(self):
        return full_env(dict(self.env, DISPLAY=None, WAYLAND_DISPLAY=None))

    def start_service(self):
        """Starts the Secret Service and waits until it owns its bus name."""
        if self._service:
            return
        log_path = os.path.join(self._dir, "keyring.log")
        with open(log_path, "ab") as log:
            self._service = _popen(["gnome-keyring-daemon", "--unlock", "--components=secrets",
                                    "--foreground"], stdin=subprocess.PIPE, stdout=log,
                                   stderr=log, env=self._tool_env())
        self._service.stdin.write(self.password.encode())
        self._service.stdin.close()
        res = _run(["gdbus", "wait", "--session", "--timeout", "5", "org.freedesktop.secrets"],
                   env=self._tool_env(), timeout=15)
        if res.returncode != 0:
            raise HarnessError("the Secret Service did not appear: " + _tail(log_path))

    def stop_service(self):
        _end_process(self._service)
        self._service = None

    def has_service(self):
        """Whether org.freedesktop.secrets has an owner on the bus."""
        res = _run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                    "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
                   env=self._tool_env(), check=True)
        return b"true" in res.stdout

    def _ids(self):
        return ["service", SIGNIN_SERVICE, "username", SIGNIN_USERNAME]

    def store(self, secret_text, label="Vetmo shared sign-in", attributes=None):
        """Makes the shared sign-in item the only one with its ids, holding `secret_text`
        (extra `attributes` are added to the two ids; an item under another schema would
        otherwise stay beside it)."""
        self.clear()
        extra = []
        for key, value in (attributes or {}).items():
            extra += [key, value]
        res = _run(["secret-tool", "store", "--label=" + label] + self._ids() + extra,
                   env=self._tool_env(), input=secret_text.encode())
        if res.returncode != 0:
            raise KeyringError("secret-tool store: " + res.stderr.decode(errors="replace"))

    def lookup(self):
        """The shared item's secret, or None when there is no such item."""
        res = _run(["secret-tool", "lookup"] + self._ids(), env=self._tool_env())
        if res.returncode == 0:
            return res.stdout.decode()
        if res.stderr.strip():
            raise KeyringError("secret-tool lookup: " + res.stderr.decode(errors="replace"))
        return None

    def clear(self):
        """Deletes the shared item; no item is not an error."""
        res = _run(["secret-tool", "clear"] + self._ids(), env=self._tool_env())
        if res.returncode != 0 and res.stderr.strip():
            raise KeyringError("secret-tool clear: " + res.stderr.decode(errors="replace"))

    def items(self):
        """Every item carrying the shared item's ids: dicts of label, schema and attributes."""
        res = _run(["secret-tool", "search", "--all", "--unlock"] + self._ids(),
                   env=self._tool_env())
        if res.returncode != 0 and res.stderr.strip().startswith(b"secret-tool:"):
            raise KeyringError("secret-tool search: " + res.stderr.decode(errors="replace"))
        # secret-tool prints each item's header, label and schema on stdout but its attributes
        # on stderr; both come item by item in the same order.
        items, current = [], None
        for line in res.stdout.decode(errors="replace").splitlines():
            if line.startswith("[") and line.endswith("]"):
                current = {"label": None, "schema": None, "attributes": {}}
                items.append(current)
            elif current is not None and " = " in line:
                key, value = line.split(" = ", 1)
                if key in ("label", "schema"):
                    current[key] = value
        groups = []
        for line in res.stderr.decode(errors="replace").splitlines():
            if line.startswith("attribute.") and " = " in line:
                key, value = line[len("attribute."):].split(" = ", 1)
                if not groups or key in groups[-1]:
                    groups.append({})
                groups[-1][key] = value
        for item, attrs in zip(items, groups):
            item["attributes"] = attrs
        return items


    def pause_service(self):
        """Stops the Secret Service process (SIGSTOP): it keeps its bus name and its callers'
        connections, and answers nothing until resume_service()."""
        self._service.send_signal(signal.SIGSTOP)

    def resume_service(self):
        self._service.send_signal(signal.SIGCONT)
