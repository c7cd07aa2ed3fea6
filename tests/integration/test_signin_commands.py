"""The sign-in page commands (state, mint, share, forget, forget-here) called by real pages in the
real shell, against the platform stand-in and a real Secret Service. Run as root under
`unshare -m --propagation private`."""

import json
import os
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
from test_signin_handoff import (  # noqa: E402
    forget_from_page,
    ACCESS, NEW_TOKEN, OLD_TOKEN, PANEL_URL, SIGNIN_LOG, USER, WATCH_LOG, PageDriver,
    SigninWorld, drv_url, held_lock, lock_path, read_stamp, record_text, signin_lines)

T16 = "ticket-0123456789"
SESSION = {"user": {"id": "u-7"}, "token": "session-access-1", "refreshToken": NEW_TOKEN}
OWN = drv_url("a")


class SigninCommandsTest(unittest.TestCase):
    """One shell on its own page (https://app.vetmo.ir/t/drv) for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.world = SigninWorld()
        cls.env = cls.world.env()
        cls.shell = h.Shell(args=(OWN,), env=cls.env)
        try:
            cls.shell.wait_stderr(SIGNIN_LOG + "start:", timeout=30)
            cls.page = PageDriver(cls.world.platform)
            cls.page.wait_load(0)
        except BaseException:
            cls.shell.terminate()
            cls.world.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.shell.terminate()
        cls.world.close()

    def setUp(self):
        self.world.reset()
        self.page.idle()
        if self.page.eval("location.href") != OWN:
            self.page.go(OWN)

    def settle_after_sign_out(self, loads_before, watch_before):
        """A sign-out raises the stamp, so this shell's own watch clears it and returns to its
        start address: wait for that before the next call."""
        h.wait_until(lambda: self.shell.stderr().count(WATCH_LOG) > watch_before, timeout=10,
                     message="the watch to clear this shell")
        load = self.page.wait_load(loads_before)
        self.assertEqual(load["href"], OWN)
        self.assertEqual(load["cookie"], "")

    # -- mint, share and state

    def test_mint_and_share_codes(self):
        w = self.world
        p = w.platform
        good_ticket = [("/api/sso/ticket", 200, {"ticket": T16})]
        good_session = [("/api/sso/client-session", 200, SESSION)]
        cases = [
            # command, argument, replies, answer
            ("mint", "  ", [], ("error", "bad-token")),
            ("share", "", [], ("error", "bad-ticket")),
            ("mint", ACCESS, [("/api/sso/ticket", 401, {})], ("error", "refused")),
            ("mint", ACCESS, [("/api/sso/ticket", 403, {})], ("error", "refused")),
            ("share", T16, [("/api/sso/client-session", 401, {})], ("error", "refused")),
            ("mint", ACCESS, [("/api/sso/ticket", 500, {})], ("error", "unavailable")),
            ("mint", ACCESS, [("/api/sso/ticket", 302, {})], ("error", "unavailable")),
            ("mint", ACCESS, good_ticket + [("/api/sso/client-session", 502, {})],
             ("error", "unavailable")),
            ("share", T16, [("/api/sso/client-session", 404, {})], ("error", "unavailable")),
            ("mint", ACCESS, [("/api/sso/ticket", 200, {"ticket": "t" * 15})],
             ("error", "bad-reply")),
            ("mint", ACCESS, [("/api/sso/ticket", 200, "<html></html>")], ("error", "bad-reply")),
            ("share", T16, [("/api/sso/client-session", 200, {"token": "a", "refreshToken": "b"})],
             ("error", "bad-reply")),
            ("share", T16, [("/api/sso/client-session", 200, dict(SESSION, user={"id": ""}))],
             ("error", "bad-reply")),
            ("mint", ACCESS, good_ticket + [("/api/sso/client-session", 200,
                                             dict(SESSION, refreshToken="r" * 15))],
             ("error", "no-vault")),
            ("share", T16, [("/api/sso/client-session", 200, dict(SESSION, user={"id": "a.b"}))],
             ("error", "no-vault")),
            ("mint", ACCESS, good_ticket + good_session, ("ok", True)),
            ("share", T16, good_session, ("ok", True)),
        ]
        for cmd, value, replies, want in cases:
            with self.subTest(cmd=cmd, value=value, replies=replies):
                w.reset(record=record_text())
                self.page.idle()
                for path, status, body in replies:
                    p.reply(path, status=status, body=body)
                key = "access" if cmd == "mint" else "ticket"
                got = self.page.invoke("vetmo_signin_" + cmd, {key: value})
                self.assertEqual(got, want)
                rec = w.record()
                if want[0] == "ok":
                    self.assertEqual((rec["user_id"], rec["refresh_token"]), ("u-7", NEW_TOKEN))
                    self.assertEqual(signin_lines(self.shell.stderr())[-1],
                                     ("mint" if cmd == "mint" else "adopt") +
                                     ": shared record written")
                else:
                    # No failure changes the stored record.
                    self.assertEqual((rec["user_id"], rec["refresh_token"]), (USER, OLD_TOKEN))
                    self.assertEqual(signin_lines(self.shell.stderr())[-1],
                                     ("mint" if cmd == "mint" else "adopt") + ": " + want[1])
                if cmd == "mint" and value.strip() and replies:
                    req = p.requests("/api/sso/ticket")[0]
                    self.assertEqual(req["headers"]["authorization"], "Bearer " + ACCESS)
                    self.assertEqual(json.loads(req["body"]), {"panel": "ulvo-desktop"})
                if value.strip() and (cmd == "share" or len(replies) > 1):
                    ticket = value if cmd == "share" else T16
                    self.assertEqual(w.bodies("/api/sso/client-session"), [{"ticket": ticket}])
                if not value.strip():
                    self.assertEqual(p.requests("/api/sso/ticket") +
                                     p.requests("/api/sso/client-session"), [])
                self.assertFalse(os.path.exists(lock_path(self.env)))
        for secret in (ACCESS, T16, NEW_TOKEN, OLD_TOKEN, SESSION["token"]):
            self.assertNotIn(secret, self.shell.stderr())

    def test_arguments_are_checked_by_the_bridge(self):
        for cmd, args in (("vetmo_signin_mint", {}), ("vetmo_signin_mint", {"access": 5}),
                          ("vetmo_signin_share", {"ticket": None})):
            with self.subTest(cmd=cmd, args=args):
                kind, text = self.page.invoke(cmd, args)
                self.assertEqual(kind, "error")
                self.assertIn("access" if "mint" in cmd else "ticket", text)
                self.assertIn(cmd, text)
        self.assertEqual(self.world.platform.requests("/api/sso/ticket"), [])

    def test_busy_while_another_process_holds_the_lock(self):
        w = self.world
        w.reset(record=record_text())
        self.page.idle()
        w.platform.reply("/api/sso/ticket", body={"ticket": T16})
        w.platform.reply("/api/sso/client-session", body=SESSION)
        with held_lock(self.env):
            for cmd, args in (("vetmo_signin_mint", {"access": ACCESS}),
                              ("vetmo_signin_share", {"ticket": T16}),
                              ("vetmo_signin_forget", {})):
                with self.subTest(cmd):
                    t0 = time.monotonic()
                    self.assertEqual(self.page.invoke(cmd, args), ("error", "busy"))
                    self.assertGreaterEqual(time.monotonic() - t0, 2.9)
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)
        self.assertEqual(w.platform.requests("/api/sso/ticket"), [])

    def test_state(self):
        w = self.world
        for stored, want in ((None, False), (record_text(), True),
                             ('{"v":2,"user_id":"u","refresh_token":"' + "r" * 16 + '"}', False),
                             ("not json", False)):
            with self.subTest(stored=stored):
                w.reset(record=stored)
                self.page.idle()
                self.assertEqual(self.page.invoke("vetmo_signin_state"),
                                 ("ok", {"signed_in": want}))

    def test_keyring_gone(self):
        w = self.world
        w.reset(record=record_text())
        self.page.idle()
        w.platform.reply("/api/sso/ticket", body={"ticket": T16})
        w.platform.reply("/api/sso/client-session", body=SESSION)
        w.keyring.stop_service()
        try:
            self.assertEqual(self.page.invoke("vetmo_signin_state"),
                             ("ok", {"signed_in": False}))
            self.assertEqual(self.page.invoke("vetmo_signin_mint", {"access": ACCESS}),
                             ("error", "no-vault"))
            self.assertEqual(self.page.invoke("vetmo_signin_share", {"ticket": T16}),
                             ("error", "no-vault"))
            stamp = read_stamp(self.env)
            self.assertEqual(self.page.invoke("vetmo_signin_forget"), ("error", "no-vault"))
            self.assertEqual(read_stamp(self.env), stamp)
            self.assertFalse(os.path.exists(lock_path(self.env)))
        finally:
            w.keyring.start_service()
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)

    def test_state_leaves_the_loop_free_while_the_keyring_does_not_answer(self):
        w = self.world
        w.reset(record=record_text())
        self.page.idle()
        w.keyring.pause_service()  # it keeps its name on the bus and never answers
        try:
            state = self.queue("vetmo_signin_state")
            window = self.queue("vetmo_window_ctl", {"op": "framed"})
            # The window call is made after the state call and answers first: the keyring
            # read does not hold up the event loop. (The bound only guards against a hang.)
            self.assertEqual(self.answer(w.platform.wait_report(window, timeout=2)),
                             ("ok", None))
            self.assertNotIn(state, [r.get("key") for r in w.platform.reports()])
            # The state call answers once the keyring client gives up: no answer is signed out.
            self.assertEqual(self.answer(w.platform.wait_report(state, timeout=20)),
                             ("ok", {"signed_in": False}))
        finally:
            w.keyring.resume_service()
        self.assertEqual(self.page.invoke("vetmo_signin_state"), ("ok", {"signed_in": True}))

    def queue(self, cmd, args=None):
        """Hands the page a call without waiting for its answer; gives the report key."""
        cid = f"a-{uuid.uuid4().hex}"
        self.world.platform.reply("/__cmd/a", body={"id": cid, "cmd": cmd, "args": args or {}},
                                  host="*", times=1)
        return cid

    @staticmethod
    def answer(rep):
        return ("ok", rep.get("value")) if rep.get("ok") else ("error", rep.get("error"))

    # -- forget

    def test_forget_with_and_without_a_record(self):
        w = self.world
        for stored, want, line in ((record_text(), True, "forget: record removed"),
                                   (None, False, "forget: no record")):
            with self.subTest(stored=stored):
                w.reset(record=stored)
                self.page.idle()
                w.platform.reply("/api/auth/logout", status=500, body={})
                before = read_stamp(self.env)
                loads, watched = len(self.page.loads()), self.shell.stderr().count(WATCH_LOG)
                # The stamp is raised before the answer leaves, so this shell's own watch may
                # take the page away before the answer arrives; the log line tells the outcome.
                key = f"forget-{want}"
                self.page.send_eval("window.__SHELL__.invoke('vetmo_signin_forget', {})"
                                    ".then(function (v) { return fetch('/__report', {method: "
                                    f"'POST', body: JSON.stringify({{key: '{key}', value: v}})}}); }})")
                h.wait_until(lambda: line in signin_lines(self.shell.stderr()), timeout=20,
                             message=f"the log line {line!r}")
                self.settle_after_sign_out(loads, watched)
                for rep in w.platform.reports():
                    if rep.get("key") == key:
                        self.assertIs(rep["value"], want)
                self.assertIsNone(w.record())
                self.assertGreater(read_stamp(self.env), before)
                self.assertFalse(os.path.exists(lock_path(self.env)))
                self.assertIn(line, signin_lines(self.shell.stderr()))
                self.assertEqual(w.bodies("/api/auth/logout"),
                                 [{"everywhere": True, "refreshToken": OLD_TOKEN}] if want else [])

    def test_forget_here_clears_cookies_and_returns_to_the_panel(self):
        w = self.world
        w.reset(record=record_text())
        self.page.idle()
        self.page.eval("document.cookie = 'vk=1; path=/; max-age=3600; secure'; document.cookie")
        self.page.go(drv_url("a", path="/t/other"))  # the cookie goes with this request
        self.assertEqual(w.platform.requests("/t/other")[-1]["headers"].get("cookie"), "vk=1")
        loads = len(self.page.loads())
        self.page.send_eval("window.__SHELL__.invoke('vetmo_signin_forget_here', {})"
                            ".then(function (v) { return fetch('/__report', {method: 'POST', "
                            "body: JSON.stringify({key: 'forget-here', value: v})}); })")
        load = self.page.wait_load(loads)
        self.assertEqual(load["href"], PANEL_URL)
        self.assertEqual(load["cookie"], "")
        panel_get = [r for r in w.platform.requests("/app/tesmira") if r["method"] == "GET"][-1]
        self.assertNotIn("cookie", panel_get["headers"])
        self.assertIsNone(w.record())
        lines = signin_lines(self.shell.stderr())
        self.assertIn("forget: record removed", lines)
        self.assertEqual(lines[-1], "forget: this app clears its cookies now")
        # The answer may reach the page before it leaves; when it does, it is true.
        for rep in w.platform.reports():
            if rep.get("key") == "forget-here":
                self.assertIs(rep["value"], True)

    def test_forget_here_that_fails_clears_nothing_and_stays(self):
        w = self.world
        for name in ("busy", "no-vault"):
            with self.subTest(name):
                w.reset(record=record_text())
                self.page.idle()
                self.page.eval("document.cookie = 'vf=1; path=/; max-age=3600; secure'; 1")
                loads = len(self.page.loads())
                if name == "busy":
                    with held_lock(self.env):
                        got = self.page.invoke("vetmo_signin_forget_here")
                else:
                    w.keyring.stop_service()
                    try:
                        got = self.page.invoke("vetmo_signin_forget_here")
                    finally:
                        w.keyring.start_service()
                self.assertEqual(got, ("error", name))
                # The answer came to the page where it was: no clearing and no navigation.
                self.assertEqual(self.page.eval("location.href + ' ' + document.cookie"),
                                 OWN + " vf=1")
                self.assertEqual(len(self.page.loads()), loads)
                self.assertEqual(signin_lines(self.shell.stderr())[-1], "forget: " + name)
                self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)
                self.page.eval("document.cookie = 'vf=; path=/; max-age=0; secure'; 1")

    def test_another_admitted_page(self):
        """The main window on www.vetmo.ir is admitted but is not the application's own page."""
        w = self.world
        w.reset(record=record_text())
        self.page.idle()
        self.page.go(drv_url("a", host=h.WWW_HOST))
        for cmd, args in (("vetmo_signin_state", {}), ("vetmo_signin_mint", {"access": ACCESS}),
                          ("vetmo_signin_share", {"ticket": T16}),
                          ("vetmo_signin_forget_here", {})):
            with self.subTest(cmd):
                self.assertEqual(self.page.invoke(cmd, args), ("error", "no"))
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)
        self.assertEqual(w.platform.requests("/api/sso/ticket"), [])
        # Forget has no page check; its sign-out brings this shell back to its start address.
        loads, watched = len(self.page.loads()), self.shell.stderr().count(WATCH_LOG)
        self.assertEqual(forget_from_page(self.page, self.shell), ("ok", True))
        self.assertIsNone(w.record())
        self.settle_after_sign_out(loads, watched)


class SigninSwitchedOffTest(unittest.TestCase):
    """VETMO_SHARED_SIGNIN=0: the commands touch nothing, forget-here still clears the page."""

    def test_commands(self):
        w = SigninWorld()
        self.addCleanup(w.close)
        w.reset(record=record_text())
        env = w.env(VETMO_SHARED_SIGNIN="0")
        shell = h.Shell(args=(OWN,), env=env)
        self.addCleanup(shell.terminate)
        page = PageDriver(w.platform)
        page.wait_load(0)
        w.platform.reply("/api/sso/ticket", body={"ticket": T16})
        w.platform.reply("/api/sso/client-session", body=SESSION)
        for cmd, args, want in (("vetmo_signin_state", {}, {"signed_in": False}),
                                ("vetmo_signin_mint", {"access": ACCESS}, False),
                                ("vetmo_signin_share", {"ticket": T16}, False),
                                ("vetmo_signin_forget", {}, False)):
            with self.subTest(cmd):
                self.assertEqual(page.invoke(cmd, args), ("ok", want))
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)
        self.assertFalse(os.path.exists(env["VETMO_SIGNIN_DIR"]))
        self.assertEqual([r["path"] for r in w.platform.requests() if r["path"].startswith("/api")],
                         [])

        page.eval("document.cookie = 'vk=2; path=/; max-age=3600; secure'; 1")
        loads = len(page.loads())
        page.send_eval("window.__SHELL__.invoke('vetmo_signin_forget_here', {})")
        load = page.wait_load(loads)
        self.assertEqual((load["href"], load["cookie"]), (PANEL_URL, ""))
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)
        self.assertEqual(signin_lines(shell.stderr()),
                         ["start: off", "forget: this app clears its cookies now"])


if __name__ == "__main__":
    unittest.main()
