"""The command-line sign-in modes "--vetmo-signin-state" and "--vetmo-signout": the real binary
against the platform stand-in and a real Secret Service, without a display (the modes open no
window). Run as root under `unshare -m --propagation private`."""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
from test_signin_handoff import (  # noqa: E402
    OLD_TOKEN, SIGNIN_LOG, SigninWorld, held_lock, lock_path, read_stamp, record_text)

SIGNED_IN = "shared sign-in: signed in\n"
SIGNED_OUT = "shared sign-in: signed out\n"
REMOVED = "shared sign-in: signed out (record removed)\n"
NO_RECORD = "shared sign-in: signed out (no record)\n"


class CliModesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = SigninWorld(desktop=False)

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def run_mode(self, args, env, timeout=30):
        shell = h.Shell(args=args, env=env)
        self.addCleanup(shell.terminate)
        t0 = time.monotonic()
        code = shell.wait(timeout)
        return code, shell.stdout(), shell.stderr(), time.monotonic() - t0

    def test_modes(self):
        w = self.world
        invalid = '{"v":1,"user_id":"a.b","refresh_token":"' + "r" * 16 + '"}'
        cases = [
            # name, arguments, stored record, extra env, exit code, stdout, record left
            ("state, signed in", ["--vetmo-signin-state"], record_text(), {}, 0, SIGNED_IN,
             True),
            ("state, no record", ["--vetmo-signin-state"], None, {}, 0, SIGNED_OUT, False),
            ("state, switch ignored", ["--vetmo-signin-state"], record_text(),
             {"VETMO_SHARED_SIGNIN": "0"}, 0, SIGNED_IN, True),
            ("state, invalid record", ["--vetmo-signin-state"], invalid, {}, 0, SIGNED_OUT, True),
            ("both: only the state", ["--vetmo-signout", "--vetmo-signin-state"], record_text(),
             {}, 0, SIGNED_IN, True),
            ("sign-out", ["https://app.vetmo.ir/t/x", "--vetmo-signout"], record_text(), {}, 0,
             REMOVED, False),
            ("sign-out, no record", ["--vetmo-signout"], None, {}, 0, NO_RECORD, False),
            ("sign-out, switch ignored", ["--vetmo-signout"], record_text(),
             {"VETMO_SHARED_SIGNIN": "0"}, 0, REMOVED, False),
        ]
        for name, args, stored, extra, code, out, left in cases:
            with self.subTest(name):
                w.reset(record=stored)
                w.platform.reply("/api/auth/logout", status=500, body={})  # ignored
                env = w.env(**extra)
                got = self.run_mode(args, env)
                self.assertEqual(got[:2], (code, out), got[2])
                self.assertNotIn(SIGNIN_LOG, got[2])
                self.assertEqual(w.keyring.lookup() is not None, left)
                signs_out = "--vetmo-signout" in args and "--vetmo-signin-state" not in args
                logout = w.bodies("/api/auth/logout")
                if signs_out:
                    self.assertGreater(read_stamp(env), 0)
                    self.assertFalse(os.path.exists(lock_path(env)))
                    self.assertEqual(logout, [{"everywhere": True, "refreshToken": OLD_TOKEN}]
                                     if stored else [])
                else:
                    self.assertFalse(os.path.exists(env["VETMO_SIGNIN_DIR"]))
                    self.assertEqual(logout, [])
                self.assertNotIn(OLD_TOKEN, got[1] + got[2])

    def test_sign_out_while_another_process_holds_the_lock(self):
        w = self.world
        w.reset(record=record_text())
        env = w.env()
        with held_lock(env):
            code, out, err, took = self.run_mode(["--vetmo-signout"], env)
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err.endswith("shared sign-in: sign-out failed (busy)\n"), err)
        self.assertGreaterEqual(took, 2.9)
        self.assertEqual(w.record()["refresh_token"], OLD_TOKEN)
        self.assertEqual(w.platform.requests("/api/auth/logout"), [])

    def test_without_a_secret_service(self):
        w = self.world
        w.reset()
        with h.Keyring(run_service=False) as bare:
            env = w.env(keyring=bare)
            self.assertEqual(self.run_mode(["--vetmo-signin-state"], env)[:2], (0, SIGNED_OUT))
            code, out, err, _ = self.run_mode(["--vetmo-signout"], env)
            self.assertEqual((code, out), (2, ""))
            self.assertTrue(err.endswith("shared sign-in: sign-out failed (no-vault)\n"), err)
            self.assertEqual(read_stamp(env), 0)
            self.assertFalse(os.path.exists(lock_path(env)))

    def test_near_misses_start_the_shell(self):
        w = self.world
        w.reset(record=record_text())
        with h.Desktop() as desktop:
            for option in ("--VETMO-SIGNOUT", "--vetmo-signout=1", "--vetmo-signin-state=yes"):
                with self.subTest(option):
                    env = h.make_env(w.platform, w.keyring, desktop)
                    with h.Shell(args=(option,), env=env) as shell:
                        shell.wait_stderr(SIGNIN_LOG + "start: own sign-in", timeout=30)
                        self.assertTrue(shell.running())
                        self.assertEqual(shell.stdout(), "")
                    # Started normally: the hand-off ran (the stand-in has no refresh reply).
                    self.assertEqual(w.keyring.lookup(), record_text())


if __name__ == "__main__":
    unittest.main()
