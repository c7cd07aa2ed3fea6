#!/usr/bin/env python3
"""Writes the image seeds and the regression inputs of oversized claims (names starting with
"huge_") into corpus/image_bytes. Run again only to change them; the files are committed."""
import os
import struct
import subprocess
import sys
import zlib

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "image_bytes")
os.makedirs(out, exist_ok=True)


def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(w, h, rows=None):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    if rows is None:
        raw = (b"\0" + b"\x20\x60\xa0\xff" * w) * h
    else:
        raw = rows
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def gif(sw, sh, frames):
    data = b"GIF89a" + struct.pack("<HHBBB", sw, sh, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    for x, y, w, h in frames:
        # One LZW stream: clear code, a single pixel, end code (code size 2).
        data += b"," + struct.pack("<HHHHB", x, y, w, h, 0) + b"\x02\x02\x44\x01\x00"
    return data + b";"


def bmp(w, h, bits=24, pixels=b""):
    dib = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(pixels), 2835, 2835, 0, 0)
    head = b"BM" + struct.pack("<IHHI", 14 + len(dib) + len(pixels), 0, 0, 14 + len(dib))
    return head + dib + pixels


def ico(entries):
    """entries: (directory w, directory h, picture bytes)"""
    data = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    body = b""
    for w, h, pic in entries:
        data += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(pic), offset + len(body))
        body += pic
    return data + body


def dib(w, h):
    pixels = b"\x40\x80\xc0\xff" * (w * h) + b"\0" * (((w + 31) // 32) * 4 * h)
    return struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, 0, 0, 0, 0, 0) + pixels


def jpeg_sof(w, h, marker=0xC0):
    sof = struct.pack(">HBHHB", 17, 8, h, w, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00"
    return b"\xff\xd8" + bytes([0xFF, marker]) + sof + b"\xff\xd9"


def convert(args, name):
    path = os.path.join(out, name)
    subprocess.run(["convert", *args, path], check=True)


put("png_small", png(3, 2))
put("png_2048_square", png(2048, 2048))
put("png_4096_square", png(4096, 4096))
put("huge_png_40000", png(40000, 40000, rows=b"\0" * 64))
put("huge_png_20000", png(20000, 20000, rows=b"\0" * 64))
put("huge_png_wide", png(0xFFFFFFFF, 1, rows=b"\0" * 64))
put("gif_small", gif(4, 4, [(0, 0, 4, 4)]))
put("gif_many_frames", gif(1024, 1024, [(i % 1000, i % 900, 1, 1) for i in range(20000)]))
put("huge_gif_screen", gif(65535, 65535, [(0, 0, 1, 1)]))
put("huge_gif_frame", gif(10, 10, [(0, 0, 65535, 65535)]))
put("huge_gif_offset", gif(10, 10, [(0, 0, 1, 1), (60000, 60000, 10, 10)]))
put("bmp_small", bmp(2, 2, 24, b"\0\0\xff\0\xff\0\0\0" * 2))
put("huge_bmp_40000", bmp(40000, 40000))
put("huge_bmp_top_down", bmp(40000, -40000))
put("huge_bmp_wide", bmp(-2147483648, 1, 32))
put("ico_small", ico([(4, 4, dib(4, 4))]))
put("huge_ico_dib", ico([(32, 32, dib(1, 1)[:4] + struct.pack("<ii", 40000, 80000) + dib(1, 1)[12:])]))
put("huge_ico_png", ico([(0, 0, png(40000, 40000, rows=b"\0" * 64))]))
put("huge_jpeg_sof0", jpeg_sof(65500, 65500))
put("huge_jpeg_progressive", jpeg_sof(65500, 65500, 0xC2))
# Four 16-bit sides within the pixel bound but with coefficient buffers beyond the memory bound.
sof = struct.pack(">HBHHB", 8 + 3 * 10, 8, 4096, 4096, 10) + b"".join(
    bytes([i + 1, 0x11, 0]) for i in range(10))
put("huge_jpeg_ten_components", b"\xff\xd8\xff\xc2" + sof + b"\xff\xd9")
# Not a format pages may send: refused before any loader sees it.
put("tga_refused", struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 65535, 65535, 32, 0))
put("empty_refused", b"")
if "--no-convert" not in sys.argv:
    convert(["-size", "3x2", "xc:#3070c0", "-quality", "80"], "jpeg_small.jpg")
    convert(["-size", "4096x4096", "plasma:", "-quality", "20", "-interlace", "JPEG",
             "-sampling-factor", "1x1"], "jpeg_progressive_4096.jpg")
