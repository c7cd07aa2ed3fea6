"""The self-update from the panel page: chunks with progress events, the installer started by
its ending, the shell ending by itself; refusals for pages other than the application's own,
and the bad inputs (chunks before begin or after install, empty chunks, junk, a begin that
replaces a running download, a file deleted between chunks, installers that cannot start, an
unsafe installer folder)."""

import base64
import json
import math
import os
import time
import unittest

import harness as h
from test_window_ctl import PageDriver, start_shell

NOT_OWN = "update: not the application's own page"

FULL_UPDATE = """
var events = [];
await __SHELL__.listen("vetmo://update-progress", function (e) { events.push(e.payload); });
var parts = %(parts)s;
var path = await __SHELL__.invoke("vetmo_update_begin",
                                  {filename: %(filename)s, total: %(total)d});
var received = [];
for (var i = 0; i < parts.length; i++) {
  received.push(await __SHELL__.invoke("vetmo_update_chunk", {data: parts[i]}));
}
var deadline = Date.now() + 5000;
while (events.length < parts.length && Date.now() < deadline) {
  await new Promise(function (r) { setTimeout(r, 20); });
}
var installed = await __SHELL__.invoke("vetmo_update_install", {});
var at = Date.now();
async function attempt(p) {
  try { return {ok: await p}; } catch (e) { return {err: String(e)}; }
}
var after = [await attempt(__SHELL__.invoke("vetmo_update_chunk", {data: "YWJj"})),
             await attempt(__SHELL__.invoke("vetmo_update_install", {}))];
return {path: path, received: received, events: events, installed: installed, at: at,
        after: after};
"""


def percent(received, total):
    return -1 if total == 0 else min(100, math.floor(received * 100 / total + 0.5))


def b64(data):
    return base64.b64encode(data).decode()


class Update(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = h.contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        cls.desktop = cls.stack.enter_context(h.Desktop())

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.tmp = h._mkdtemp("update-")
        self.addCleanup(h._rmtree, self.tmp)
        self.folder = os.path.join(self.tmp, "vetmo-update")

    def open_panel(self, key, **env):
        main = PageDriver(self.platform, key)
        shell = start_shell(self, self.platform, self.desktop, main.url, TMPDIR=self.tmp, **env)
        main.ready()
        return shell, main

    def finish(self, shell, main, parts, filename, total):
        """Runs a whole update in the page; gives its report and the seconds from the
        install's answer in the page to the end of the shell."""
        res = main.run(FULL_UPDATE % {"parts": json.dumps(parts), "filename": json.dumps(filename),
                                      "total": total})
        self.assertTrue(res["ok"], res.get("error"))
        h.wait_until(lambda: not shell.running(), 15, interval=0.01, message="the shell to end")
        ended = time.time()
        self.assertEqual(shell.wait(timeout=5), 0)
        return res["value"], ended - res["value"]["at"] / 1000.0

    def test_update_in_chunks_then_appimage_install_and_exit(self):
        shell, main = self.open_panel("full")
        mark = os.path.join(self.tmp, "installer-ran")
        script = f"#!/bin/sh\necho \"$#\" > '{mark}'\n".encode() + b"# padding\n" * 5
        cuts = (0, 7, 30, len(script))
        parts = [b64(script[a:b]) for a, b in zip(cuts, cuts[1:])]
        parts.insert(1, "")  # an empty chunk adds nothing and still reports
        value, exit_after = self.finish(shell, main, parts, "../Vetmo Next.AppImage", len(script))

        path = os.path.join(self.folder, "VetmoNext.AppImage")
        self.assertEqual(value["path"], path)
        self.assertEqual(value["installed"], path)
        sizes = [7, 7, 30, len(script)]
        self.assertEqual(value["received"], sizes)
        self.assertEqual(value["events"], [{"received": n, "total": len(script),
                                            "percent": percent(n, len(script))} for n in sizes])
        self.assertEqual(value["events"][-1]["percent"], 100)
        # Once started, the installer is neither written to nor started again.
        self.assertEqual(value["after"], [{"err": "no download in progress"}] * 2)

        h.wait_until(lambda: os.path.exists(mark), 10, message="the installer to run")
        with open(mark) as f:
            self.assertEqual(f.read(), "0\n", "started without arguments")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), script)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)
        # The shell asks its loop to end a little under a second after the answer.
        self.assertGreater(exit_after, 0.6)
        self.assertLess(exit_after, 5)

    def test_deb_goes_to_the_opener_and_unknown_total_reports_minus_one(self):
        tools = os.path.join(self.tmp, "bin")
        os.mkdir(tools)
        opened = os.path.join(self.tmp, "opened")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{opened}'\n")
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        shell, main = self.open_panel("deb", PATH=tools + ":" + os.environ.get("PATH", ""))
        value, _ = self.finish(shell, main, [b64(b"debian package")], "tesmira_1.1.deb", 0)
        self.assertEqual(value["events"], [{"received": 14, "total": 0, "percent": -1}])
        path = os.path.join(self.folder, "tesmira_1.1.deb")
        h.wait_until(lambda: os.path.exists(opened), 10, message="xdg-open to run")
        with open(opened) as f:
            self.assertEqual(f.read(), path + "\n")

    def test_only_the_main_window_on_the_panel_host_may_update(self):
        self.platform.page("/t/www-start", "<!doctype html><script>"
                           "location.href = 'https://www.vetmo.ir/t/www-update';</script>")
        www = PageDriver(self.platform, "www-update", host=h.WWW_HOST)
        shell = start_shell(self, self.platform, self.desktop, "https://app.vetmo.ir/t/www-start",
                            TMPDIR=self.tmp)
        self.assertEqual(www.ready()["href"], "https://www.vetmo.ir/t/www-update")
        cases = [
            ("vetmo_update_begin", {"filename": "setup.deb", "total": 3}),
            ("vetmo_update_begin", {}),  # refused before the arguments are read
            ("vetmo_update_chunk", {"data": "YWJj"}),
            ("vetmo_update_chunk", {"data": "***"}),
            ("vetmo_update_install", {}),
        ]
        for cmd, args in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(www.error(cmd, args), NOT_OWN)

        # A further window that may call commands is not the application's own page either.
        battle = PageDriver(self.platform, "battle-update")
        self.assertIsNone(www.ok("vetmo_open_window", {"url": battle.url, "title": "Battle up",
                                                        "label": "vetmo-battle-up"}))
        battle.ready()
        for cmd, args in cases:
            with self.subTest(window="battle", cmd=cmd):
                self.assertEqual(battle.error(cmd, args), NOT_OWN)
        self.assertFalse(os.path.exists(self.folder))
        self.assertTrue(shell.running())

    def test_bad_input(self):
        shell, main = self.open_panel("bad")
        path_a = os.path.join(self.folder, "a.deb")

        def contents(path):
            with open(path, "rb") as f:
                return f.read()

        steps = [
            ("vetmo_update_chunk", {"data": "YWJj"}, "no download in progress"),
            ("vetmo_update_chunk", {"data": "***"}, "bad base64"),
            ("vetmo_update_install", {}, "no download in progress"),
            ("vetmo_update_begin", {"filename": "..."}, "bad installer name"),
            ("vetmo_update_begin", {"filename": "x" * 125 + ".deb"}, "bad installer name"),
            ("vetmo_update_begin", {"filename": "update.zip"}, "unsupported installer kind"),
            ("vetmo_update_begin", {},
             "invalid args `filename` for command `vetmo_update_begin`: missing required key"),
            ("vetmo_update_begin", {"filename": "a.deb", "total": -1},
             "invalid args `total` for command `vetmo_update_begin`"),
            ("vetmo_update_begin", {"filename": "a.deb", "total": 1.5},
             "invalid args `total` for command `vetmo_update_begin`"),
            ("vetmo_update_begin", {"filename": "a.deb", "total": "5"},
             "invalid args `total` for command `vetmo_update_begin`"),
        ]
        for cmd, args, want in steps:
            with self.subTest(cmd=cmd, args=args):
                self.assertTrue(main.error(cmd, args).startswith(want))
        self.assertFalse(os.path.exists(self.folder), "nothing was created")

        self.assertEqual(main.ok("vetmo_update_begin", {"filename": "a.deb", "total": 5}), path_a)
        self.assertEqual(main.error("vetmo_update_install", {}), "incomplete download")  # empty
        self.assertEqual(main.error("vetmo_update_chunk", {"data": "YW*j"}), "bad base64")
        self.assertTrue(main.error("vetmo_update_chunk", {"data": 5}).startswith(
            "invalid args `data` for command `vetmo_update_chunk`"))
        self.assertEqual(contents(path_a), b"")
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": ""}), 0)
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": " YW\nJj\r\n"}), 3)
        self.assertEqual(main.error("vetmo_update_install", {}), "size mismatch")  # 3 of 5
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": "ZA=junk*"}), 4)
        self.assertEqual(contents(path_a), b"abcd")

        # A begin replaces the running download; the old file stays as it was.
        path_b = os.path.join(self.folder, "b.AppImage")
        self.assertEqual(main.ok("vetmo_update_begin", {"filename": "b.AppImage"}), path_b)
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": "YWJj"}), 3)
        self.assertEqual(contents(path_a), b"abcd")
        self.assertEqual(contents(path_b), b"abc")
        # A very large chunk is one chunk like any other.
        big = os.urandom(16 << 20)
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": b64(big)}, timeout=60),
                         3 + len(big))
        self.assertEqual(contents(path_b), b"abc" + big)

        # The file goes between chunks: the chunk fails, nothing is created, install refuses.
        os.remove(path_b)
        self.assertEqual(main.error("vetmo_update_chunk", {"data": "ZGVm"}),
                         "No such file or directory")
        self.assertFalse(os.path.exists(path_b))
        self.assertEqual(main.error("vetmo_update_install", {}), "incomplete download")

        # Installers that cannot start: an .exe is never made executable; an AppImage that is
        # no program.
        self.assertTrue(main.ok("vetmo_update_begin", {"filename": "c.exe", "total": 3}))
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": "YWJj"}), 3)
        self.assertEqual(main.error("vetmo_update_install", {}),
                         "Failed to start installer: Permission denied")
        self.assertTrue(main.ok("vetmo_update_begin", {"filename": "d.AppImage"}))
        junk = b"\0\1\2 not a program"
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": b64(junk)}), len(junk))
        self.assertEqual(main.error("vetmo_update_install", {}),
                         "Failed to start installer: Exec format error")
        # A failed start leaves the shell running.
        time.sleep(1.5)
        self.assertTrue(shell.running())
        self.assertEqual(main.ok("vetmo_update_chunk", {"data": ""}), len(junk))

    def test_unsafe_installer_folder_is_refused(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        os.symlink(elsewhere, self.folder)
        _, main = self.open_panel("unsafe")
        self.assertEqual(main.error("vetmo_update_begin", {"filename": "setup.deb"}),
                         "update: unsafe installer folder")
        self.assertEqual(os.listdir(elsewhere), [])
        os.remove(self.folder)
        os.mkdir(self.folder, 0o700)
        os.chown(self.folder, 65534, 65534)
        self.assertEqual(main.error("vetmo_update_begin", {"filename": "setup.deb"}),
                         "update: unsafe installer folder")
        self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main()
