"""Menus that pages build, driven like a user would: a window's menu bar clicked and keyed with
xdotool, context menus navigated with the keyboard, the application menu on a window opened
later, predefined items that close a window or quit, live edits of a menu that is shown, the
bad calls, and the framework's drag regions in a window without a frame."""

import json
import unittest

import harness as h
from test_window_ctl import DRIVER, PageDriver, frame_extents, titled, wait_titled

# Collects the page's menu events; `waitEvents(n)` waits (bounded) until n have come.
LISTEN = """
window.menuEvents = [];
window.waitEvents = async function (n) {
  for (var t = 0; t < 150 && menuEvents.length < n; t++) {
    await new Promise(function (r) { setTimeout(r, 100); });
  }
  return menuEvents;
};
await __SHELL__.listen("shell://menu", function (e) { menuEvents.push(e.payload); });
return null;
"""

# Sets menu `rid` as the bar of the calling window and waits until the page's viewport has
# given the bar its room.
SET_BAR = """
var before = innerHeight;
var replaced = await __SHELL__.invoke("menu.set_as_window_menu", {rid: %(rid)d});
for (var t = 0; t < 100 && innerHeight >= before; t++) {
  await new Promise(function (r) { setTimeout(r, 100); });
}
return {replaced: replaced, before: before, after: innerHeight,
        position: await __SHELL__.invoke("webview.webview_position", {})};
"""


class Menus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = h.contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        cls.desktop = cls.stack.enter_context(h.Desktop())
        cls.xenv = h.full_env(cls.desktop.env)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    # ---- helpers

    def open_panel(self, key):
        main = PageDriver(self.platform, key)
        shell = h.Shell([main.url], env=h.make_env(self.platform, desktop=self.desktop))
        self.addCleanup(shell.terminate)
        main.ready()
        wid = wait_titled(self.desktop, "Tesmira")
        self.assertIsNone(main.ok("vetmo_window_ctl", {"op": "front"}))
        return shell, main, wid

    def open_battle(self, main, key, title):
        page = PageDriver(self.platform, key)
        self.assertIsNone(main.ok("vetmo_open_window", {"url": page.url, "title": title,
                                                         "label": "vetmo-battle-" + key}))
        page.ready()
        return page, wait_titled(self.desktop, title)

    def xdotool(self, *args):
        res = h._run(["xdotool"] + [str(a) for a in args], env=self.xenv)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))

    def click(self, x, y, repeat=1):
        self.xdotool("mousemove", "--sync", int(x), int(y), "click", "--repeat", repeat,
                     "--delay", 80, 1)

    def focus(self, wid):
        self.xdotool("windowactivate", "--sync", wid)

    def popups(self):
        """Visible override-redirect top-level windows of some size: open menus. (Window
        manager frames are plain windows; GTK's tiny helper windows are left out.)"""
        res = h._run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""],
                     env=self.xenv)
        found = []
        for w in res.stdout.split():
            out = h._run(["xwininfo", "-id", w], env=self.xenv).stdout.decode()
            values = dict(line.strip().partition(":")[::2] for line in out.splitlines())
            try:
                geo = tuple(int(values[k].strip()) for k in (
                    "Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
            except (KeyError, ValueError):
                continue  # gone meanwhile
            if values.get("Override Redirect State", "").strip() == "yes" and geo[2] > 20 \
                    and geo[3] > 20:
                found.append((int(w), geo))
        return found

    def wait_popup(self, test=lambda geo: True):
        """The geometry of the one open menu, once `test` holds for it."""
        def one():
            found = self.popups()
            return found[0][1] if len(found) == 1 and test(found[0][1]) else None
        return h.wait_until(one, 15, interval=0.1,
                            message=lambda: f"one open menu, have {self.popups()}")

    def wait_no_popup(self):
        h.wait_until(lambda: not self.popups(), 15, interval=0.1,
                     message=lambda: f"no open menu, have {self.popups()}")

    @staticmethod
    def item_centre(geo, index, count):
        """The middle of item `index` of a menu of `count` items of the same height."""
        x, y, width, height = geo
        return x + width // 2, y + height * (2 * index + 1) // (2 * count)

    def script(self, page, code):
        res = page.run(code)
        self.assertTrue(res["ok"], res.get("error"))
        return res["value"]

    def events(self, page, n):
        return self.script(page, "return await waitEvents(%d);" % n)

    def make(self, page, description):
        return page.ok("menu.new", description)

    def set_bar(self, page, rid):
        res = page.run(SET_BAR % {"rid": rid})
        self.assertTrue(res["ok"], res.get("error"))
        return res["value"]

    # ---- tests

    def test_window_menu_bar_by_mouse_and_accelerator_with_live_edits(self):
        _, main, wid = self.open_panel("bar")
        self.assertIsNone(main.run(LISTEN)["value"])
        menu = self.make(main, {"items": [
            {"id": "file", "text": "File", "items": [
                {"id": "open", "text": "Open", "accelerator": "Ctrl+O"},
                {"kind": "check", "id": "wrap", "text": "Wrap", "accelerator": "CmdOrCtrl+Shift+W"},
            ]},
            {"id": "help", "text": "Help"},
        ]})
        self.assertEqual(menu["kind"], "menu")
        bar = self.set_bar(main, menu["rid"])
        self.assertIsNone(bar["replaced"])
        # The bar takes its room from the web view, which keeps the rest of the window.
        bar_height = bar["before"] - bar["after"]
        self.assertGreater(bar_height, 10)
        self.assertEqual(bar["position"], {"x": 0, "y": bar_height})
        x, y, width, height = self.desktop.geometry(wid)
        self.assertEqual(bar["after"] + bar_height, height)
        file_menu = (x + 15, y + bar_height // 2)
        self.focus(wid)

        # A click on File, then on Open; then the accelerator.
        self.click(*file_menu)
        first = self.wait_popup()
        self.click(*self.item_centre(first, 0, 2))
        self.wait_no_popup()
        self.assertEqual(self.events(main, 1), [{"id": "open", "window": "main"}])
        self.xdotool("key", "ctrl+o")
        self.assertEqual(self.events(main, 2)[1], {"id": "open", "window": "main"})

        # The check item flips, by mouse and by its accelerator, and says so in the event.
        self.click(*file_menu)
        self.click(*self.item_centre(self.wait_popup(), 1, 2))
        self.assertEqual(self.events(main, 3)[2], {"id": "wrap", "window": "main", "checked": True})
        wrap = main.ok("menu.get", {"rid": menu["rid"], "id": "wrap"})
        self.assertIs(main.ok("menu.is_checked", {"rid": wrap["rid"]}), True)
        self.xdotool("key", "ctrl+shift+w")
        self.assertEqual(self.events(main, 4)[3],
                         {"id": "wrap", "window": "main", "checked": False})
        self.assertIs(main.ok("menu.is_checked", {"rid": wrap["rid"]}), False)

        # Live edits of the shown bar: a submenu put in front of File takes its place at once,
        # and its item can be chosen; taken out again, File is back.
        file_rid = main.ok("menu.get", {"rid": menu["rid"], "id": "file"})["rid"]
        self.assertIsNone(main.ok("menu.insert", {"rid": menu["rid"], "position": 0, "items": {
            "id": "go", "text": "Go", "items": [{"id": "home", "text": "Home"},
                                                 {"id": "away", "text": "Away"},
                                                 {"id": "back", "text": "Back"}]}}))
        self.click(*file_menu)
        go = self.wait_popup()
        self.assertGreater(go[3], first[3])  # three items, not two
        self.click(*self.item_centre(go, 2, 3))
        self.assertEqual(self.events(main, 5)[4], {"id": "back", "window": "main"})
        self.assertEqual(main.ok("menu.remove_at", {"rid": menu["rid"], "position": 0})["id"], "go")
        self.click(*file_menu)
        self.assertEqual(self.wait_popup()[3], first[3])
        self.xdotool("key", "Escape")
        self.wait_no_popup()

        # Items added to a submenu and a longer text show when it opens next.
        self.assertIsNone(main.ok("menu.append", {"rid": file_rid,
                                                  "items": {"id": "later", "text": "Later"}}))
        open_item = main.ok("menu.get", {"rid": menu["rid"], "id": "open"})
        self.assertIsNone(main.ok("menu.set_text", {"rid": open_item["rid"],
                                                    "text": "Open a file from somewhere far away"}))
        self.assertEqual(main.ok("menu.text", {"rid": open_item["rid"]}),
                         "Open a file from somewhere far away")
        self.assertEqual([i["id"] for i in main.ok("menu.items", {"rid": file_rid})],
                         ["open", "wrap", "later"])
        self.click(*file_menu)
        three = self.wait_popup()
        self.assertGreater(three[2], first[2])
        self.assertGreater(three[3], first[3])
        self.click(*self.item_centre(three, 2, 3))
        self.assertEqual(self.events(main, 6)[5], {"id": "later", "window": "main"})
        self.assertEqual(main.ok("menu.remove_at", {"rid": file_rid, "position": 2})["id"], "later")

        # A disabled item sends nothing, by click or by key; the enabled one still does, and
        # its event is the next one that comes.
        self.assertIsNone(main.ok("menu.set_enabled", {"rid": open_item["rid"], "enabled": False}))
        self.assertIs(main.ok("menu.is_enabled", {"rid": open_item["rid"]}), False)
        self.xdotool("key", "ctrl+o")
        self.click(*file_menu)
        self.click(*self.item_centre(self.wait_popup(), 0, 2))
        self.xdotool("key", "Escape", "Escape")
        self.wait_no_popup()
        self.xdotool("key", "ctrl+shift+w")
        events = self.events(main, 7)
        self.assertEqual(events[6:], [{"id": "wrap", "window": "main", "checked": True}])

        # Closing the handle takes the bar down: the web view has the whole window again.
        self.assertIsNone(main.ok("resources.close", {"rid": menu["rid"]}))
        grown = main.run("""
for (var t = 0; t < 100 && innerHeight < %d; t++) await new Promise(r => setTimeout(r, 100));
return innerHeight;""" % height)["value"]
        self.assertEqual(grown, height)
        self.assertEqual(main.ok("webview.webview_position", {}), {"x": 0, "y": 0})

    def test_context_menu_by_keyboard_and_at_a_position(self):
        _, main, wid = self.open_panel("popup")
        self.assertIsNone(main.run(LISTEN)["value"])
        menu = self.make(main, {"items": [{"id": "a", "text": "Alpha"}, {"id": "b", "text": "Beta"},
                                          {"kind": "check", "id": "c", "text": "Gamma"}]})
        self.focus(wid)
        x, y, _, _ = self.desktop.geometry(wid)
        self.xdotool("mousemove", "--sync", x + 400, y + 300)
        self.assertIsNone(main.ok("menu.popup", {"rid": menu["rid"]}))
        at_pointer = self.wait_popup()
        self.assertLessEqual(abs(at_pointer[0] - (x + 400)), 10)
        self.assertLessEqual(abs(at_pointer[1] - (y + 300)), 10)
        self.xdotool("key", "Down", "Down", "Return")
        self.wait_no_popup()
        self.assertEqual(self.events(main, 1), [{"id": "b", "window": "main"}])

        # At a point of the page; choosing the check item flips it.
        self.assertIsNone(main.ok("menu.popup", {"rid": menu["rid"], "x": 120, "y": 80}))
        placed = self.wait_popup()
        self.assertLessEqual(abs(placed[0] - (x + 120)), 10)
        self.assertLessEqual(abs(placed[1] - (y + 80)), 10)
        self.xdotool("key", "Up", "Return")
        self.assertEqual(self.events(main, 2)[1], {"id": "c", "window": "main", "checked": True})
        self.wait_no_popup()

        # Closing the handle of a menu that is open takes it down.
        self.assertIsNone(main.ok("menu.popup", {"rid": menu["rid"]}))
        self.wait_popup()
        self.assertIsNone(main.ok("resources.close", {"rid": menu["rid"]}))
        self.wait_no_popup()
        self.assertEqual(main.error("menu.popup", {"rid": menu["rid"]}),
                         f"resource {menu['rid']} not found")

    def test_app_menu_on_a_window_opened_later(self):
        shell, main, main_wid = self.open_panel("app")
        self.assertIsNone(main.run(LISTEN)["value"])
        first = self.make(main, {"items": [{"text": "App", "items": [{"id": "ping", "text": "Ping"}]}]})
        self.assertIsNone(main.ok("menu.set_as_app_menu", {"rid": first["rid"]}))
        second = self.make(main, {"items": [{"text": "App", "items": [
            {"id": "ping", "text": "Ping"}, {"predefined": "close_window"}]}]})
        self.assertEqual(main.ok("menu.set_as_app_menu", {"rid": second["rid"]}), first["rid"])

        battle, wid = self.open_battle(main, "later", "Battle later")
        x, y, _, height = self.desktop.geometry(wid)
        seen = self.script(battle, """
for (var t = 0; t < 100 && innerHeight >= %d; t++) await new Promise(r => setTimeout(r, 100));
return {inner: innerHeight, position: await __SHELL__.invoke("webview.webview_position", {})};
""" % height)
        bar_height = seen["position"]["y"]
        self.assertGreater(bar_height, 10)
        self.assertEqual(seen["inner"] + bar_height, height)

        # Chosen in the new window, the item's event goes to the page that made the menu, and
        # says where it was chosen.
        self.focus(wid)
        self.click(x + 15, y + bar_height // 2)
        self.click(*self.item_centre(self.wait_popup(), 0, 2))
        self.assertEqual(self.events(main, 1), [{"id": "ping", "window": "vetmo-battle-later"}])
        # The battle page holds no handle of main's menus.
        self.assertEqual(battle.error("menu.items", {"rid": second["rid"]}),
                         f"resource {second['rid']} not found")

        # A window menu replaces the application menu on that window only, and answers it.
        own = self.make(main, {"items": [{"text": "Own", "items": [{"id": "own", "text": "Own"}]}]})
        replaced = main.ok("menu.set_as_window_menu", {"rid": own["rid"]})
        self.assertEqual(replaced, second["rid"])
        self.focus(main_wid)
        mx, my, _, _ = self.desktop.geometry(main_wid)
        self.click(mx + 15, my + bar_height // 2)
        self.click(*self.item_centre(self.wait_popup(), 0, 1))
        self.wait_no_popup()
        self.assertEqual(self.events(main, 2)[1], {"id": "own", "window": "main"})

        # The predefined close item, reached with the keyboard, closes the window it is chosen
        # in, and only that one.
        self.focus(wid)
        self.xdotool("key", "F10")
        self.wait_popup()
        self.xdotool("key", "Down", "Down", "Return")
        h.wait_until(lambda: wid not in self.desktop.clients(), 10, message="the window closed")
        self.assertIn(main_wid, titled(self.desktop, "Tesmira"))
        self.assertTrue(shell.running())
        # The menu lives on with its handle, bar or no bar.
        self.assertEqual(main.ok("menu.get", {"rid": second["rid"], "id": "ping"})["text"], "Ping")
        self.assertNotIn("CRITICAL", shell.stderr())

    def test_predefined_quit_ends_the_shell_with_code_0(self):
        shell, main, wid = self.open_panel("quit")
        menu = self.make(main, {"items": [{"text": "App", "items": [{"predefined": "quit"}]}]})
        app = main.ok("menu.items", {"rid": menu["rid"]})[0]
        self.assertEqual(main.ok("menu.items", {"rid": app["rid"]})[0]["text"],
                         "Quit Vetmo-tesmira")
        bar = self.set_bar(main, menu["rid"])
        x, y, _, _ = self.desktop.geometry(wid)
        self.focus(wid)
        self.click(x + 15, y + (bar["before"] - bar["after"]) // 2)
        self.click(*self.item_centre(self.wait_popup(), 0, 1))
        self.assertEqual(shell.wait(timeout=20), 0)
        self.assertNotIn("CRITICAL", shell.stderr())

    def test_predefined_edit_and_view_items_act_natively(self):
        _, main, wid = self.open_panel("edit")
        self.assertIsNone(main.run(LISTEN)["value"])
        self.script(main, """
var src = document.createElement("textarea");
src.id = "src";
src.value = "copied by the menu";
var dst = document.createElement("input");
dst.id = "dst";
document.body.append(src, dst);
src.focus();
return null;""")
        menu = self.make(main, {"items": [{"text": "Do", "items": [
            {"predefined": "select_all"}, {"predefined": "copy"}, {"predefined": "paste"},
            {"predefined": "fullscreen"}, {"id": "done", "text": "Done"}]}]})
        bar = self.set_bar(main, menu["rid"])
        x, y, _, _ = self.desktop.geometry(wid)
        do_menu = (x + 15, y + (bar["before"] - bar["after"]) // 2)
        self.focus(wid)

        def choose(index):
            self.click(*do_menu)
            self.click(*self.item_centre(self.wait_popup(), index, 5))
            self.wait_no_popup()

        choose(0)  # select all in the focused field
        self.assertEqual(self.script(main, """
for (var t = 0; t < 100 && src.selectionEnd - src.selectionStart < src.value.length; t++)
  await new Promise(r => setTimeout(r, 50));
return [src.selectionStart, src.selectionEnd];"""), [0, len("copied by the menu")])
        choose(1)  # copy
        self.script(main, "dst.focus(); return null;")
        choose(2)  # paste
        self.assertEqual(self.script(main, """
for (var t = 0; t < 100 && dst.value === ""; t++) await new Promise(r => setTimeout(r, 50));
return dst.value;"""), "copied by the menu")

        choose(3)  # full screen, and back
        h.wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in self.desktop.state(wid), 10,
                     message="full screen")
        x, y, _, _ = self.desktop.geometry(wid)
        do_menu = (x + 15, y + (bar["before"] - bar["after"]) // 2)
        choose(3)
        h.wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in self.desktop.state(wid), 10,
                     message="full screen left")

        # None of them sent the page an event: the first that comes is the plain item's.
        x, y, _, _ = self.desktop.geometry(wid)
        do_menu = (x + 15, y + (bar["before"] - bar["after"]) // 2)
        choose(4)
        self.assertEqual(self.events(main, 1), [{"id": "done", "window": "main"}])

    def test_objects_as_the_page_sees_them(self):
        _, main, _ = self.open_panel("model")
        made = self.make(main, {"items": [
            {"kind": "submenu", "id": "s", "text": "Sub", "enabled": False,
             "items": [{"kind": "check", "id": "deep", "text": "Deep", "checked": True}]},
            {"predefined": "copy"},
            {"predefined": "separator", "id": "line"},
            {"kind": "icon", "text": "Pic"},
        ]})
        items = main.ok("menu.items", {"rid": made["rid"]})
        for item in items:
            self.assertIsInstance(item.pop("rid"), int)
        pic_id = items[3]["id"]
        self.assertTrue(pic_id)  # the framework's own id
        self.assertEqual(items, [
            {"id": "s", "kind": "submenu", "text": "Sub", "enabled": False},
            {"id": items[1]["id"], "kind": "predefined", "predefined": "copy", "text": "Copy",
             "enabled": True, "accelerator": "Ctrl+C"},
            {"id": "line", "kind": "predefined", "predefined": "separator"},
            {"id": pic_id, "kind": "icon", "text": "Pic", "enabled": True, "accelerator": None},
        ])
        deep = main.ok("menu.get", {"rid": made["rid"], "id": "deep"})
        self.assertEqual({k: deep[k] for k in ("kind", "checked", "text")},
                         {"kind": "check", "checked": True, "text": "Deep"})
        self.assertIsNone(main.ok("menu.get", {"rid": made["rid"], "id": "nothing"}))

        # Insert and prepend place items; removing by handle takes that one.
        self.assertIsNone(main.ok("menu.insert", {"rid": made["rid"], "position": 1,
                                                  "items": [{"id": "i1"}, {"id": "i2"}]}))
        self.assertIsNone(main.ok("menu.prepend", {"rid": made["rid"], "items": [{"id": "p"}]}))
        loose = self.make(main, {"kind": "item", "id": "loose", "text": "Loose",
                                 "accelerator": "Alt+F4"})
        self.assertIsNone(main.ok("menu.append", {"rid": made["rid"], "items": loose["rid"]}))
        ids = lambda: [i["id"] for i in main.ok("menu.items", {"rid": made["rid"]})]
        self.assertEqual(ids(), ["p", "s", "i1", "i2", items[1]["id"], "line", pic_id, "loose"])
        self.assertIsNone(main.ok("menu.remove", {"rid": made["rid"], "item": loose["rid"]}))
        self.assertNotIn("loose", ids())
        # Taken out, the item is free to go elsewhere.
        other = self.make(main, {"items": [loose["rid"]]})
        self.assertEqual(main.ok("menu.items", {"rid": other["rid"]})[0]["accelerator"], "Alt+F4")

        # The item setters, read back.
        pic = main.ok("menu.get", {"rid": made["rid"], "id": pic_id})["rid"]
        image = main.ok("image.new", {"rgba": [255, 0, 0, 255] * 4, "width": 2, "height": 2})
        for cmd, args in (("menu.set_icon", {"icon": image}), ("menu.set_icon", {"icon": None}),
                          ("menu.set_accelerator", {"accelerator": "Shift+F10"}),
                          ("menu.set_enabled", {"enabled": False}),
                          ("menu.set_text", {"text": "Picture"})):
            with self.subTest(cmd=cmd, args=args):
                self.assertIsNone(main.ok(cmd, dict(args, rid=pic)))
        got = main.ok("menu.get", {"rid": made["rid"], "id": pic_id})
        self.assertEqual((got["text"], got["enabled"], got["accelerator"]),
                         ("Picture", False, "Shift+F10"))

        # The usual desktop menu.
        default = main.ok("menu.create_default", {})
        subs = main.ok("menu.items", {"rid": default["rid"]})
        self.assertEqual([s["text"] for s in subs], ["Vetmo-tesmira", "Edit", "View", "Window"])
        shape = [[i.get("predefined") for i in main.ok("menu.items", {"rid": s["rid"]})]
                 for s in subs]
        self.assertEqual(shape, [
            ["about", "separator", "quit"],
            ["undo", "redo", "separator", "cut", "copy", "paste", "select_all"],
            ["fullscreen"],
            ["minimize", "maximize", "separator", "close_window"],
        ])
        # The macOS application object's menus: null, and nothing changes.
        for cmd in ("menu.set_as_windows_menu_for_app", "menu.set_as_help_menu_for_app"):
            with self.subTest(cmd=cmd):
                self.assertIsNone(main.ok(cmd, {"rid": subs[3]["rid"]}))
        self.assertEqual(main.ok("webview.webview_position", {}), {"x": 0, "y": 0})

    def test_bad_calls(self):
        _, main, _ = self.open_panel("bad")
        made = main.run("""
var I = (c, a) => __SHELL__.invoke(c, a);
var m = await I("menu.new", {items: [{id: "one"}, {id: "two", items: [{id: "inner",
                                                                      kind: "submenu"}]}]});
var items = await I("menu.items", {rid: m.rid});
var inner = await I("menu.get", {rid: m.rid, id: "inner"});
var item = await I("menu.new", {kind: "item", text: "x"});
var check = await I("menu.new", {kind: "check"});
var other = await I("menu.new", {});
var empty = await I("menu.new", {});
var closed = await I("menu.new", {});
await I("resources.close", {rid: closed.rid});
var image = await I("image.new", {rgba: [0, 0, 0, 0], width: 1, height: 1});
return {m: m.rid, one: items[0].rid, two: items[1].rid, inner: inner.rid, item: item.rid,
        check: check.rid, other: other.rid, empty: empty.rid, closed: closed.rid, image: image};
""")["value"]
        m, item, check, two = made["m"], made["item"], made["check"], made["two"]

        def invalid(key, cmd, reason):
            return f"invalid args `{key}` for command `{cmd}`: {reason}"

        deep = {"kind": "item"}
        for _ in range(17):
            deep = {"items": [deep]}
        cases = [
            ("menu.items", {"rid": 987654}, "resource 987654 not found"),
            ("menu.items", {"rid": made["closed"]}, f"resource {made['closed']} not found"),
            ("menu.items", {}, invalid("rid", "menu.items", "missing required key")),
            ("menu.items", {"rid": "1"},
             invalid("rid", "menu.items", "expected an unsigned integer, got string")),
            ("menu.items", {"rid": made["image"]},
             invalid("rid", "menu.items", f"resource {made['image']} is not a menu object")),
            ("menu.append", {"rid": item, "items": [{"text": "y"}]},
             invalid("rid", "menu.append", f"resource {item} is an item, not a menu or submenu")),
            ("menu.set_as_window_menu", {"rid": two},
             invalid("rid", "menu.set_as_window_menu", f"resource {two} is a submenu, not a menu")),
            ("menu.set_as_help_menu_for_app", {"rid": m},
             invalid("rid", "menu.set_as_help_menu_for_app",
                     f"resource {m} is a menu, not a submenu")),
            ("menu.is_checked", {"rid": item},
             invalid("rid", "menu.is_checked", f"resource {item} is an item, not a check item")),
            ("menu.set_text", {"rid": m, "text": "x"},
             invalid("rid", "menu.set_text", f"resource {m} is a menu, not an item with text")),
            ("menu.set_icon", {"rid": item, "icon": made["image"]},
             invalid("rid", "menu.set_icon", f"resource {item} is an item, not an icon item")),
            ("menu.insert", {"rid": m, "items": [{"id": "x"}], "position": 3},
             invalid("position", "menu.insert",
                     "position 3 is past the end (the menu has 2 items)")),
            ("menu.remove_at", {"rid": m, "position": 2},
             invalid("position", "menu.remove_at",
                     "position 2 is past the end (the menu has 2 items)")),
            ("menu.remove", {"rid": m, "item": check},
             invalid("item", "menu.remove", f"resource {check} is not in this menu")),
            ("menu.append", {"rid": m, "items": [made["other"]]},
             invalid("items[0]", "menu.append",
                     "a menu cannot go into another menu (a submenu can)")),
            ("menu.append", {"rid": m, "items": made["one"]},
             invalid("items", "menu.append", "the item is in a menu already: remove it there first")),
            ("menu.append", {"rid": made["inner"], "items": [two]},
             invalid("items[0]", "menu.append", "the item is in a menu already: remove it there first")),
            ("menu.append", {"rid": m, "items": [item, item]},
             invalid("items[1]", "menu.append", "the item is listed twice")),
            # All or nothing: the good entry before the bad one does not go in either.
            ("menu.append", {"rid": m, "items": [{"id": "fine"}, 987654]},
             "resource 987654 not found"),
            ("menu.new", {"kind": "radio"},
             invalid("kind", "menu.new",
                     "expected one of menu, submenu, item, check, icon, predefined")),
            ("menu.new", {"kind": "item", "checked": True},
             invalid("checked", "menu.new", "an item has no checked")),
            ("menu.new", {"items": [{"text": "a"}, {"items": [{"kind": "check", "checked": "yes"}]}]},
             invalid("items[1].items[0].checked", "menu.new", "expected a boolean")),
            ("menu.new", {"items": [{"kind": "menu"}]},
             invalid("items[0].kind", "menu.new",
                     "a menu cannot go into another menu (a submenu can)")),
            ("menu.new", {"items": [{"predefined": "print"}]},
             invalid("items[0].predefined", "menu.new",
                     "expected one of separator, copy, cut, paste, select_all, undo, redo, "
                     "minimize, maximize, fullscreen, close_window, quit, about")),
            ("menu.new", {"items": ["one"]},
             invalid("items[0]", "menu.new", "expected a menu item (an object) or its handle")),
            ("menu.new", deep, None),  # checked below: nesting past the bound
            ("menu.popup", {"rid": made["empty"]}, invalid("rid", "menu.popup", "the menu has no items")),
            ("menu.popup", {"rid": m, "x": 5}, invalid("y", "menu.popup", "give both x and y, or neither")),
            ("menu.popup", {"rid": m, "label": "no-such-window"}, "window not found"),
            ("menu.set_icon", {"rid": made["inner"]},
             invalid("rid", "menu.set_icon", f"resource {made['inner']} is a submenu, not an icon item")),
            ("menu.set_accelerator", {"rid": item},
             invalid("accelerator", "menu.set_accelerator", "missing required key")),
            ("menu.set_accelerator", {"rid": item, "accelerator": 5},
             invalid("accelerator", "menu.set_accelerator", "expected a string or null")),
            ("menu.new", {"kind": "item", "accelerator": "Ctrl+"},
             invalid("accelerator", "menu.new", '"Ctrl+" has no key after the last +')),
        ]
        accelerators = [
            ("Ctrl+", '"Ctrl+" has no key after the last +'),
            ("Shift+Nope", '"Shift+Nope": Nope is not a key'),
            ("Ctrl+Shift", '"Ctrl+Shift" has no key after its modifiers'),
            ("Hyper+A", '"Hyper+A": Hyper is not a modifier (Ctrl, Shift, Alt, Super, CmdOrCtrl)'),
            ("Ctrl+Control+A", '"Ctrl+Control+A": Control twice'),
            ("+A", '"+A" has an empty part'),
            ("", "an empty accelerator (null means none)"),
            ("F25", '"F25": F25 is not a key'),
        ]
        for text, reason in accelerators:
            cases.append(("menu.set_accelerator", {"rid": item, "accelerator": text},
                          invalid("accelerator", "menu.set_accelerator", reason)))
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd, args=args):
                got = main.error(cmd, args)
                if want is None:
                    self.assertIn("menus nest at most 16 levels deep", got)
                else:
                    self.assertEqual(got, want)

        # Nothing that failed changed anything.
        self.assertEqual([i["id"] for i in main.ok("menu.items", {"rid": m})], ["one", "two"])
        for absent in ("fine", "x"):
            self.assertIsNone(main.ok("menu.get", {"rid": m, "id": absent}))
        self.assertEqual(main.ok("menu.get", {"rid": m, "id": "inner"})["rid"], made["inner"])


class DragRegion(unittest.TestCase):
    # Laid into the driver page, in front of its script.
    MARKUP = """<style>
html, body { margin: 0; height: 100%; }
header { height: 90px; background: #468; }
button { margin: 20px 0 0 600px; width: 160px; height: 50px; }
</style><header data-shell-drag-region><button>Menu</button></header><script>
window.presses = [];
window.buttonClicks = 0;
window.rejections = [];
addEventListener("unhandledrejection", function (e) { rejections.push(String(e.reason)); });
document.querySelector("header").addEventListener("mousedown", function (e) {
  presses.push(e.detail);
});
document.querySelector("button").addEventListener("click", function () { buttonClicks++; });
</script>"""

    @classmethod
    def setUpClass(cls):
        cls.stack = h.contextlib.ExitStack()
        cls.platform = cls.stack.enter_context(h.Platform())
        cls.desktop = cls.stack.enter_context(h.Desktop())
        cls.xenv = h.full_env(cls.desktop.env)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def xdotool(self, *args):
        res = h._run(["xdotool"] + [str(a) for a in args], env=self.xenv)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))

    def test_double_press_maximises_and_restores_a_single_press_does_nothing(self):
        page = PageDriver(self.platform, "drag")
        self.platform.page(page.path, DRIVER % {"key": self.MARKUP, "key_json": json.dumps("drag")},
                           host="*")
        shell = h.Shell([page.url], env=h.make_env(self.platform, desktop=self.desktop))
        self.addCleanup(shell.terminate)
        page.ready()
        wid = wait_titled(self.desktop, "Tesmira")

        def state():
            return self.desktop.state(wid)

        def maximised():
            return "_NET_WM_STATE_MAXIMIZED_VERT" in state()

        # A plain window of its own size, without a frame.
        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "size"}))
        h.wait_until(lambda: not maximised() and self.desktop.geometry(wid)[2:] == (1280, 800),
                     15, message=lambda: f"1280x800, have {self.desktop.geometry(wid)}")
        self.assertIsNone(page.ok("vetmo_window_ctl", {"op": "frameless"}))
        h.wait_until(lambda: frame_extents(self.desktop, wid) == (0, 0, 0, 0), 10,
                     message="no frame")
        self.xdotool("windowactivate", "--sync", wid)
        plain = h.wait_until(lambda: self.desktop.geometry(wid), 5)

        def presses(n):
            return page.run("""
for (var t = 0; t < 100 && presses.length < %d; t++) await new Promise(r => setTimeout(r, 50));
return presses;""" % n)["value"]

        # A single press and a pull: the press reaches the page, the window stays put.
        # (Far from where the double presses go, so that GTK never pairs it with one of them.)
        x, y, _, _ = plain
        self.xdotool("mousemove", "--sync", x + 60, y + 40, "mousedown", 1)
        self.xdotool("mousemove", "--sync", x + 240, y + 160)
        self.xdotool("mouseup", 1)
        self.assertEqual(presses(1), [1])
        self.assertEqual(self.desktop.geometry(wid), plain)
        self.assertFalse(maximised())

        # A double press maximises, a second one restores.
        self.xdotool("mousemove", "--sync", x + 300, y + 40, "click", "--repeat", 2,
                     "--delay", 80, 1)
        self.assertEqual(presses(3)[1:], [1, 2])
        h.wait_until(maximised, 10, message=lambda: f"maximised, have {state()}")
        mx, my, _, _ = self.desktop.geometry(wid)
        self.xdotool("mousemove", "--sync", mx + 450, my + 40, "click", "--repeat", 2,
                     "--delay", 80, 1)
        self.assertEqual(presses(5)[3:], [1, 2])
        h.wait_until(lambda: not maximised() and self.desktop.geometry(wid)[2:] == plain[2:], 10,
                     message=lambda: f"restored, have {state()} {self.desktop.geometry(wid)}")

        # A double press on a button inside the region is the button's.
        x, y, _, _ = self.desktop.geometry(wid)
        self.xdotool("mousemove", "--sync", x + 680, y + 45, "click", "--repeat", 2,
                     "--delay", 80, 1)
        clicks = page.run("""
for (var t = 0; t < 100 && buttonClicks < 2; t++) await new Promise(r => setTimeout(r, 50));
return buttonClicks;""")["value"]
        self.assertEqual(clicks, 2)
        self.assertFalse(maximised())
        self.assertEqual(page.run("return rejections;")["value"], [])


if __name__ == "__main__":
    unittest.main()
