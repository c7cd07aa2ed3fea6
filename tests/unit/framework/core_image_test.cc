/*
 * Checks how pictures become RGBA pixels, how they are read from files, and how image handles are
 * tied to the window that made them. The input is mostly made at run time: encoded() draws a small
 * picture with known pixels and has gdk-pixbuf encode it, and the tests then cut, patch or extend
 * those bytes. Results are compared with the pixel formula or with gdk-pixbuf's own output.
 * Refusals are often checked by their message too, so that a failure for another reason does not
 * pass. The tests share helpers but no state.
 */
#include "framework/image_decode.h"
#include "framework/resource_table.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A 3x2 picture with distinct pixels, encoded by gdk-pixbuf in `format`.
std::string encoded(const char* format, bool alpha) {
  // The sides differ so that swapped width and height would show.
  const int w = 3, h = 2;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  // Rows may be padded, so a pixel is found through the stride and not through w * ch.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int ch = gdk_pixbuf_get_n_channels(pb);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guint8* p = px + y * stride + x * ch;
      // The largest x is 2 and the largest y is 1, so every value fits a byte; pixel (2, 1) gets
      // red 80, green 100 and alpha 255 - 100 = 155.
      p[0] = guint8(40 * x);
      p[1] = guint8(100 * y);
      p[2] = 200;
      // Without alpha a pixel has three bytes, and p[3] would already belong to the next one.
      if (alpha) p[3] = guint8(255 - 50 * x);
    }
  }
  gchar* buf = nullptr;
  gsize n = 0;
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. The first nullptr
  // is the error slot, the last one ends the option list.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &n, format, nullptr, nullptr));
  // The length is passed because encoded data contains zero bytes.
  std::string out(buf, n);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// The byte count must be exactly w * h * 4: for 2x3 that is 24, and both 23 and 28 are refused. A
// side of zero is refused even where the count agrees, as with 0 bytes for 0x5.
TEST(CoreImage, RgbaSizeMustMatch) {
  struct Case {
    size_t bytes;
    uint64_t w, h;
    bool ok;
  };
  const Case cases[] = {
      {2 * 3 * 4, 2, 3, true},
      {1 * 1 * 4, 1, 1, true},
      {2 * 3 * 4 - 1, 2, 3, false},
      {2 * 3 * 4 + 4, 2, 3, false},
      {0, 0, 0, false},
      {0, 0, 5, false},
      // w * h * 4 would wrap around in 64 bits; the bound stops it first.
      {16, uint64_t(1) << 62, 4, false},
      {4, fw::kMaxImagePixels + 1, 1, false},
  };
  for (const auto& c : cases) {
    auto r = fw::image_from_rgba(std::vector<uint8_t>(c.bytes, 7), c.w, c.h);
    EXPECT_EQ(r.ok(), c.ok) << c.bytes << " " << c.w << "x" << c.h;
    if (r.ok()) {
      EXPECT_EQ(r->width, c.w);
      EXPECT_EQ(r->height, c.h);
      EXPECT_EQ(r->rgba.size(), c.bytes);
    }
  }
}

TEST(CoreImage, DecodesPngWithAndWithoutAlpha) {
  for (bool alpha : {true, false}) {
    auto img = fw::decode_image(encoded("png", alpha));
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    // Fatal on failure, since the pixel read next sits at (1 * 3 + 2) * 4 = 20 and uses the last
    // four of the 24 bytes.
    ASSERT_EQ(img->rgba.size(), 3u * 2u * 4u);
    // Pixel (2, 1): red 80, green 100, blue 200, alpha 155 (or opaque).
    const uint8_t* p = &img->rgba[(1 * 3 + 2) * 4];
    EXPECT_EQ(p[0], 80);
    EXPECT_EQ(p[1], 100);
    EXPECT_EQ(p[2], 200);
    EXPECT_EQ(p[3], alpha ? 155 : 255);
  }
}

// JPEG is lossy, so colours are not compared, only the size and the opaque alpha of the first
// pixel.
TEST(CoreImage, DecodesJpeg) {
  auto img = fw::decode_image(encoded("jpeg", false));
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->rgba[3], 255);
}

// The checksum PNG uses, worked out bit by bit. 0u - (c & 1u) is all ones when the low bit is set
// and zero otherwise, so the polynomial is mixed in only for a set bit.
uint32_t crc32(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST(CoreImage, RefusesBrokenAndOversizedData) {
  std::string png = encoded("png", true);
  // The same PNG with a header that claims 100000 x 100000 pixels (checksum mended): refused on
  // the size the header gives, before anything is decoded.
  std::string huge = png;
  const unsigned char dims[8] = {0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0};
  // Width and height start at byte 16, after the 8-byte signature and the 4-byte length and 4-byte
  // type of the header chunk. Both are stored with the high byte first.
  huge.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
  // The checksum covers the chunk's type and its 13 data bytes, 17 bytes from offset 12, and is
  // itself stored at 29. Left unmended, the picture could be refused for its checksum instead of
  // its size.
  const uint32_t crc = crc32(std::string_view(huge).substr(12, 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = char((crc >> (24 - 8 * i)) & 0xff);
  auto refused = fw::decode_image(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("too large"), std::string::npos) << refused.error();

  const std::string cases[] = {"", "not an image at all", png.substr(0, png.size() / 2)};
  for (const auto& bytes : cases) {
    auto img = fw::decode_image(bytes);
    EXPECT_FALSE(img.ok()) << bytes.size();
  }
}

// Opens a file the way image.from_path does, then reads it.
fw::Result<fw::Image> load_image_file(const std::string& path) {
  // O_NONBLOCK lets the open of a pipe return without waiting for a writer, and O_NOFOLLOW refuses
  // a symbolic link as the last part of the path. A failed open passes -1 on, and load_image_fd
  // has to answer that with an error.
  return fw::load_image_fd(
      fw::UniqueFd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)), path);
}

TEST(CoreImage, LoadsOnlyRegularFiles) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char dir_tmpl[] = "/tmp/core-image-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string file = dir + "/pic.png";
  const std::string fifo = dir + "/pipe";
  const std::string png = encoded("png", true);
  ASSERT_TRUE(g_file_set_contents(file.c_str(), png.data(), gssize(png.size()), nullptr));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  auto ok = load_image_file(file);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->width, 3u);
  // None of these may block or succeed: a pipe nobody writes, a directory, a device, nothing.
  for (const std::string& bad : {fifo, dir, std::string("/dev/zero"), dir + "/missing.png"}) {
    // Only the missing file fails at open. The pipe, the directory and the device can be opened
    // for reading, so their refusal has to come from looking at the descriptor.
    EXPECT_FALSE(load_image_file(bad).ok()) << bad;
  }
  g_unlink(file.c_str());
  g_unlink(fifo.c_str());
  g_rmdir(dir.c_str());
}

TEST(CoreImage, ResourcesBelongToTheirWindow) {
  fw::ResourceTable table;
  auto img = std::make_shared<const fw::Image>(fw::Image{1, 1, {1, 2, 3, 4}});
  const uint64_t a = table.add_image("main", img);
  const uint64_t b = table.add_image("private-1", img);
  const uint64_t c = table.add_image("main", img);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(table.image(a, "main"), img);
  EXPECT_EQ(table.image(a, "private-1"), nullptr);  // another window's handle names nothing
  EXPECT_FALSE(table.close(a, "private-1"));
  EXPECT_TRUE(table.close(a, "main"));
  EXPECT_FALSE(table.close(a, "main"));  // closed once only
  EXPECT_EQ(table.image(a, "main"), nullptr);
  // `a` is closed by now, so this removes `c`; `b` has another owner and is the one entry left.
  table.drop_owner("main");
  EXPECT_EQ(table.image(c, "main"), nullptr);
  EXPECT_EQ(table.image(b, "private-1"), img);
  EXPECT_EQ(table.size(), 1u);
  // Handles are never reused, so a stale handle cannot reach a newer image.
  EXPECT_GT(table.add_image("main", img), c);
}

}  // namespace

namespace {

// `jpeg` with an EXIF block that gives the orientation `o`, right after the start marker.
std::string with_orientation(const std::string& jpeg, int o) {
  // The length is given because the bytes contain zeros. With the orientation byte and seven zeros
  // the block comes to 26 bytes: the zeros fill the other three bytes of the entry's value and the
  // four-byte offset that says no directory follows.
  std::string tiff("II\x2a\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  tiff += char(o);
  tiff += std::string(7, '\0');
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xff\xe1";
  // The segment length counts its own two bytes, high byte first: the payload is 6 + 26 = 32, so
  // 34 is written.
  app1 += char((payload.size() + 2) >> 8);
  app1 += char((payload.size() + 2) & 0xff);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

}  // namespace

TEST(CoreImage, AppliesEmbeddedOrientationLikeGdkPixbuf) {
  const std::string plain = encoded("jpeg", false);
  for (int o = 1; o <= 8; ++o) {
    const std::string bytes = with_orientation(plain, o);
    auto img = fw::decode_image(bytes);
    ASSERT_TRUE(img.ok()) << o << ": " << img.error();
    // The oracle: gdk-pixbuf's own turn of the same decoded picture.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                        bytes.size(), nullptr));
    // Closing ends the decoding; the pixbuf is complete only after it.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* src = gdk_pixbuf_loader_get_pixbuf(loader);
    // Proves that the inserted block was read. Otherwise both sides could agree on a picture that
    // nobody turned.
    ASSERT_STREQ(gdk_pixbuf_get_option(src, "orientation"), std::to_string(o).c_str());
    // Returns a reference of its own, released below, while `src` belongs to the loader.
    // Orientations 5 to 8 swap the sides, so 3x2 becomes 2x3.
    GdkPixbuf* want = gdk_pixbuf_apply_embedded_orientation(src);
    const int w = gdk_pixbuf_get_width(want), h = gdk_pixbuf_get_height(want);
    ASSERT_EQ(img->width, uint32_t(w)) << o;
    ASSERT_EQ(img->height, uint32_t(h)) << o;
    const int ch = gdk_pixbuf_get_n_channels(want), stride = gdk_pixbuf_get_rowstride(want);
    const guint8* px = gdk_pixbuf_read_pixels(want);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          // The decoded image has four bytes per pixel and no row padding, while gdk-pixbuf's copy
          // goes by its own channel count and stride. Only the three colours are compared.
          EXPECT_EQ(img->rgba[(size_t(y) * w + x) * 4 + c], px[y * stride + x * ch + c])
              << "orientation " << o << " at " << x << "," << y;
        }
      }
    }
    g_object_unref(want);
    g_object_unref(loader);
  }
}

TEST(CoreImage, AcceptsOnlyFormatsPagesSend) {
  // Formats with a loader on the machine but outside the accepted set are refused by their
  // signature, whatever they hold; the accepted ones decode.
  for (const char* format : {"tiff", "tga"}) {
    gchar* buf = nullptr;
    gsize n = 0;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, 2, 2);
    gdk_pixbuf_fill(pb, 0x336699ff);
    // Where gdk-pixbuf cannot write the format, the body is skipped and `buf` stays null, which
    // g_free accepts.
    if (gdk_pixbuf_save_to_buffer(pb, &buf, &n, format, nullptr, nullptr)) {
      auto img = fw::decode_image(std::string(buf, n));
      ASSERT_FALSE(img.ok()) << format;
      EXPECT_NE(img.error().find("only PNG, JPEG, GIF, ICO and BMP"), std::string::npos)
          << img.error();
    }
    g_free(buf);
    g_object_unref(pb);
  }
  for (const char* format : {"png", "jpeg", "bmp", "ico"}) {
    auto img = fw::decode_image(encoded(format, false));
    ASSERT_TRUE(img.ok()) << format << ": " << img.error();
    EXPECT_EQ(img->width, 3u) << format;
  }
}
