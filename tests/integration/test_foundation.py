"""The shell's start-up and main window: title, maximised window, the globals that reach the
page before its own scripts, the start-address rule, the web-engine defaults, the web-view
permission policy, and a missing display."""

import json
import os
import unittest

import harness as h

PROBE = """<!doctype html><html><head><script>
var seen = {key: %(key)s, panel: window.__VQ_PANEL_URL, lang: window.__VQ_BOOT_LANG,
            desktop: window.__VETMO_DESKTOP__ === true, shell: typeof window.__SHELL__,
            href: location.href};
fetch("/__report", {method: "POST", body: JSON.stringify(seen)});
</script></head><body>probe</body></html>"""

PERMISSIONS = """<!doctype html><html><body><script>
var out = {key: %(key)s, host: location.host};
function done() { fetch("/__report", {method: "POST", body: JSON.stringify(out)}); }
function step(name, promise) {
  return promise.then(function (v) { out[name] = "ok:" + v; },
                      function (e) { out[name] = "err:" + (e && (e.name || e.code) || e); });
}
var geo = new Promise(function (resolve, reject) {
  navigator.geolocation.getCurrentPosition(function () { resolve("position"); },
      function (e) { reject({name: e.code === 1 ? "denied" : "unavailable"}); }, {timeout: 8000});
});
step("geo", geo)
  .then(function () { return step("notify", Notification.requestPermission()); })
  .then(function () {
    return step("camera", navigator.mediaDevices.getUserMedia({video: true}).then(
        function (s) { s.getTracks().forEach(function (t) { t.stop(); }); return "stream"; }));
  })
  .then(done, done);
</script></body></html>"""


PERSIAN_TITLE = "\u062a\u0633\u0645\u06cc\u0631\u0627"


def page(key, template=PROBE):
    return template % {"key": json.dumps(key)}


def child_environ(shell, name):
    """The environment of the shell's first child process called `name`."""
    for pid in shell.group_pids():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                items = f.read().split(b"\0")
        except OSError:
            continue
        return dict(i.decode().split("=", 1) for i in items if b"=" in i)
    return None


class MainWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = h.contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        cls.desktop = cls.stack.enter_context(h.Desktop())

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def start(self, args=(), **env):
        shell = h.Shell(args, env=h.make_env(self.platform, desktop=self.desktop, **env))
        self.addCleanup(shell.terminate)
        return shell

    def test_main_window_maximised_with_the_locale_title_and_globals_first(self):
        self.platform.page("/app/tesmira", page("fa-panel"))
        shell = self.start(LANG="fa_IR.UTF-8", WEBKIT_DISABLE_COMPOSITING_MODE="0",
                           WEBKIT_DISABLE_DMABUF_RENDERER=None)
        seen = self.platform.wait_report("fa-panel", timeout=30)
        self.assertEqual(seen["panel"], h.PANEL_URL)
        self.assertEqual(seen["lang"], "fa")
        self.assertTrue(seen["desktop"])
        self.assertEqual(seen["shell"], "object")
        wid = h.wait_until(lambda: next(
            (w for w in self.desktop.windows() if self.desktop.title(w) == PERSIAN_TITLE), None),
            20, message="a window titled in Persian")
        h.wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in self.desktop.state(wid), 10,
                     message="main window maximised")
        self.assertIn("_NET_WM_STATE_MAXIMIZED_HORZ", self.desktop.state(wid))
        env = child_environ(shell, "WebKitWebProces")
        self.assertIsNotNone(env, "a web process runs")
        self.assertEqual(env.get("WEBKIT_DISABLE_COMPOSITING_MODE"), "0")  # present: kept
        self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")  # absent: set

    def test_english_title_and_empty_language_without_locale(self):
        self.platform.page("/en/probe", page("en-panel"))
        shell = self.start(["https://app.vetmo.ir/en/probe"])
        seen = self.platform.wait_report("en-panel", timeout=30)
        self.assertEqual(seen["lang"], "")
        h.wait_until(lambda: "Tesmira" in [self.desktop.title(w) for w in self.desktop.windows()],
                     20, message="a window titled Tesmira")
        env = child_environ(shell, "WebKitWebProces")
        self.assertEqual(env.get("WEBKIT_DISABLE_COMPOSITING_MODE"), "1")

    def test_first_argument_is_taken_as_typed_only_on_the_panel_host(self):
        self.platform.page("/Typed/Path", page("typed"))
        typed = "HTTPS://APP.VETMO.IR/Typed/Path?q=\"x\""
        self.start([typed])
        seen = self.platform.wait_report("typed", timeout=30)
        self.assertEqual(seen["panel"], typed)  # as typed, quote included
        self.assertTrue(seen["href"].startswith("https://app.vetmo.ir/Typed/Path"))

    def test_other_first_arguments_are_ignored(self):
        self.platform.page("/app/tesmira", page("panel-default"))
        # The last three read as foreign.test, as app.vetmo.ir;.evil.com, and as no address
        # (a host that decodes to one holding "/"), the way a browser reads them.
        for arg in ("http://app.vetmo.ir/x", "https://www.vetmo.ir/x", "no url at all",
                    "https://%zz", "https://app.vetmo.ir.foreign.test/",
                    "https://foreign.test\\@app.vetmo.ir/", "https://app.vetmo.ir;.evil.com/",
                    "https://app.vetmo.ir%2Fevil.com/"):
            with self.subTest(arg=arg):
                shell = self.start([arg])
                seen = self.platform.wait_report("panel-default", timeout=30)
                self.assertEqual(seen["panel"], h.PANEL_URL)
                shell.terminate()
                self.platform.reset()
                self.platform.page("/app/tesmira", page("panel-default"))
                self.assertNotIn("Segmentation", shell.stderr())

    def test_permission_policy_follows_the_panel_host(self):
        self.platform.page("/perm", page("perm-own", PERMISSIONS))
        self.platform.page("/perm", page("perm-foreign", PERMISSIONS), host=h.FOREIGN_HOST)
        self.platform.page("/go", "<!doctype html><script>location.href="
                           "'https://foreign.test/perm'</script>")
        self.start(["https://app.vetmo.ir/perm"])
        own = self.platform.wait_report("perm-own", timeout=40)
        # Allowed: the request reaches the device layer, which has no position here. (There is
        # no capture device under Xvfb, so the engine answers camera requests before asking.)
        self.assertEqual(own["geo"], "err:unavailable")
        self.assertEqual(own["notify"], "ok:denied")
        self.start(["https://app.vetmo.ir/go"])
        foreign = self.platform.wait_report("perm-foreign", timeout=40)
        self.assertEqual(foreign["geo"], "err:denied")
        self.assertEqual(foreign["notify"], "ok:denied")


class NoDisplay(unittest.TestCase):
    def test_missing_display_exits_non_zero_without_a_crash(self):
        with h.Platform() as p:
            shell = h.Shell(env=h.make_env(p))
            code = shell.wait(timeout=30)
        self.assertNotEqual(code, 0)
        self.assertGreater(code, 0, "ended by a signal")
        self.assertIn("cannot open display", shell.stderr())


if __name__ == "__main__":
    unittest.main()
