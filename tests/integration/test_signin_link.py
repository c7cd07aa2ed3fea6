"""A sign-in folder named through a link (VETMO_SIGNIN_DIR naming a symlink): the real shell
under Xvfb uses the folder the link leads to when it is the user's own and closed to others, and
refuses it, saying why, when it is not. Run as root under `unshare -m --propagation private`."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
from test_signin_handoff import (  # noqa: E402
    forget_from_page,
    ACCESS, NEW_TOKEN, PANEL_URL, SIGNIN_LOG, TICKET, WATCH_LOG, PageDriver, SigninWorld,
    record_text, session_url, signin_lines)

REFUSED = SIGNIN_LOG + "sign-in folder refused"


class LinkedFolderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = SigninWorld()

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def linked_folder(self, mode):
        """(link, the folder it leads to): a fresh folder with `mode`, named through a link."""
        base = tempfile.mkdtemp(prefix="signin-link-", dir=h._temp_root())
        real = os.path.join(base, "real")
        os.mkdir(real)
        os.chmod(real, mode)
        link = os.path.join(base, "link")
        os.symlink(real, link)
        return link, real

    def start(self, env):
        shell = h.Shell(env=env)
        self.addCleanup(shell.terminate)
        shell.wait_stderr(SIGNIN_LOG + "start:", timeout=30)
        page = PageDriver(self.world.platform)
        page.wait_load(0)
        return shell, page

    def test_hand_off_sign_out_and_watch_through_a_link(self):
        w = self.world
        w.reset()
        link, real = self.linked_folder(0o700)
        peer = h.PeerShell(w.keyring, real)  # a peer that names the folder itself
        peer.sign_in(record_text())
        w.platform.reply("/api/auth/refresh", body={"token": ACCESS, "refreshToken": NEW_TOKEN})
        w.platform.reply("/api/sso/ticket", body={"ticket": TICKET})
        shell, page = self.start(w.env(VETMO_SIGNIN_DIR=link))
        self.assertEqual(page.loads()[0]["href"],
                         session_url(TICKET, "/app/tesmira?standalone=1&sv=1.1.0.13"))
        self.assertEqual(signin_lines(shell.stderr()),
                         ["start: shared session \u2192 ticket hand-off"])
        self.assertEqual(json.loads(peer.lookup_record())["refresh_token"], NEW_TOKEN)
        self.assertEqual(os.listdir(real), ["device.lock.queue"])  # its lock file is gone again

        # The peer's sign-out, written in the real folder, reaches this shell.
        loads = len(page.loads())
        stamp = peer.sign_out()
        h.wait_until(lambda: WATCH_LOG in shell.stderr(), timeout=10,
                     message="the watch to read the stamp through the link")
        self.assertEqual(page.wait_load(loads)["href"], PANEL_URL)

        # This shell's sign-out lands in the real folder, where the peer reads it.
        peer.sign_in(record_text())
        loads = len(page.loads())
        self.assertEqual(forget_from_page(page, shell), ("ok", True))
        self.assertIsNone(peer.lookup_record())
        self.assertGreater(peer.read_stamp(), stamp)
        self.assertTrue(os.path.islink(link))
        h.wait_until(lambda: shell.stderr().count(WATCH_LOG) == 2, timeout=10,
                     message="the watch to clear this shell after its own sign-out")
        self.assertEqual(page.wait_load(loads)["href"], PANEL_URL)
        self.assertNotIn(REFUSED, shell.stderr())

    def test_a_link_to_a_folder_others_may_write_is_refused_and_said_why(self):
        w = self.world
        w.reset(record=record_text())
        link, real = self.linked_folder(0o770)
        shell, page = self.start(w.env(VETMO_SIGNIN_DIR=link))
        self.assertEqual(page.loads()[0]["href"], PANEL_URL)
        # A sign-out call is refused as well, and the reason is still given only once.
        self.assertEqual(page.invoke("vetmo_signin_forget"), ("error", "busy"))
        lines = signin_lines(shell.stderr())
        self.assertEqual(lines, [
            f"sign-in folder refused (writable by group or others): {link} -> {real}",
            "start: own sign-in (busy)",
            "forget: busy"])
        self.assertEqual(os.stat(real).st_mode & 0o777, 0o770)  # not narrowed through the link
        self.assertEqual(os.listdir(real), [])
        self.assertEqual(w.keyring.lookup(), record_text())


if __name__ == "__main__":
    unittest.main()
