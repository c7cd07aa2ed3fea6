"""A peer shell: another of the platform's desktop shells on this machine.
"""

import contextlib
import os
import time

from .common import HarnessTimeout, SIGNIN_SERVICE, SIGNIN_USERNAME, _run
from .keyring import KeyringError

class PeerShell:
    """Stands in for another desktop shell of the platform that follows the shared formats and
    nothing more: the record is a keyring item written and looked up with `secret-tool` (the
    generic schema, with target=default beside service and username), the sign-out stamp and
    the device lock are plain files in the sign-in folder `signin_dir`."""

    STALE_AGE = 20.0
    RETRY_PAUSE = 0.04

    def __init__(self, keyring, signin_dir):
        self.keyring = keyring
        self.dir = signin_dir

    def _attrs(self):
        # secret-tool names no schema of its own: the generic one is given as the attribute in
        # which a keyring client keeps its schema name, so writes and lookups are a peer's.
        return ["xdg:schema", "org.freedesktop.Secret.Generic", "service", SIGNIN_SERVICE,
                "username", SIGNIN_USERNAME, "target", "default"]

    def _tool(self, argv, input=None):
        return _run(["secret-tool"] + argv, env=self.keyring._tool_env(), input=input)

    # -- the record

    def store_record(self, text, label="Vetmo shared sign-in"):
        res = self._tool(["store", "--label=" + label] + self._attrs(), input=text.encode())
        if res.returncode != 0:
            raise KeyringError("secret-tool store: " + res.stderr.decode(errors="replace"))

    def lookup_record(self):
        """The record's text as this peer finds it, or None."""
        res = self._tool(["lookup"] + self._attrs())
        if res.returncode == 0:
            return res.stdout.decode()
        if res.stderr.strip():
            raise KeyringError("secret-tool lookup: " + res.stderr.decode(errors="replace"))
        return None

    def delete_record(self):
        res = self._tool(["clear"] + self._attrs())
        if res.returncode != 0 and res.stderr.strip():
            raise KeyringError("secret-tool clear: " + res.stderr.decode(errors="replace"))

    # -- the files

    def _path(self, name):
        return os.path.join(self.dir, name)

    def read_stamp(self):
        try:
            with open(self._path("signed-out-at")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return 0

    def raise_stamp(self):
        stamp = max(int(time.time() * 1000), self.read_stamp() + 1)
        with open(self._path("signed-out-at"), "w") as f:
            f.write(f"{stamp}\n")
        return stamp

    @contextlib.contextmanager
    def lock(self, timeout=3.0):
        """The device lock: exclusive creation (0666) holding the pid, a file older than 20 s
        taken as stale, attempts 40 ms apart, removed by its holder."""
        os.makedirs(self.dir, mode=0o777, exist_ok=True)
        path = self._path("device.lock")
        start = time.monotonic()
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                break
            except FileExistsError:
                with contextlib.suppress(OSError):
                    if time.time() - os.stat(path).st_mtime > self.STALE_AGE:
                        os.unlink(path)
                        continue
                if time.monotonic() - start >= timeout:
                    raise HarnessTimeout("the device lock stayed busy") from None
                time.sleep(self.RETRY_PAUSE)
        try:
            os.write(fd, f"{os.getpid()}\n".encode())
            os.close(fd)
            yield
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)

    # -- what the peer does

    def sign_in(self, text):
        with self.lock():
            self.store_record(text)

    def sign_out(self):
        """Deletes the record and raises the stamp, under the lock; gives the new stamp."""
        with self.lock():
            self.delete_record()
            return self.raise_stamp()
