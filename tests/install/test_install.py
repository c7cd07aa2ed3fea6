"""The installed program: `cmake --install` with DESTDIR and a prefix puts the program, a desktop
entry named after the application's identifier and its theme icon in place; the entry passes
desktop-file-validate, the icon is a sound PNG of the size its folder names, and the installed
program's main window carries the entry's StartupWMClass as its WM_CLASS and the icon's pixels
as its window icon."""

import configparser
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
import harness as h  # noqa: E402

IDENTIFIER = "io.vetmo.desktop.tesmira"
PREFIX = "/opt/vetmo"  # laid under DESTDIR, as a package build does
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA, non-interlaced PNG; every chunk's CRC is
    checked and anything else is an AssertionError."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(PNG_SIGNATURE), "PNG signature"
    pos, chunks = len(PNG_SIGNATURE), []
    while pos < len(data):
        assert pos + 12 <= len(data), "truncated chunk"
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert len(body) == length, f"truncated {kind!r} chunk"
        assert zlib.crc32(kind + body) == crc, f"CRC of the {kind!r} chunk"
        chunks.append((kind, body))
        pos += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1] == (b"IEND", b""), "IHDR first, IEND last"
    width, height, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, comp, filt, interlace) == (8, 6, 0, 0, 0), "8-bit RGBA, no interlace"
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * 4
    assert len(raw) == height * (stride + 1), "one filtered row per line"
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = row[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + a) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + b) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            else:
                assert kind == 0, f"filter type {kind}"
        out += row
        prev = row
    return width, height, bytes(out)


def window_icons(desktop, wid):
    """The window's _NET_WM_ICON images as {(width, height): [ARGB cardinal, ...]}."""
    res = h._run(["xprop", "-id", str(wid), "-notype", "-f", "_NET_WM_ICON", "32c",
                  "_NET_WM_ICON"], env=h.full_env(desktop.env))
    _, sep, values = res.stdout.decode().partition("=")
    if not sep:
        return {}
    numbers = [int(v) for v in values.replace(",", " ").split()]
    icons, i = {}, 0
    while i + 2 <= len(numbers):
        w, h_ = numbers[i], numbers[i + 1]
        icons[(w, h_)] = numbers[i + 2:i + 2 + w * h_]
        i += 2 + w * h_
    return icons


def wm_class(desktop, wid):
    """(instance, class) of the window's WM_CLASS."""
    res = h._run(["xprop", "-id", str(wid), "-notype", "WM_CLASS"], env=h.full_env(desktop.env))
    _, sep, values = res.stdout.decode().partition("=")
    return tuple(v.strip().strip('"') for v in values.split(",")) if sep else ()


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get("VETMO_BUILD_DIR")
        if not build:
            raise unittest.SkipTest("VETMO_BUILD_DIR is not set")
        cls.tmp = tempfile.TemporaryDirectory(prefix="vetmo-install-")
        cls.destdir = cls.tmp.name
        res = subprocess.run([os.environ.get("VETMO_CMAKE", "cmake"), "--install", build,
                              "--prefix", PREFIX], env=dict(os.environ, DESTDIR=cls.destdir),
                             capture_output=True, timeout=120)
        if res.returncode != 0:
            cls.tmp.cleanup()
            raise AssertionError("cmake --install failed: " + res.stderr.decode(errors="replace"))
        cls.root = cls.destdir + PREFIX
        cls.entry_path = os.path.join(cls.root, "share", "applications", IDENTIFIER + ".desktop")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None, strict=True)
        parser.optionxform = str  # keys are case-sensitive
        with open(self.entry_path, encoding="utf-8") as f:
            parser.read_file(f)
        return parser["Desktop Entry"]

    def installed_files(self):
        found = set()
        for base, _, files in os.walk(self.destdir):
            found.update(os.path.relpath(os.path.join(base, f), self.root) for f in files)
        return found

    def test_installs_the_program_its_entry_and_its_icon_under_the_prefix_only(self):
        self.assertEqual(self.installed_files(), {
            "bin/vetmo-tesmira",
            f"share/applications/{IDENTIFIER}.desktop",
            f"share/icons/hicolor/32x32/apps/{IDENTIFIER}.png",
        })
        self.assertTrue(os.access(os.path.join(self.root, "bin", "vetmo-tesmira"), os.X_OK))

    def test_entry_validates_and_names_the_program_icon_and_window_class(self):
        res = subprocess.run(["desktop-file-validate", self.entry_path], capture_output=True,
                             timeout=30)
        report = (res.stdout + res.stderr).decode(errors="replace")
        self.assertEqual(res.returncode, 0, report)
        self.assertEqual(report.strip(), "", "no error, warning or hint")
        e = self.entry()
        self.assertEqual(e["Type"], "Application")
        self.assertEqual(e["Name"], "Vetmo-tesmira")
        self.assertEqual(e["Comment"], "Vetmo desktop standalone \u2014 tesmira")
        self.assertEqual(e["Exec"], "vetmo-tesmira")
        self.assertTrue(os.path.isfile(os.path.join(self.root, "bin", e["Exec"])))
        self.assertEqual(e["Icon"], IDENTIFIER)
        self.assertEqual(e["StartupWMClass"], IDENTIFIER)

    def test_icons_are_sound_pngs_of_their_folder_size(self):
        theme = os.path.join(self.root, "share", "icons", "hicolor")
        sizes = sorted(os.listdir(theme))
        self.assertEqual(sizes, ["32x32"], "the sizes the program's icon comes in")
        for size in sizes:
            with self.subTest(size=size):
                path = os.path.join(theme, size, "apps", IDENTIFIER + ".png")
                width, height, rgba = read_png(path)
                self.assertEqual(f"{width}x{height}", size)
                self.assertEqual(len(rgba), width * height * 4)
                # A second reader agrees on what the file is.
                res = subprocess.run(["identify", "-format", "%m %w %h", path],
                                     capture_output=True, timeout=30)
                self.assertEqual(res.stdout.decode().strip(), f"PNG {width} {height}",
                                 res.stderr.decode(errors="replace"))
                # The tile's curved corners are clear and its middle is opaque.
                self.assertEqual(rgba[3], 0)
                self.assertEqual(rgba[(height // 2 * width + 2) * 4 + 3], 255)

    def test_installed_program_windows_carry_the_entry_class_and_the_icon(self):
        entry = self.entry()
        _, _, rgba = read_png(os.path.join(self.root, "share", "icons", "hicolor", "32x32",
                                           "apps", entry["Icon"] + ".png"))
        argb = [a << 24 | r << 16 | g << 8 | b
                for r, g, b, a in zip(rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4])]
        with h.Platform() as platform, h.Desktop() as desktop:
            platform.page("/app/tesmira", "<!doctype html><title>panel</title><body>panel")
            shell = h.Shell(bin=os.path.join(self.root, "bin", entry["Exec"]),
                            env=h.make_env(platform, desktop=desktop))
            try:
                wid = h.wait_until(lambda: next(
                    (w for w in desktop.windows() if desktop.title(w) == "Tesmira"), None),
                    30, message="the installed program's main window")
                self.assertEqual(wm_class(desktop, wid), (entry["StartupWMClass"],) * 2)
                icons = h.wait_until(lambda: window_icons(desktop, wid), 10,
                                     message="a window icon")
                self.assertEqual(icons.get((32, 32)), argb, "the window icon is the PNG's pixels")
            finally:
                shell.terminate()
            self.assertNotIn("Segmentation", shell.stderr())


if __name__ == "__main__":
    unittest.main()
