"""The shared sign-in with another of the platform's desktop shells on the machine: a stand-in
peer (harness.PeerShell) that follows the shared formats exactly (the keyring item through
`secret-tool` in the generic schema with target=default, the stamp and the lock as plain files)
against the real shell under Xvfb, a real Secret Service and the platform stand-in. Run as root
under `unshare -m --propagation private`."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
from test_signin_handoff import (  # noqa: E402
    forget_from_page,
    ACCESS, NEW_TOKEN, OLD_TOKEN, SIGNIN_LOG, TICKET, USER, WATCH_LOG, PageDriver,
    SigninWorld, drv_url, lock_path, record_text, session_url, signin_lines)

T16 = "ticket-0123456789"
SESSION = {"user": {"id": "u-7"}, "token": "session-access-1", "refreshToken": NEW_TOKEN}


class PeerShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = SigninWorld()

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def setUp(self):
        self.world.reset()
        self.env = self.world.env()
        self.peer = h.PeerShell(self.world.keyring, self.env["VETMO_SIGNIN_DIR"])

    def start(self, args=(drv_url("a"),)):
        shell = h.Shell(args=args, env=self.env)
        self.addCleanup(shell.terminate)
        shell.wait_stderr(SIGNIN_LOG + "start:", timeout=30)
        page = PageDriver(self.world.platform)
        page.wait_load(0)
        return shell, page

    def settle_after_sign_out(self, shell, page, loads, start_href):
        """This shell's own sign-out raised the stamp: its watch clears it once."""
        h.wait_until(lambda: WATCH_LOG in shell.stderr(), timeout=10,
                     message="the watch to clear this shell")
        self.assertEqual(page.wait_load(loads)["href"], start_href)

    def test_the_peers_record_is_handed_off_and_stays_the_peers(self):
        w, peer = self.world, self.peer
        peer.sign_in(record_text())
        w.platform.reply("/api/auth/refresh", body={"token": ACCESS, "refreshToken": NEW_TOKEN})
        w.platform.reply("/api/sso/ticket", body={"ticket": TICKET})
        shell, page = self.start(args=())
        self.assertEqual(page.loads()[0]["href"],
                         session_url(TICKET, "/app/tesmira?standalone=1&sv=1.1.0.13"))
        self.assertEqual(signin_lines(shell.stderr()),
                         ["start: shared session \u2192 ticket hand-off"])
        self.assertEqual(w.bodies("/api/auth/refresh"), [{"refreshToken": OLD_TOKEN}])
        # The rotated record went into the peer's own item, where the peer finds it.
        rotated = json.loads(peer.lookup_record())
        self.assertEqual((rotated["user_id"], rotated["refresh_token"]), (USER, NEW_TOKEN))
        self.assertEqual(len(w.keyring.items()), 1)
        self.assertFalse(os.path.exists(lock_path(self.env)))

    def test_a_sign_out_here_deletes_the_peers_item_and_raises_the_stamp_it_reads(self):
        w, peer = self.world, self.peer
        peer.sign_in(record_text())
        before = peer.read_stamp()
        shell, page = self.start()
        loads = len(page.loads())
        self.assertEqual(forget_from_page(page, shell), ("ok", True))
        self.assertIsNone(peer.lookup_record())
        self.assertEqual(w.keyring.items(), [])
        self.assertGreater(peer.read_stamp(), before)
        self.assertEqual(w.bodies("/api/auth/logout"),
                         [{"everywhere": True, "refreshToken": OLD_TOKEN}])
        self.settle_after_sign_out(shell, page, loads, drv_url("a"))

    def test_a_record_minted_here_is_found_by_the_peer(self):
        w, peer = self.world, self.peer
        shell, page = self.start()
        self.assertIsNone(peer.lookup_record())
        w.platform.reply("/api/sso/ticket", body={"ticket": T16})
        w.platform.reply("/api/sso/client-session", body=SESSION)
        self.assertEqual(page.invoke("vetmo_signin_mint", {"access": ACCESS}), ("ok", True))
        found = json.loads(peer.lookup_record())
        self.assertEqual((found["v"], found["user_id"], found["refresh_token"]),
                         (1, "u-7", NEW_TOKEN))
        [item] = w.keyring.items()
        self.assertEqual(item["attributes"].get("target"), "default")
        # And the peer's sign-out removes it: no copy of this shell's survives. Its stamp sends
        # this shell's watch to clear the page; the next call waits for that.
        loads = len(page.loads())
        peer.sign_out()
        self.assertEqual(w.keyring.items(), [])
        self.settle_after_sign_out(shell, page, loads, drv_url("a"))
        self.assertEqual(page.invoke("vetmo_signin_state"), ("ok", {"signed_in": False}))

    def test_the_peers_sign_out_clears_this_shell(self):
        w, peer = self.world, self.peer
        peer.sign_in(record_text())
        shell, page = self.start()
        page.eval("document.cookie = 'vp=1; path=/; max-age=3600; secure'; 1")
        page.go(drv_url("a", path="/t/other"))
        loads = len(page.loads())
        peer.sign_out()
        # The watch looks every 1.5 s; the bound only guards against a hang.
        h.wait_until(lambda: WATCH_LOG in shell.stderr(), timeout=10,
                     message="this shell to notice the peer's sign-out")
        load = page.wait_load(loads)
        self.assertEqual((load["href"], load["cookie"]), (drv_url("a"), ""))
        self.assertIsNone(peer.lookup_record())
        self.assertEqual(shell.stderr().count(WATCH_LOG), 1)

    def test_the_lock_is_one_lock_with_the_peer(self):
        w, peer = self.world, self.peer
        peer.sign_in(record_text())
        shell, page = self.start()
        with peer.lock():
            self.assertEqual(page.invoke("vetmo_signin_forget"), ("error", "busy"))
        self.assertEqual(json.loads(peer.lookup_record())["refresh_token"], OLD_TOKEN)
        # Once the peer lets go, the sign-out goes through, and the peer can take the lock
        # again after it: this shell removed its own lock file.
        loads = len(page.loads())
        self.assertEqual(forget_from_page(page, shell), ("ok", True))
        with peer.lock(timeout=0.5):
            pass
        self.settle_after_sign_out(shell, page, loads, drv_url("a"))


if __name__ == "__main__":
    unittest.main()
