"""The framework's core commands as a page on the panel's host calls them: real values of the
window, its monitors and the machine, the application's identity, events that come back to the
page, images held by handle, the path functions, and the names the framework does not serve or
the access check refuses."""

import base64
import json
import os
import struct
import unittest
import zlib

import harness as h

IDENTIFIER = "io.vetmo.desktop.tesmira"

# Every step is one invoke; its outcome lands in out[name] as {ok, v} or {ok: false, e}.
PAGE = r"""<!doctype html><html><head><title>core</title></head><body><script>
"use strict";
var S = window.__SHELL__;
var out = {};
var PNG = Uint8Array.from(atob(%(png)s), function (c) { return c.charCodeAt(0); });
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
function call(name, cmd, args) {
  return S.invoke(cmd, args).then(function (v) { out[name] = {ok: true, v: v}; return v; },
                                  function (e) { out[name] = {ok: false, e: String(e)}; });
}
async function until(cmd, want, ms) {
  for (var t = 0; t < ms; t += 100) {
    if (await S.invoke(cmd, {}) === want) return true;
    await sleep(100);
  }
  return false;
}
function rawImage(w, h, pixels) {
  var b = new Uint8Array(8 + pixels.length);
  new DataView(b.buffer).setUint32(0, w, true);
  new DataView(b.buffer).setUint32(4, h, true);
  b.set(pixels, 8);
  return b;
}
async function run() {
  out.maximised_in_time = await until("window.is_maximized", true, 15000);

  // window
  var queries = ["get_all_windows", "inner_position", "outer_position", "inner_size",
    "outer_size", "scale_factor", "title", "theme", "activity_name", "scene_identifier",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "current_monitor", "primary_monitor", "available_monitors",
    "cursor_position"];
  for (var q of queries) await call(q, "window." + q, {});
  await call("title_by_label", "window.title", {label: "main"});
  await call("title_no_window", "window.title", {label: "no-such-window"});
  await call("title_bad_label", "window.title", {label: 5});
  await call("monitor_at_origin", "window.monitor_from_point", {x: 10, y: 10});
  await call("monitor_nowhere", "window.monitor_from_point", {x: -50000, y: -50000});
  await call("monitor_no_y", "window.monitor_from_point", {x: 1});

  // webview
  await call("webviews", "webview.get_all_webviews", {});
  await call("webview_position", "webview.webview_position", {});
  await call("webview_size", "webview.webview_size", {});

  // app
  for (var a of ["name", "version", "identifier", "bundle_type", "framework_version",
                 "supports_multiple_windows"]) await call("app_" + a, "app." + a, {});
  await call("app_register", "app.register_listener", {event: "back-button", handler: 3});
  await call("app_remove", "app.remove_listener", {event: "back-button", handler: 3});

  // event: the page hears its own emits until it stops listening
  var heard = [];
  var stop = await S.listen("vetmo://core-ping", function (e) { heard.push(e); });
  await call("emit", "event.emit", {event: "vetmo://core-ping", payload: {n: 1}});
  await call("emit_to_main", "event.emit_to",
             {target: "main", event: "vetmo://core-ping", payload: {n: 2}});
  await call("emit_to_all", "event.emit_to", {event: "vetmo://core-ping", payload: {n: 3}});
  await call("emit_to_other", "event.emit_to",
             {target: "private-elsewhere", event: "vetmo://core-ping", payload: {n: 4}});
  await S.emit("vetmo://core-other", {n: 5});
  for (var t = 0; t < 50 && heard.length < 3; t++) await sleep(100);
  await stop();
  await call("emit_after_stop", "event.emit", {event: "vetmo://core-ping", payload: {n: 6}});
  await call("emit_no_name", "event.emit", {event: ""});
  await sleep(700);
  out.heard = heard;

  // image and resources
  var px = [255, 0, 0, 255, 0, 255, 0, 128];
  var rid = await call("image_new", "image.new", {rgba: px, width: 2, height: 1});
  await call("image_size", "image.size", {rid: rid});
  await call("image_rgba", "image.rgba", {rid: rid});
  await call("image_close", "resources.close", {rid: rid});
  await call("image_size_closed", "image.size", {rid: rid});
  await call("image_close_twice", "resources.close", {rid: rid});
  await call("image_new_short", "image.new", {rgba: px, width: 2, height: 2});
  await call("image_new_bad_byte", "image.new", {rgba: [256, 0, 0, 0], width: 1, height: 1});
  var raw = await call("image_new_raw", "image.new", rawImage(1, 2, [1, 2, 3, 4, 5, 6, 7, 8]));
  await call("image_raw_rgba", "image.rgba", {rid: raw});
  var png = await call("image_png", "image.from_bytes", PNG);
  await call("image_png_size", "image.size", {rid: png});
  await call("image_png_rgba", "image.rgba", {rid: png});
  await call("image_png_array", "image.from_bytes", {bytes: Array.from(PNG)});
  await call("image_not_png", "image.from_bytes", {bytes: [1, 2, 3, 4]});
  var own = await call("image_own_file", "image.from_path", {path: %(own_file)s});
  await call("image_own_file_size", "image.size", {rid: own});
  await call("image_foreign_file", "image.from_path", {path: %(foreign_file)s});
  await call("image_escape_file", "image.from_path", {path: %(escape_file)s});
  await call("image_missing_foreign", "image.from_path", {path: %(foreign_file)s + ".none"});
  await call("image_missing_own", "image.from_path", {path: %(own_file)s + ".none"});
  await call("image_dotdot", "image.from_path", {path: %(own_file)s + "/../../../pic.png"});

  // path
  await call("dir_app_data", "path.resolve_directory", {directory: "appData"});
  await call("dir_app_data_below", "path.resolve_directory",
             {directory: "appData", path: "a/./b/../c.txt"});
  await call("dir_escape", "path.resolve_directory", {directory: "appConfig", path: "../x"});
  await call("dir_home", "path.resolve_directory", {directory: "home"});
  await call("dir_unknown", "path.resolve_directory", {directory: "nowhere"});
  await call("path_join", "path.join", {paths: ["/a", "b/", "../c"]});
  await call("path_resolve", "path.resolve", {paths: ["/x", "y", "..", "z"]});
  await call("path_normalize", "path.normalize", {path: "a//b/./c/.."});
  await call("path_dirname", "path.dirname", {path: "/a/b/c.txt"});
  await call("path_basename", "path.basename", {path: "/a/b/c.txt", ext: ".txt"});
  await call("path_extname", "path.extname", {path: "/a/b/c.tar.gz"});
  await call("path_is_absolute", "path.is_absolute", {path: "a/b"});
  await call("path_join_bad", "path.join", {paths: ["a", 1]});

  // menus are served; tray icons are not registered; names outside the grants are refused
  await call("menu_new", "menu.new", {});
  await call("tray_new", "tray.new", {});
  await call("window_close", "window.close", {});
  await call("app_hide", "app.app_hide", {});

  // the internal maximise toggle, there and back
  await call("toggle_1", "window.internal_toggle_maximize", {});
  out.unmaximised_in_time = await until("window.is_maximized", false, 10000);
  await call("toggle_2", "window.internal_toggle_maximize", {});
  out.remaximised_in_time = await until("window.is_maximized", true, 10000);
}
function report(body) {
  return fetch("/__report", {method: "POST", body: JSON.stringify(body)});
}
async function waitFor(path) {
  for (var t = 0; t < 600; t++) {
    if ((await fetch(path)).ok) return;
    await sleep(100);
  }
}
// The developer tools open and close as the test looks on. WebKit docks them into the window
// when there is room, which shrinks the page's viewport, or else gives them a window of their
// own, which the test sees.
async function devtools() {
  var full = window.innerHeight;
  async function viewport(test) {
    for (var t = 0; t < 100 && !test(window.innerHeight); t++) await sleep(100);
    return test(window.innerHeight);
  }
  await call("devtools_open", "webview.internal_toggle_devtools", {});
  var docked = await viewport(function (h) { return h < full; });
  var dockedHeight = window.innerHeight;
  await report({key: "devtools-open", r: out.devtools_open, docked: docked});
  await waitFor("/t/close-devtools");
  await call("devtools_close", "webview.internal_toggle_devtools", {});
  // Taller than while docked: the window itself may have settled to another size meanwhile.
  var restored = await viewport(function (h) { return h > dockedHeight; });
  await report({key: "devtools-closed", r: out.devtools_close, restored: restored});
}
run().catch(function (e) { out.crash = String(e && e.stack || e); })
  .then(function () { return report({key: "core", out: out}); })
  .then(devtools);
</script></body></html>"""

def png_bytes(width, height, rgba):
    """A straight RGBA PNG, 8 bits per channel, made by hand."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PNG_PIXELS = [10, 20, 30, 255, 40, 50, 60, 0, 70, 80, 90, 128, 100, 110, 120, 255]


class CoreCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = h.contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        cls.desktop = cls.stack.enter_context(h.Desktop())
        cls.env = h.make_env(cls.platform, desktop=cls.desktop)
        home = cls.env["HOME"]
        png = png_bytes(2, 2, PNG_PIXELS)
        app_data = os.path.join(cls.env["XDG_DATA_HOME"], IDENTIFIER)
        os.makedirs(app_data)
        cls.own_file = os.path.join(app_data, "pic.png")
        cls.foreign_file = os.path.join(home, "pic.png")
        for path in (cls.own_file, cls.foreign_file):
            with open(path, "wb") as f:
                f.write(png)
        # A link inside the application's folder that leads out of it.
        cls.escape_file = os.path.join(app_data, "link.png")
        os.symlink(cls.foreign_file, cls.escape_file)
        cls.platform.page("/t/core", PAGE % {
            "png": json.dumps(base64.b64encode(png).decode()),
            "own_file": json.dumps(cls.own_file), "foreign_file": json.dumps(cls.foreign_file),
            "escape_file": json.dumps(cls.escape_file)})
        cls.shell = cls.stack.enter_context(h.Shell(["https://app.vetmo.ir/t/core"], env=cls.env))
        cls.report = cls.platform.wait_report("core", timeout=90)["out"]
        cls.wid = cls.desktop.wait_window(name="^Tesmira$", timeout=20)
        cls.geometry = cls.desktop.geometry(cls.wid)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def ok(self, name):
        r = self.report.get(name)
        self.assertIsNotNone(r, f"step {name} ran")
        self.assertTrue(r["ok"], f"{name}: {r.get('e')}")
        return r["v"]

    def err(self, name):
        r = self.report.get(name)
        self.assertIsNotNone(r, f"step {name} ran")
        self.assertFalse(r["ok"], f"{name} answered {r.get('v')!r}")
        return r["e"]

    def test_page_ran_to_the_end(self):
        self.assertNotIn("crash", self.report)
        self.assertTrue(self.report["maximised_in_time"])

    def test_window_values_are_the_real_ones(self):
        r = self
        self.assertEqual(r.ok("get_all_windows"), ["main"])
        self.assertEqual(r.ok("title"), "Tesmira")
        self.assertEqual(r.ok("title_by_label"), "Tesmira")
        self.assertEqual(r.ok("scale_factor"), 1)
        self.assertIn(r.ok("theme"), ("light", "dark"))
        self.assertIsNone(r.ok("activity_name"))
        self.assertIsNone(r.ok("scene_identifier"))
        states = {"is_maximized": True, "is_decorated": True, "is_resizable": True,
                  "is_visible": True, "is_enabled": True, "is_closable": True,
                  "is_maximizable": True, "is_minimizable": True, "is_minimized": False,
                  "is_fullscreen": False, "is_always_on_top": False}
        for name, want in states.items():
            with self.subTest(name):
                self.assertIs(r.ok(name), want)
        self.assertIsInstance(r.ok("is_focused"), bool)

        # The client area as the X server reports it (the window was maximised throughout).
        x, y, width, height = self.geometry
        self.assertEqual(r.ok("inner_position"), {"x": x, "y": y})
        self.assertEqual(r.ok("inner_size"), {"width": width, "height": height})
        self.assertGreater(width, 1800)
        self.assertGreater(height, 900)
        outer_pos, outer_size = r.ok("outer_position"), r.ok("outer_size")
        self.assertLessEqual(outer_pos["y"], y)  # the frame's title bar sits above
        self.assertGreaterEqual(outer_size["height"], height)
        self.assertGreaterEqual(outer_size["width"], width)
        cursor = r.ok("cursor_position")
        self.assertIsInstance(cursor["x"], int)
        self.assertIsInstance(cursor["y"], int)

    def test_monitors(self):
        monitors = self.ok("available_monitors")
        self.assertGreaterEqual(len(monitors), 1)
        screen = monitors[0]
        self.assertEqual(set(screen), {"name", "position", "size", "scaleFactor", "workArea"})
        self.assertEqual(screen["size"], {"width": 1920, "height": 1080})
        self.assertEqual(screen["position"], {"x": 0, "y": 0})
        self.assertEqual(screen["scaleFactor"], 1)
        work = screen["workArea"]
        self.assertLessEqual(work["size"]["width"], 1920)
        self.assertGreater(work["size"]["width"], 0)
        self.assertEqual(self.ok("current_monitor"), screen)
        self.assertEqual(self.ok("monitor_at_origin"), screen)
        self.assertIsNone(self.ok("monitor_nowhere"))
        primary = self.ok("primary_monitor")
        self.assertIn(primary, (None, screen))

    def test_label_and_argument_errors(self):
        self.assertEqual(self.err("title_no_window"), "window not found")
        self.assertEqual(self.err("title_bad_label"),
                         "invalid args `label` for command `window.title`: "
                         "expected a string, got number")
        self.assertEqual(self.err("monitor_no_y"),
                         "invalid args `y` for command `window.monitor_from_point`: "
                         "missing required key")

    def test_webview(self):
        self.assertEqual(self.ok("webviews"), ["main"])
        self.assertEqual(self.ok("webview_position"), {"x": 0, "y": 0})
        self.assertEqual(self.ok("webview_size"), self.ok("inner_size"))

    def test_app_identity(self):
        self.assertEqual(self.ok("app_name"), "Vetmo-tesmira")
        self.assertEqual(self.ok("app_version"), "1.1.0")
        self.assertEqual(self.ok("app_identifier"), IDENTIFIER)
        self.assertIsNone(self.ok("app_bundle_type"))
        self.assertEqual(self.ok("app_framework_version"), "1.0.0")
        self.assertIs(self.ok("app_supports_multiple_windows"), True)
        self.assertIsNone(self.ok("app_register"))
        self.assertIsNone(self.ok("app_remove"))

    def test_events_come_back_until_the_page_stops_listening(self):
        for step in ("emit", "emit_to_main", "emit_to_all", "emit_to_other", "emit_after_stop"):
            self.assertIsNone(self.ok(step))
        heard = self.report["heard"]
        self.assertEqual([e["payload"]["n"] for e in heard], [1, 2, 3])
        self.assertTrue(all(e["event"] == "vetmo://core-ping" for e in heard))
        self.assertIn("empty event name", self.err("emit_no_name"))

    def test_images_by_handle(self):
        rid = self.ok("image_new")
        self.assertIsInstance(rid, int)
        self.assertEqual(self.ok("image_size"), {"width": 2, "height": 1})
        self.assertEqual(self.ok("image_rgba"), [255, 0, 0, 255, 0, 255, 0, 128])
        self.assertIsNone(self.ok("image_close"))
        self.assertEqual(self.err("image_size_closed"), f"resource {rid} not found")
        self.assertEqual(self.err("image_close_twice"), f"resource {rid} not found")
        self.assertIn("needs 16", self.err("image_new_short"))
        self.assertIn("invalid args `rgba` for command `image.new`", self.err("image_new_bad_byte"))
        self.assertEqual(self.ok("image_raw_rgba"), [1, 2, 3, 4, 5, 6, 7, 8])
        self.assertNotEqual(self.ok("image_new_raw"), rid)  # handles are not reused
        self.assertEqual(self.ok("image_png_size"), {"width": 2, "height": 2})
        self.assertEqual(self.ok("image_png_rgba"), PNG_PIXELS)
        self.assertIsInstance(self.ok("image_png_array"), int)
        self.assertIn("could not be decoded", self.err("image_not_png"))
        self.assertEqual(self.ok("image_own_file_size"), {"width": 2, "height": 2})
        # Outside the folders a page learns nothing, not even whether a file exists there.
        for step in ("image_foreign_file", "image_escape_file", "image_missing_foreign",
                     "image_dotdot"):
            self.assertIn("only files in the application's folders", self.err(step))
        self.assertIn("No such file", self.err("image_missing_own"))

    def test_paths(self):
        data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.assertEqual(self.ok("dir_app_data"), data)
        self.assertEqual(self.ok("dir_app_data_below"), data + "/a/c.txt")
        self.assertIn("inside its base directory", self.err("dir_escape"))
        self.assertEqual(self.ok("dir_home"), self.env["HOME"])
        self.assertIn("invalid args `directory`", self.err("dir_unknown"))
        expected = {"path_join": "/a/c", "path_resolve": "/x/z", "path_normalize": "a/b",
                    "path_dirname": "/a/b", "path_basename": "c", "path_extname": ".gz",
                    "path_is_absolute": False}
        for step, want in expected.items():
            with self.subTest(step):
                self.assertEqual(self.ok(step), want)
        self.assertEqual(self.err("path_join_bad"),
                         "invalid args `paths` for command `path.join`: "
                         "expected an array of strings")

    def test_unserved_and_refused_names(self):
        menu = self.ok("menu_new")
        self.assertEqual((menu["kind"], type(menu["rid"])), ("menu", int))
        self.assertEqual(self.err("tray_new"), "command tray.new not found")
        self.assertEqual(self.err("window_close"), "Command window.close not allowed by ACL")
        self.assertEqual(self.err("app_hide"), "Command app.app_hide not allowed by ACL")

    def test_internal_maximise_toggle(self):
        self.assertIsNone(self.ok("toggle_1"))
        self.assertIsNone(self.ok("toggle_2"))
        self.assertTrue(self.report["unmaximised_in_time"])
        self.assertTrue(self.report["remaximised_in_time"])
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", self.desktop.state(self.wid))

    def test_developer_tools_open_and_close(self):
        def inspectors():
            return [w for w in self.desktop.windows() if w != self.wid]
        opened = self.platform.wait_report("devtools-open", timeout=30)
        self.assertEqual(opened["r"], {"ok": True, "v": None})
        if not opened["docked"]:
            h.wait_until(inspectors, 20, message="an inspector window")
        self.platform.page("/t/close-devtools", "close")
        closed = self.platform.wait_report("devtools-closed", timeout=30)
        self.assertEqual(closed["r"], {"ok": True, "v": None})
        if opened["docked"]:
            self.assertTrue(closed["restored"], "the docked inspector gave its room back")
        else:
            h.wait_until(lambda: not inspectors(), 20, message="the inspector window gone")

if __name__ == "__main__":
    unittest.main()
