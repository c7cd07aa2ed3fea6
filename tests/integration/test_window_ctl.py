"""Window control of the calling window, watched through the window manager: size with and
without a width and height, the clamps, frame on and off, maximise, full screen, front, close,
and an unknown op.

The pages are remote-controlled: each one polls the stand-in for its next step (a piece of
script), runs it and reports the outcome, so a test can act and then look at the X window."""

import json
import os
import unittest

import harness as h

DRIVER = """<!doctype html><html><head><meta charset="utf-8"></head><body>%(key)s<script>
(function () {
  var KEY = %(key_json)s, n = 0;
  function report(body) {
    return fetch("/__report", {method: "POST", body: JSON.stringify(body)});
  }
  function run(code) {
    try {
      return Promise.resolve((0, eval)("(async function () {\\n" + code + "\\n})()"));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function text(e) { return typeof e === "string" ? e : String(e); }
  function next() {
    fetch("/__step/" + KEY + "/" + n, {cache: "no-store"})
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (step) {
        if (!step) { setTimeout(next, 100); return; }
        var id = KEY + ":" + n;
        n++;
        return run(step.code)
          .then(function (v) { return {ok: true, value: v === undefined ? null : v}; },
                function (e) { return {ok: false, error: text(e)}; })
          .then(function (res) { res.key = id; return report(res); })
          .then(function () {
            // A step that ends the page (closing its window) runs only once its report is out.
            var after = window.__afterReport;
            window.__afterReport = null;
            if (after) after();
          })
          .then(next, next);
      }, function () { setTimeout(next, 200); });
  }
  report({key: KEY + ":ready", href: location.href, desktop: window.__VETMO_DESKTOP__ === true,
          panel: window.__VQ_PANEL_URL === undefined ? null : window.__VQ_PANEL_URL,
          bootLang: typeof window.__VQ_BOOT_LANG, shell: typeof window.__SHELL__})
    .then(next, next);
})();
</script></body></html>"""


class PageDriver:
    """Runs script steps in the page served at /t/KEY (on any host) and gives their reports."""

    def __init__(self, platform, key, host=h.APP_HOST):
        self.platform = platform
        self.key = key
        self.n = 0
        self.path = "/t/" + key
        self.url = f"https://{host}{self.path}"
        platform.page(self.path, DRIVER % {"key": key, "key_json": json.dumps(key)}, host="*")

    def ready(self, timeout=40):
        return self.platform.wait_report(self.key + ":ready", timeout=timeout)

    def run(self, code, timeout=30):
        n, self.n = self.n, self.n + 1
        self.platform.reply(f"/__step/{self.key}/{n}", body={"code": code}, host="*")
        return self.platform.wait_report(f"{self.key}:{n}", timeout=timeout)

    def invoke(self, cmd, args=None, timeout=30):
        return self.run(f"return await __SHELL__.invoke({json.dumps(cmd)}, "
                        f"{json.dumps(args if args is not None else {})});", timeout)

    def ok(self, cmd, args=None, timeout=30):
        res = self.invoke(cmd, args, timeout)
        if not res["ok"]:
            raise AssertionError(f"{cmd} {args}: {res['error']}")
        return res["value"]

    def error(self, cmd, args=None, timeout=30):
        res = self.invoke(cmd, args, timeout)
        if res["ok"]:
            raise AssertionError(f"{cmd} {args} answered {res['value']!r}, not an error")
        return res["error"]


def xprop(desktop, *args):
    res = h._run(["xprop"] + list(args), env=h.full_env(desktop.env))
    return res.stdout.decode(errors="replace")


def frame_extents(desktop, wid):
    """(left, right, top, bottom) of the window manager's frame."""
    out = xprop(desktop, "-id", str(wid), "_NET_FRAME_EXTENTS")
    _, sep, values = out.partition("=")
    return tuple(int(v) for v in values.split(",")) if sep else None


def active_window(desktop):
    out = xprop(desktop, "-root", "_NET_ACTIVE_WINDOW")
    _, sep, value = out.partition("#")
    return int(value.split(",")[0], 16) if sep and value.strip() else None


def titled(desktop, title):
    """Managed windows whose title is exactly `title` (xdotool's name search misses titles that
    only have a UTF-8 name)."""
    return [w for w in desktop.clients() if desktop.title(w) == title]


def wait_titled(desktop, title, timeout=20):
    return h.wait_until(lambda: (titled(desktop, title) or [None])[0], timeout, interval=0.1,
                        message=f"a window titled {title!r}")


def start_shell(test, platform, desktop, url, **env):
    shell = h.Shell([url], env=h.make_env(platform, desktop=desktop, **env))
    test.addCleanup(shell.terminate)
    return shell


class PanelCase(unittest.TestCase):
    """One stand-in platform and desktop per class; each test starts its own shell."""
    tmp_prefix = "panel-"

    @classmethod
    def setUpClass(cls):
        cls.stack = h.contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        # Large enough that the window manager leaves the biggest sizes alone.
        cls.desktop = cls.stack.enter_context(h.Desktop(width=7700, height=4400))

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.tmp = h._mkdtemp(self.tmp_prefix)
        self.addCleanup(h._rmtree, self.tmp)

    def open_panel(self, key):
        main = PageDriver(self.platform, key)
        shell = start_shell(self, self.platform, self.desktop, main.url, TMPDIR=self.tmp)
        main.ready()
        return shell, main


class WindowCtl(PanelCase):
    tmp_prefix = "wctl-"

    def open_battle(self, main, key, title, **args):
        """A window the capability admits, opened by the panel; its driver and X window."""
        page = PageDriver(self.platform, key)
        self.assertIsNone(main.ok("vetmo_open_window",
                                  dict(url=page.url, label="vetmo-battle-" + key, title=title,
                                       **args)))
        page.ready()
        return page, wait_titled(self.desktop, title)

    def wait_state(self, wid, present=(), absent=(), timeout=10):
        def check():
            s = self.desktop.state(wid)
            return all(a in s for a in present) and not any(a in s for a in absent)
        h.wait_until(check, timeout,
                     message=lambda: f"state {present} without {absent}: {self.desktop.state(wid)}")

    def wait_size(self, wid, width, height, timeout=10):
        h.wait_until(lambda: self.desktop.geometry(wid)[2:] == (width, height), timeout,
                     message=lambda: f"{width}x{height}, have {self.desktop.geometry(wid)}")

    def test_size_defaults_clamps_and_leaving_full_screen(self):
        _, main = self.open_panel("size-main")
        page, wid = self.open_battle(main, "size", "Battle size", width=900, height=700)
        self.wait_size(wid, 900, 700)

        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "maximize"}))
        self.wait_state(wid, present=("_NET_WM_STATE_MAXIMIZED_VERT",
                                      "_NET_WM_STATE_MAXIMIZED_HORZ"))
        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "fullscreen"}))
        self.wait_state(wid, present=("_NET_WM_STATE_FULLSCREEN",))
        h.wait_until(lambda: self.desktop.geometry(wid) == (0, 0, 7700, 4400), 10,
                     message=lambda: f"full screen, have {self.desktop.geometry(wid)}")

        # No width and height: 1280 x 800, neither full screen nor maximised, centred.
        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "size"}))
        self.wait_state(wid, absent=("_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_MAXIMIZED_VERT",
                                     "_NET_WM_STATE_MAXIMIZED_HORZ"))
        self.wait_size(wid, 1280, 800)

        def centred():
            x, y, w, hgt = self.desktop.geometry(wid)
            left, right, top, bottom = frame_extents(self.desktop, wid)
            cx = x - left + (w + left + right) / 2
            cy = y - top + (hgt + top + bottom) / 2
            return abs(cx - 7700 / 2) <= 40 and abs(cy - 4400 / 2) <= 40
        h.wait_until(centred, 10, message=lambda: f"centred, have {self.desktop.geometry(wid)}")

        cases = [
            ({"width": 100, "height": 10000}, (320, 4320)),
            ({"width": 9000}, (7680, 800)),
            ({"height": 100}, (1280, 240)),
            ({"width": 1000.4, "height": 600.6}, (1000, 601)),
            ({"width": None, "height": None}, (1280, 800)),  # null counts as not given
        ]
        for args, (width, height) in cases:
            with self.subTest(args=args):
                self.assertIsNone(page.ok("vetmo_window_ctl", dict(op="size", **args)))
                self.wait_size(wid, width, height)

        self.assertIn("invalid args `width` for command `vetmo_window_ctl`",
                      page.error("vetmo_window_ctl", {"op": "size", "width": "wide"}))

    def test_frame_off_and_on(self):
        _, main = self.open_panel("frame-main")
        page, wid = self.open_battle(main, "frame", "Battle frame")
        h.wait_until(lambda: frame_extents(self.desktop, wid) not in (None, (0, 0, 0, 0)), 10,
                     message="a frame")
        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "frameless"}))
        h.wait_until(lambda: frame_extents(self.desktop, wid) == (0, 0, 0, 0), 10,
                     message=lambda: f"no frame, have {frame_extents(self.desktop, wid)}")
        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "framed"}))
        h.wait_until(lambda: frame_extents(self.desktop, wid) not in (None, (0, 0, 0, 0)), 10,
                     message=lambda: f"a frame again, have {frame_extents(self.desktop, wid)}")

    def test_front_raises_and_focuses_also_a_minimised_window(self):
        _, main = self.open_panel("front-main")
        main_wid = wait_titled(self.desktop, "Tesmira")
        page, wid = self.open_battle(main, "front", "Battle front")
        h.wait_until(lambda: active_window(self.desktop) == wid, 10, message="the new window "
                     "has the focus")

        self.assertIsNone(main.ok("vetmo_window_ctl", {"op": "front"}))
        h.wait_until(lambda: active_window(self.desktop) == main_wid, 10,
                     message=lambda: f"main focused, have {active_window(self.desktop)}")

        h._run(["xdotool", "windowminimize", str(wid)], env=h.full_env(self.desktop.env))
        self.wait_state(wid, present=("_NET_WM_STATE_HIDDEN",))
        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "front"}))
        self.wait_state(wid, absent=("_NET_WM_STATE_HIDDEN",))
        h.wait_until(lambda: active_window(self.desktop) == wid, 10,
                     message=lambda: f"battle focused, have {active_window(self.desktop)}")

    def test_close_and_unknown_ops(self):
        shell, main = self.open_panel("close-main")
        main_wid = wait_titled(self.desktop, "Tesmira")
        page, wid = self.open_battle(main, "close", "Battle close")

        for op in ("Close", "", "minimize", "size ", "FULLSCREEN"):
            with self.subTest(op=op):
                self.assertEqual(page.error("vetmo_window_ctl", {"op": op}),
                                 "vetmo_window_ctl: unknown op")
        self.assertIn(wid, titled(self.desktop, "Battle close"))
        self.assertIn("invalid args `op` for command `vetmo_window_ctl`",
                      page.error("vetmo_window_ctl", {}))
        self.assertIn("invalid args `op` for command `vetmo_window_ctl`",
                      page.error("vetmo_window_ctl", {"op": 3}))

        # The page's own call closes its own window only.
        page.run("window.__afterReport = function () {"
                 " __SHELL__.invoke('vetmo_window_ctl', {op: 'close'}); }; return null;")
        h.wait_until(lambda: wid not in self.desktop.clients(), 10, message="the window closed")
        self.assertIn(main_wid, titled(self.desktop, "Tesmira"))
        self.assertTrue(shell.running())
        # A closed window's widgets are never touched again: the loop has gone past the close
        # (its deferred clean-up included) once the main page's next call has been answered.
        main.invoke("app.name")
        self.assertNotIn("CRITICAL", shell.stderr())
        self.assertNotIn("invalid unclassed pointer", shell.stderr())

        # Closing the last window ends the shell normally.
        main.run("window.__afterReport = function () {"
                 " __SHELL__.invoke('vetmo_window_ctl', {op: 'close'}); }; return null;")
        self.assertEqual(shell.wait(timeout=15), 0)
        self.assertNotIn("CRITICAL", shell.stderr())

    def test_a_window_outside_the_capability_cannot_call(self):
        _, main = self.open_panel("acl-main")
        page = PageDriver(self.platform, "acl-game")
        self.assertIsNone(main.ok("vetmo_open_window", {"url": page.url, "title": "Game acl"}))
        page.ready()
        wid = wait_titled(self.desktop, "Game acl")
        before = self.desktop.geometry(wid)
        self.assertEqual(page.error("vetmo_window_ctl", {"op": "size", "width": 500}),
                         "Command vetmo_window_ctl not allowed by ACL")
        self.assertEqual(self.desktop.geometry(wid), before)


if __name__ == "__main__":
    unittest.main()
