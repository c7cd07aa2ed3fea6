"""Two shells on one machine: a sign-out in one clears the other through the signed-out-elsewhere
watch (its thread and its focus hook). Real shells under Xvfb, a real Secret Service and the
platform stand-in. Run as root under `unshare -m --propagation private`."""

import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
from test_signin_handoff import (  # noqa: E402
    forget_from_page,
    OLD_TOKEN, PANEL_URL, SIGNIN_LOG, WATCH_LOG, PageDriver, SigninWorld, drv_url, lock_path,
    read_stamp, record_text, wait_watch_ticks, watch_reads, watch_threads, write_stamp)


class TwoShellsTest(unittest.TestCase):
    def setUp(self):
        self.world = w = SigninWorld()
        self.addCleanup(w.close)
        w.reset(record=record_text())
        env = w.env()
        self.env_a = env
        # The second shell shares the machine's sign-in directory and keyring, not its home.
        self.env_b = w.env(VETMO_SIGNIN_DIR=env["VETMO_SIGNIN_DIR"])
        self.a = h.Shell(args=(drv_url("a"),), env=self.env_a)
        self.addCleanup(self.a.terminate)
        self.page_a = PageDriver(w.platform, "a")
        self.page_a.wait_load(0)
        self.b = h.Shell(args=(drv_url("b"),), env=self.env_b)
        self.addCleanup(self.b.terminate)
        self.page_b = PageDriver(w.platform, "b")
        self.page_b.wait_load(0)
        for s in (self.a, self.b):
            s.wait_stderr(SIGNIN_LOG + "start:", timeout=20)

    def wait_watch(self, shell, before, timeout):
        h.wait_until(lambda: shell.stderr().count(WATCH_LOG) > before, timeout=timeout,
                     interval=0.01, message=f"the watch of pid {shell.pid} to act")

    def test_sign_out_in_one_clears_the_other(self):
        w, b = self.world, self.page_b
        b.eval("document.cookie = 'vb=1; path=/; max-age=3600; secure'; 1")
        b.go(drv_url("b", path="/t/other"))  # away from its start address
        loads = len(b.loads())
        self.assertEqual(forget_from_page(self.page_a, self.a), ("ok", True))
        self.assertIsNone(w.record())
        self.wait_watch(self.b, 0, timeout=10)
        load = b.wait_load(loads)
        self.assertEqual((load["href"], load["cookie"]), (drv_url("b"), ""))
        self.assertEqual(self.b.stderr().count(WATCH_LOG), 1)
        # A plain forget does not mark the stamp as seen, so the calling shell is cleared too.
        self.wait_watch(self.a, 0, timeout=10)

        # The same stamp never acts twice: the watch reads it again and again, and does nothing.
        wait_watch_ticks(self.b, 2)
        self.assertEqual(self.b.stderr().count(WATCH_LOG), 1)
        self.assertEqual(len(b.loads()), loads + 1)

    def test_forget_here_and_command_line_sign_out_reach_the_other_shell(self):
        w = self.world
        # forget-here marks its own stamp as seen: the other shell is cleared, it is not again.
        loads_b = len(self.page_b.loads())
        self.page_a.send_eval("window.__SHELL__.invoke('vetmo_signin_forget_here', {})")
        self.wait_watch(self.b, 0, timeout=10)
        self.page_b.wait_load(loads_b)

        # A sign-out by the command-line mode of a third process.
        w.keyring.store(record_text())
        loads_b = len(self.page_b.loads())
        out = h.Shell(args=("--vetmo-signout",), env=self.env_b)
        self.addCleanup(out.terminate)
        self.assertEqual(out.wait(20), 0)
        self.assertEqual(out.stdout(), "shared sign-in: signed out (record removed)\n")
        self.wait_watch(self.b, 1, timeout=10)
        self.assertEqual(self.page_b.wait_load(loads_b)["href"], drv_url("b"))
        self.assertIsNone(w.record())
        self.assertNotIn(OLD_TOKEN, self.b.stderr() + self.a.stderr())

    def test_two_shells_signing_out_at_once(self):
        w = self.world
        before = read_stamp(self.env_a)
        answers = {}

        def forget(name, page, shell):
            answers[name] = forget_from_page(page, shell)

        threads = [threading.Thread(target=forget, args=(n, p, s))
                   for n, p, s in (("a", self.page_a, self.a), ("b", self.page_b, self.b))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(40)
        # The lock lets one of them remove the record and log out; the other finds none.
        self.assertEqual(sorted(answers.values()), [("ok", False), ("ok", True)])
        self.assertIsNone(w.record())
        self.assertEqual(len(w.bodies("/api/auth/logout")), 1)
        self.assertGreaterEqual(read_stamp(self.env_a), before + 2)  # each stamp grew it
        self.assertFalse(os.path.exists(lock_path(self.env_a)))

    def test_focus_gained_checks_at_once(self):
        w = self.world
        win_a, win_b = w.window_of(self.a), w.window_of(self.b)
        w.activate(win_a)
        write_stamp(self.env_a, int(time.time() * 1000))  # the watch reads a stamp from now on
        self.wait_watch(self.b, 0, timeout=10)
        # Right after a check the watch thread sleeps for 1.5 s; a new stamp that is acted on
        # while the thread has not read the stamp file again was found by the focus hook. A
        # round where the thread got there first proves nothing and is tried again.
        for _ in range(5):
            w.activate(win_a)
            before = self.b.stderr().count(WATCH_LOG)
            tick = wait_watch_ticks(self.b, 0)
            write_stamp(self.env_a, max(read_stamp(self.env_a) + 1, int(time.time() * 1000)))
            w.activate(win_b)
            self.wait_watch(self.b, before, timeout=10)
            if watch_reads(self.b) == tick:
                return
        self.fail("every sign-out was found by the watch thread, never by the focus hook")


class ForgetHereTest(unittest.TestCase):
    def test_its_own_watch_does_not_clear_the_page_again(self):
        w = SigninWorld()
        self.addCleanup(w.close)
        w.reset(record=record_text())
        shell = h.Shell(args=(drv_url("a"),), env=w.env())
        self.addCleanup(shell.terminate)
        page = PageDriver(w.platform, "a")
        page.wait_load(0)
        shell.wait_stderr(SIGNIN_LOG + "start:", timeout=20)
        loads = len(page.loads())
        page.send_eval("window.__SHELL__.invoke('vetmo_signin_forget_here', {})")
        shell.wait_stderr(SIGNIN_LOG + "forget: this app clears its cookies now", timeout=20)
        self.assertEqual(page.wait_load(loads)["href"], PANEL_URL)
        self.assertIsNone(w.record())
        # Two whole checks of the watch after the sign-out: it has nothing to act on.
        wait_watch_ticks(shell, 2)
        self.assertNotIn(WATCH_LOG, shell.stderr())
        self.assertEqual(len(page.loads()), loads + 1)


class WatchLifetimeTest(unittest.TestCase):
    def test_the_watch_ends_with_its_window(self):
        w = SigninWorld()
        self.addCleanup(w.close)
        w.reset(record=record_text())
        shell = h.Shell(args=(drv_url("a"),), env=w.env())
        self.addCleanup(shell.terminate)
        main = PageDriver(w.platform, "a")
        main.wait_load(0)
        shell.wait_stderr(SIGNIN_LOG + "start:", timeout=20)
        self.assertEqual(watch_threads(shell.pid), 1)
        # A further window keeps the shell running once the main window is closed.
        self.assertEqual(main.invoke("vetmo_open_window", {"url": drv_url("g"),
                                                           "label": "vetmo-battle-w"}),
                         ("ok", None))
        PageDriver(w.platform, "g").wait_load(0)
        main.send_eval("window.__SHELL__.invoke('vetmo_window_ctl', {op: 'close'})")
        # The thread sees the window gone at its next tick, 1.5 s at most.
        h.wait_until(lambda: watch_threads(shell.pid) == 0, timeout=8, interval=0.1,
                     message="the watch thread to end")
        self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
