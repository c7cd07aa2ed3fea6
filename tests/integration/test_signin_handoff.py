"""The start-up hand-off of the shared sign-in: the real shell under Xvfb against the platform
stand-in and a real Secret Service. Run as root under `unshare -m --propagation private`.

The helpers at the top (the driver page, SigninWorld, PageDriver) are shared with the other
test_signin_*.py files."""

import contextlib
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean when run by hand
sys.path.insert(0, HERE)
import harness as h  # noqa: E402

PANEL_URL = h.PANEL_URL
SIGNIN_LOG = "[vetmo-signin] "
WATCH_LOG = SIGNIN_LOG + "signed out elsewhere: clearing this app's cookies and showing the " \
    "sign-in wall"
OLD_TOKEN = "old-refresh-token-0123456789"
NEW_TOKEN = "new-refresh-token-ABCDEFGHIJ"
ACCESS = "access-token-xyz-42"
TICKET = "tkt/+=abc~DEF.0123_x"  # every kind of byte the hand-off address must encode
USER = "user_42-a"

# The page every test window shows: it reports each load (address, start global, cookies) and
# runs the commands that the test queues for it at POST /__cmd/<who>, reporting each answer.
DRIVER_HTML = """<!doctype html>
<html><head><meta charset="utf-8"><title>driver</title></head><body><script>
(function () {
  "use strict";
  var who = new URLSearchParams(location.search).get("who") || "a";
  function post(obj) {
    return fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                               body: JSON.stringify(obj)}).catch(function () {});
  }
  post({key: "load", who: who, href: location.href, panel: window.__VQ_PANEL_URL || null,
        cookie: document.cookie, at: Date.now()});
  function text(e) {
    return String(e && typeof e === "object" && "message" in e ? e.message : e);
  }
  async function run(c) {
    var rep = {key: c.id, who: who, href: location.href};
    try {
      rep.value = c.js !== undefined ? await (0, eval)(c.js)
                                     : await window.__SHELL__.invoke(c.cmd, c.args || {});
      if (rep.value === undefined) rep.value = null;
      rep.ok = true;
    } catch (e) {
      rep.ok = false;
      rep.error = text(e);
    }
    post(rep);
  }
  async function poll() {
    for (;;) {
      try {
        var r = await fetch("/__cmd/" + who, {method: "POST", cache: "no-store"});
        var c = await r.json();
        if (c && c.id) run(c);
      } catch (e) {}
      await new Promise(function (res) { setTimeout(res, 100); });
    }
  }
  poll();
})();
</script></body></html>
"""
DRIVER_PATHS = ("/app/tesmira", "/t/drv", "/t/other", "/api/sso/session")


def drv_url(who="a", host=h.APP_HOST, path="/t/drv"):
    return f"https://{host}{path}?who={who}"


def record_text(user=USER, token=OLD_TOKEN, updated_at=1700000000000):
    return json.dumps({"v": 1, "user_id": user, "refresh_token": token,
                       "updated_at": updated_at}, separators=(",", ":"))


def stamp_path(env):
    return os.path.join(env["VETMO_SIGNIN_DIR"], "signed-out-at")


def lock_path(env):
    return os.path.join(env["VETMO_SIGNIN_DIR"], "device.lock")


def read_stamp(env):
    try:
        with open(stamp_path(env)) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def write_stamp(env, value):
    os.makedirs(env["VETMO_SIGNIN_DIR"], mode=0o700, exist_ok=True)
    with open(stamp_path(env), "w") as f:
        f.write(f"{value}\n")


@contextlib.contextmanager
def held_lock(env):
    """A live holder's device.lock (fresh, so never taken as stale within the test)."""
    os.makedirs(env["VETMO_SIGNIN_DIR"], mode=0o700, exist_ok=True)
    with open(lock_path(env), "w") as f:
        f.write("1\n")
    try:
        yield
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(lock_path(env))


def signin_lines(text):
    return [line[len(SIGNIN_LOG):] for line in text.splitlines() if line.startswith(SIGNIN_LOG)]


class SigninWorld:
    """The stand-in, a keyring and a desktop for one test class, with the driver pages."""

    def __init__(self, desktop=True):
        self._stack = contextlib.ExitStack()
        try:
            self.platform = self._stack.enter_context(h.Platform())
            self.keyring = self._stack.enter_context(h.Keyring())
            self.desktop = self._stack.enter_context(h.Desktop()) if desktop else None
        except BaseException:
            self._stack.close()
            raise
        self.reset()

    def close(self):
        self._stack.close()

    def reset(self, record=None):
        """No scripts, no records, no reports; the driver pages; the keyring item `record`."""
        self.platform.reset()
        for path in DRIVER_PATHS:
            self.platform.page(path, DRIVER_HTML, host="*")
        self.keyring.clear()
        if record is not None:
            self.keyring.store(record)

    def env(self, keyring=None, **extra):
        return h.make_env(self.platform, keyring or self.keyring, self.desktop, **extra)

    def record(self):
        text = self.keyring.lookup()
        return None if text is None else json.loads(text)

    def bodies(self, path):
        return [json.loads(r["body"] or b"null") for r in self.platform.requests(path)]

    def window_of(self, shell, timeout=20):
        """The X window of `shell`'s main window."""
        def find():
            res = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(shell.pid)],
                                 env=h.full_env(self.desktop.env), capture_output=True,
                                 timeout=10)
            ids = [int(w) for w in res.stdout.split()]
            return ids[0] if ids else None
        return h.wait_until(find, timeout=timeout, interval=0.1,
                            message=f"a window of pid {shell.pid}")

    def activate(self, wid):
        subprocess.run(["xdotool", "windowactivate", "--sync", str(wid)],
                       env=h.full_env(self.desktop.env), capture_output=True, timeout=10)


_FORGET_OUTCOMES = {"forget: record removed": ("ok", True), "forget: no record": ("ok", False)}


def forget_from_page(page, shell, timeout=30):
    """The page's call of `vetmo_signin_forget`: ("ok", value) or ("error", text). A sign-out
    raises the stamp before its answer leaves, so this shell's own watch may take the page
    away before the answer reaches it; the outcome is then read from the shell's log line."""
    key = "forget-" + uuid.uuid4().hex
    seen = len(signin_lines(shell.stderr()))
    page.send_eval("window.__SHELL__.invoke('vetmo_signin_forget', {}).then("
                   "function (v) { return {ok: true, v: v}; },"
                   "function (e) { return {ok: false, v: String(e)}; }).then(function (r) {"
                   "  return fetch('/__report', {method: 'POST', body: JSON.stringify("
                   f"    {{key: '{key}', r: r}})}}); }})")

    def outcome():
        for rep in page.p.reports():
            if rep.get("key") == key:
                return ("ok" if rep["r"]["ok"] else "error", rep["r"]["v"])
        for line in signin_lines(shell.stderr())[seen:]:
            if line in _FORGET_OUTCOMES:
                return _FORGET_OUTCOMES[line]
        return None
    return h.wait_until(outcome, timeout=timeout, message="the answer to vetmo_signin_forget")


def watch_threads(pid):
    """The shell's watch threads, found by their name."""
    return len(_watch_tids(pid))


def _watch_tids(pid):
    tids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == "signin-watch":
                    tids.append(tid)
        except OSError:
            pass
    return tids


def watch_reads(shell):
    """Read calls made so far by the shell's watch thread: its reads of the stamp file."""
    tids = _watch_tids(shell.pid)
    if not tids:
        raise AssertionError(f"no watch thread in pid {shell.pid}")
    with open(f"/proc/{shell.pid}/task/{tids[0]}/io") as f:
        for line in f:
            if line.startswith("syscr:"):
                return int(line.split()[1])
    raise AssertionError("no read count for the watch thread")


def wait_watch_ticks(shell, ticks, timeout=15):
    """Waits until the watch thread has made `ticks` more whole checks of the stamp file (which
    must exist) and has gone back to sleep, and returns its read count then."""
    start = watch_reads(shell)
    # A check reads the stamp with two read calls (the data, then the end of the file); two
    # more than the checks' own reads come from the check after them, so those have ended.
    h.wait_until(lambda: watch_reads(shell) >= start + 2 * ticks + 2, timeout=timeout,
                 interval=0.05, message=f"{ticks} more checks by the watch of pid {shell.pid}")
    seen = [watch_reads(shell)]

    def settled():
        seen.append(watch_reads(shell))
        return seen[-1] == seen[-2]
    h.wait_until(settled, timeout=timeout, interval=0.02, message="the watch to sleep again")
    return seen[-1]


def wait_focused(page):
    """Waits until the page sees its window focused: the shell has handled the focus change
    (its focus hook runs as that change arrives), and one more call has crossed its loop."""
    h.wait_until(lambda: page.eval("document.hasFocus()") is True, timeout=10, interval=0.1,
                 message="the window to have the focus")
    page.invoke("app.name")


class PageDriver:
    """Talks to the driver page of the shell windows that carry `who`."""

    def __init__(self, platform, who="a"):
        self.p = platform
        self.who = who
        self.idle()

    def idle(self):
        """The answer to a poll with nothing queued; platform.reset() drops it."""
        self.p.reply(f"/__cmd/{self.who}", body={"id": None}, host="*")

    def _send(self, message, timeout):
        cid = f"{self.who}-{uuid.uuid4().hex}"
        self.p.reply(f"/__cmd/{self.who}", body=dict(message, id=cid), host="*", times=1)
        return self.p.wait_report(cid, timeout)

    def invoke(self, cmd, args=None, timeout=30):
        """The page's call of `cmd`: ("ok", value) or ("error", text)."""
        rep = self._send({"cmd": cmd, "args": args or {}}, timeout)
        return ("ok", rep.get("value")) if rep.get("ok") else ("error", rep.get("error"))

    def eval(self, js, timeout=20):
        rep = self._send({"js": js}, timeout)
        if not rep.get("ok"):
            raise AssertionError(f"page script {js!r} failed: {rep.get('error')}")
        return rep.get("value")

    def send_eval(self, js):
        """Queues a script whose answer may never come (it leaves the page)."""
        cid = f"{self.who}-{uuid.uuid4().hex}"
        self.p.reply(f"/__cmd/{self.who}", body={"id": cid, "js": js}, host="*", times=1)

    def loads(self):
        return [r for r in self.p.reports() if r.get("key") == "load" and r.get("who") == self.who]

    def wait_load(self, after, timeout=20):
        """The first load report after the first `after` ones."""
        return h.wait_until(lambda: (self.loads()[after:] or [None])[0], timeout=timeout,
                            interval=0.05,
                            message=lambda: f"load #{after + 1} of {self.who}: {self.loads()}")

    def go(self, url, timeout=20):
        """Sends the page to `url` and waits for its load there."""
        n = len(self.loads())
        self.send_eval(f"setTimeout(function(){{location.href = {json.dumps(url)};}}, 0); 1")
        load = self.wait_load(n, timeout)
        if load["href"] != url:
            raise AssertionError(f"went to {load['href']}, not {url}")
        return load


def session_url(ticket, next_path):
    q = lambda s: urllib.parse.quote(s, safe="-._~")  # noqa: E731
    return f"https://{h.APP_HOST}/api/sso/session?ticket={q(ticket)}&next={q(next_path)}"


# ---------------------------------------------------------------------------------------------

class StartupHandoffTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = SigninWorld()

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def start(self, env, args=()):
        """A shell that has logged its start-up line; (shell, signin lines, seconds to it)."""
        t0 = time.monotonic()
        shell = h.Shell(args=args, env=env)
        self.addCleanup(shell.terminate)
        shell.wait_stderr(SIGNIN_LOG + "start:", timeout=30)
        return shell, time.monotonic() - t0

    def good_refresh(self, refresh=NEW_TOKEN):
        self.world.platform.reply("/api/auth/refresh", body={"token": ACCESS,
                                                             "refreshToken": refresh})

    def test_outcomes(self):
        w = self.world
        p = w.platform
        rotated = "rotated"
        cases = [
            # name, scripted replies, start line, record afterwards, loads the hand-off
            ("refresh refused", [("/api/auth/refresh", 401, {"error": "expired"})],
             "start: own sign-in (refused)", None),
            ("refresh lacks refreshToken", [("/api/auth/refresh", 200, {"token": ACCESS})],
             "start: own sign-in (offline)", "same"),
            ("refresh server error", [("/api/auth/refresh", 500, {"e": 1})],
             "start: own sign-in (offline)", "same"),
            ("refresh not JSON", [("/api/auth/refresh", 200, "<html>hi</html>")],
             "start: own sign-in (offline)", "same"),
            ("rotated token of 15 bytes",
             [("/api/auth/refresh", 200, {"token": ACCESS, "refreshToken": "x" * 15})],
             "start: own sign-in (no-vault)", "same"),
            ("ticket refused",
             [("/api/auth/refresh", 200, {"token": ACCESS, "refreshToken": NEW_TOKEN}),
              ("/api/sso/ticket", 403, {"error": "no"})],
             "start: own sign-in (refused)", None),
            ("ticket of 15 bytes",
             [("/api/auth/refresh", 200, {"token": ACCESS, "refreshToken": NEW_TOKEN}),
              ("/api/sso/ticket", 200, {"ticket": "t" * 15})],
             "start: own sign-in (offline)", rotated),
        ]
        for name, replies, line, after in cases:
            with self.subTest(name):
                w.reset(record=record_text())
                for path, status, body in replies:
                    p.reply(path, status=status, body=body)
                env = w.env()
                shell, _ = self.start(env)
                d = PageDriver(p)
                load = d.wait_load(0)
                self.assertEqual(load["href"], PANEL_URL)
                self.assertEqual(signin_lines(shell.stderr()), [line])
                rec = w.record()
                if after is None:
                    self.assertIsNone(rec)
                elif after == "same":
                    self.assertEqual(rec["refresh_token"], OLD_TOKEN)
                else:
                    self.assertEqual((rec["user_id"], rec["refresh_token"]), (USER, NEW_TOKEN))
                self.assertFalse(os.path.exists(lock_path(env)))
                self.assertEqual(w.bodies("/api/auth/refresh"), [{"refreshToken": OLD_TOKEN}])
                for secret in (OLD_TOKEN, NEW_TOKEN, ACCESS):
                    self.assertNotIn(secret, shell.stderr())
                shell.terminate()

    def test_a_broken_record_or_a_silent_platform_leaves_the_record_as_it_was(self):
        w = self.world
        p = w.platform
        broken = record_text()[:-1] + ',"v":1}'  # a member given twice
        cases = [
            # name, record in the keyring, a refresh that never answers, start line
            ("record breaks the rules", broken, False, "start: own sign-in (no-record)"),
            ("secret is not JSON", "not json", False, "start: own sign-in (no-record)"),
            ("refresh never answers", record_text(), True, "start: own sign-in (offline)"),
        ]
        for name, record, hang, line in cases:
            with self.subTest(name):
                w.reset(record=record)
                if hang:
                    p.reply("/api/auth/refresh", hang=True)
                env = w.env()
                shell, took = self.start(env)
                self.assertEqual(PageDriver(p).wait_load(0)["href"], PANEL_URL)
                self.assertEqual(signin_lines(shell.stderr()), [line])
                self.assertLess(took, 25)  # the client's time-outs, not a hang
                self.assertEqual(w.keyring.lookup(), record)  # nothing lost or rewritten
                self.assertFalse(os.path.exists(lock_path(env)))
                if not hang:
                    self.assertEqual(p.requests("/api/auth/refresh"), [])
                shell.terminate()

    def test_hand_off_rotates_the_record_and_opens_the_session_page(self):
        w = self.world
        typed = "https://APP.vetmo.ir/t/drv?who=a&x=%2F#top"
        cases = ((PANEL_URL, (), "/app/tesmira?standalone=1&sv=1.1.0.13", PANEL_URL),
                 (typed, (typed,), "/t/drv?who=a&x=%2F#top",
                  "https://app.vetmo.ir/t/drv?who=a&x=%2F#top"))
        for start, args, next_path, start_href in cases:
            with self.subTest(start=start):
                w.reset(record=record_text())
                self.good_refresh()
                w.platform.reply("/api/sso/ticket", body={"ticket": TICKET, "extra": 1})
                before = int(time.time() * 1000)
                env = w.env()
                shell, _ = self.start(env, args)
                page = PageDriver(w.platform)
                load = page.wait_load(0)
                self.assertEqual(load["href"], session_url(TICKET, next_path))
                # The page keeps the start address, not the hand-off address.
                self.assertEqual(load["panel"], start)
                self.assertEqual(signin_lines(shell.stderr()),
                                 ["start: shared session \u2192 ticket hand-off"])
                session_gets = w.platform.requests("/api/sso/session")
                self.assertEqual(session_gets[0]["query"],
                                 session_url(TICKET, next_path).split("?", 1)[1].split("#")[0])

                rec = w.record()
                self.assertEqual((rec["v"], rec["user_id"], rec["refresh_token"]),
                                 (1, USER, NEW_TOKEN))
                self.assertGreaterEqual(rec["updated_at"], before)
                self.assertEqual(list(rec), ["v", "user_id", "refresh_token", "updated_at"])

                self.assertEqual(w.bodies("/api/auth/refresh"), [{"refreshToken": OLD_TOKEN}])
                [ticket_req] = w.platform.requests("/api/sso/ticket")
                self.assertEqual(ticket_req["headers"]["authorization"], "Bearer " + ACCESS)
                self.assertEqual(json.loads(ticket_req["body"]), {"panel": "ulvo-desktop"})
                self.assertEqual(ticket_req["headers"]["user-agent"], "VetmoDesktop-Signin/0.1.0")
                for secret in (OLD_TOKEN, NEW_TOKEN, ACCESS, TICKET):
                    self.assertNotIn(secret, shell.stderr())

                # A sign-out elsewhere sends the window to the start address, not the hand-off.
                write_stamp(env, int(time.time() * 1000))
                self.assertEqual(page.wait_load(1)["href"], start_href)
                shell.terminate()

    def test_no_record_and_an_old_sign_out(self):
        w = self.world
        w.reset()
        env = w.env()
        write_stamp(env, int(time.time() * 1000) - 5000)  # a sign-out before this shell started
        shell, _ = self.start(env)
        d = PageDriver(w.platform)
        self.assertEqual(d.wait_load(0)["href"], PANEL_URL)
        self.assertEqual(signin_lines(shell.stderr()), ["start: own sign-in (no-record)"])
        self.assertFalse(os.path.exists(lock_path(env)))
        self.assertEqual(os.stat(env["VETMO_SIGNIN_DIR"]).st_mode & 0o777, 0o700)
        self.assertEqual(w.platform.requests("/api/auth/refresh"), [])
        # After a focus change and two reads by the watch, the old stamp has still cleared nothing.
        w.activate(w.window_of(shell))
        wait_focused(d)
        wait_watch_ticks(shell, 2)
        self.assertEqual(len(d.loads()), 1)
        self.assertNotIn(WATCH_LOG, shell.stderr())

    def test_lock_held_by_another_process(self):
        w = self.world
        w.reset(record=record_text())
        self.good_refresh()
        env = w.env()
        with held_lock(env):
            shell, took = self.start(env)
            self.assertEqual(signin_lines(shell.stderr()), ["start: own sign-in (busy)"])
            self.assertGreaterEqual(took, 2.9)
            self.assertTrue(os.path.exists(lock_path(env)))  # the other holder's file stays
        self.assertEqual(PageDriver(w.platform).wait_load(0)["href"], PANEL_URL)
        self.assertEqual(w.platform.requests("/api/auth/refresh"), [])
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)

    def test_keyring_unreachable(self):
        w = self.world
        w.reset(record=record_text())
        with h.Keyring(run_service=False) as bare:
            env = w.env(keyring=bare)
            shell, _ = self.start(env)
            self.assertEqual(PageDriver(w.platform).wait_load(0)["href"], PANEL_URL)
            self.assertEqual(signin_lines(shell.stderr()), ["start: own sign-in (no-vault)"])
            self.assertFalse(os.path.exists(lock_path(env)))
            shell.terminate()

    def test_switched_off_touches_nothing(self):
        w = self.world
        w.reset(record=record_text())
        self.good_refresh()
        env = w.env(VETMO_SHARED_SIGNIN=" 0\n")
        shell, _ = self.start(env)
        d = PageDriver(w.platform)
        self.assertEqual(d.wait_load(0)["href"], PANEL_URL)
        self.assertFalse(os.path.exists(env["VETMO_SIGNIN_DIR"]))
        self.assertEqual([r["path"] for r in w.platform.requests() if r["path"].startswith("/api")],
                         [])
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)
        # No watcher and no focus hook: a sign-out elsewhere leaves this shell alone.
        self.assertEqual(watch_threads(shell.pid), 0)
        write_stamp(env, int(time.time() * 1000) + 1000)
        w.activate(w.window_of(shell))
        wait_focused(d)
        self.assertEqual(len(d.loads()), 1)
        self.assertEqual(signin_lines(shell.stderr()), ["start: off"])


if __name__ == "__main__":
    unittest.main()
