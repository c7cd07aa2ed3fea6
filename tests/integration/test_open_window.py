"""Further windows on the panel's host: the default label and title, which windows may call
commands, raising an open window instead of opening a second, the size clamps, the label rule
and the refused addresses."""

import unittest

import harness as h
from test_window_ctl import PageDriver, PanelCase, start_shell, titled, wait_titled

PERSIAN_NAME = "\u0648\u062a\u0645\u0648"


class OpenWindow(PanelCase):
    tmp_prefix = "open-window-"

    def titled(self, title):
        return titled(self.desktop, title)

    def test_default_window_has_the_bridge_but_may_call_nothing(self):
        _, main = self.open_panel("default-main")
        game = PageDriver(self.platform, "default-game")
        self.assertIsNone(main.ok("vetmo_open_window", {"url": game.url}))
        seen = game.ready()
        self.assertTrue(seen["desktop"], "the desktop bridge is injected")
        self.assertEqual(seen["panel"], h.PANEL_URL)
        self.assertEqual(seen["bootLang"], "undefined")  # only the main window gets the language
        self.assertEqual(seen["href"], game.url)
        wid = wait_titled(self.desktop, PERSIAN_NAME)
        h.wait_until(lambda: self.desktop.geometry(wid)[2:] == (1280, 800), 10,
                     message=lambda: f"1280x800, have {self.desktop.geometry(wid)}")
        for cmd, args in (("vetmo_window_ctl", {"op": "front"}), ("vetmo_app_ready", {}),
                          ("vetmo_open_window", {"url": game.url})):
            with self.subTest(cmd=cmd):
                self.assertEqual(game.error(cmd, args), f"Command {cmd} not allowed by ACL")

        # The same label again raises that window: no second one, its title stays.
        self.assertIsNone(main.ok("vetmo_open_window", {"url": game.url + "?again",
                                                         "label": "vetmo-game", "title": "Other"}))
        self.assertIsNone(main.ok("vetmo_open_window", {"url": game.url, "label": " / "}))
        self.assertEqual(self.titled(PERSIAN_NAME), [wid])
        self.assertEqual(self.titled("Other"), [])
        self.assertEqual(len(self.platform.requests(game.path)), 1, "the page loaded once")

    def test_battle_window_calls_and_a_second_call_raises_it(self):
        _, main = self.open_panel("battle-main")
        main_wid = wait_titled(self.desktop, "Tesmira")
        battle = PageDriver(self.platform, "battle-x")
        args = {"url": battle.url, "label": "vetmo-battle-x", "title": "Battle X",
                "width": 100, "height": 5000}
        self.assertIsNone(main.ok("vetmo_open_window", args))
        battle.ready()
        wid = wait_titled(self.desktop, "Battle X")
        h.wait_until(lambda: self.desktop.geometry(wid)[2:] == (480, 4320), 10,
                     message=lambda: f"480x4320, have {self.desktop.geometry(wid)}")
        # A window the capability admits may call, also to open a window of its own.
        self.assertIsNone(battle.ok("vetmo_window_ctl", {"op": "size", "width": 700,
                                                         "height": 500}))
        h.wait_until(lambda: self.desktop.geometry(wid)[2:] == (700, 500), 10,
                     message=lambda: f"700x500, have {self.desktop.geometry(wid)}")

        self.assertIsNone(main.ok("vetmo_window_ctl", {"op": "front"}))
        h.wait_until(lambda: self.active() == main_wid, 10, message="the panel in front")
        self.assertIsNone(main.ok("vetmo_open_window", dict(args, title="Battle X again")))
        h.wait_until(lambda: self.active() == wid, 10, message="the battle window raised")
        self.assertEqual(self.titled("Battle X"), [wid])
        self.assertEqual(self.titled("Battle X again"), [])
        self.assertEqual(self.desktop.geometry(wid)[2:], (700, 500), "the size is not re-applied")

    def active(self):
        out = h._run(["xprop", "-root", "_NET_ACTIVE_WINDOW"],
                     env=h.full_env(self.desktop.env)).stdout.decode()
        _, sep, value = out.partition("#")
        return int(value.split(",")[0], 16) if sep else None

    def test_sizes_labels_and_titles(self):
        _, main = self.open_panel("sizes-main")
        page = PageDriver(self.platform, "sizes-page")
        long_label = "vetmo-battle-" + "a" * 47  # 60 characters
        cases = [
            # (arguments beyond url, title to look for, expected client size)
            ({"label": "vetmo-battle-w", "title": "W100", "width": 100}, "W100", (480, 800)),
            ({"label": "vetmo-battle-h", "title": "H5000", "height": 5000}, "H5000", (1280, 4320)),
            ({"label": "vetmo-battle-big", "title": "Big", "width": 9000, "height": 100},
             "Big", (7680, 360)),
            ({"label": "vetmo-battle-nulls", "title": "Nulls", "width": None, "height": None},
             "Nulls", (1280, 800)),
            ({"label": long_label, "title": "Long label"}, "Long label", (1280, 800)),
        ]
        for extra, title, size in cases:
            with self.subTest(title=title):
                self.assertIsNone(main.ok("vetmo_open_window", dict(url=page.url, **extra)))
                wid = wait_titled(self.desktop, title)
                h.wait_until(lambda: self.desktop.geometry(wid)[2:] == size, 10,
                             message=lambda: f"{size}, have {self.desktop.geometry(wid)}")

        # The long label was cut to its first 48 characters: that label raises the window.
        self.assertIsNone(main.ok("vetmo_open_window", {"url": page.url,
                                                         "label": long_label[:48],
                                                         "title": "Cut label"}))
        self.assertIsNone(main.ok("vetmo_open_window", {"url": page.url,
                                                         "label": long_label + "bcd",
                                                         "title": "Cut label"}))
        self.assertEqual(self.titled("Cut label"), [])

        # An empty title stays empty rather than taking the default.
        self.assertIsNone(main.ok("vetmo_open_window", {"url": page.url, "label": "private-e",
                                                         "title": ""}))
        h.wait_until(lambda: len(self.desktop.clients()) == len(cases) + 2, 10,
                     message="the window with an empty title")
        self.assertEqual(self.titled(PERSIAN_NAME), [])

    def test_refused_addresses_and_arguments(self):
        _, main = self.open_panel("refuse-main")
        before = self.desktop.clients()
        cases = [
            ({"url": "http://app.vetmo.ir/t/x"}, "vetmo_open_window: foreign host refused"),
            ({"url": "https://www.vetmo.ir/t/x"}, "vetmo_open_window: foreign host refused"),
            ({"url": "https://foreign.test/t/x"}, "vetmo_open_window: foreign host refused"),
            ({"url": "https://app.vetmo.ir.foreign.test/"},
             "vetmo_open_window: foreign host refused"),
            ({"url": "https:///t/x"}, "vetmo_open_window: foreign host refused"),
            ({"url": "not an address"}, "vetmo_open_window: bad address"),
            ({"url": ""}, "vetmo_open_window: bad address"),
            ({}, "invalid args `url` for command `vetmo_open_window`: missing required key"),
            ({"url": 5}, "invalid args `url` for command `vetmo_open_window`"),
            ({"url": "https://app.vetmo.ir/t/x", "width": "wide"},
             "invalid args `width` for command `vetmo_open_window`"),
            ({"url": "https://app.vetmo.ir/t/x", "label": 7},
             "invalid args `label` for command `vetmo_open_window`"),
            ({"url": "https://app.vetmo.ir/t/x", "title": False},
             "invalid args `title` for command `vetmo_open_window`"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertTrue(main.error("vetmo_open_window", args).startswith(want))
        # Upper-case scheme and host are the same address.
        page = PageDriver(self.platform, "refuse-upper")
        self.assertIsNone(main.ok("vetmo_open_window", {"url": "HTTPS://APP.VETMO.IR" + page.path,
                                                         "title": "Upper"}))
        page.ready()
        wait_titled(self.desktop, "Upper")
        self.assertEqual(len(self.desktop.clients()), len(before) + 1)


if __name__ == "__main__":
    unittest.main()
