/*
 * Turns encoded picture bytes, an open file or raw pixels into a bounded RGBA image. A file is
 * read into memory and handed to the byte decoder, which judges the header's claim, feeds the
 * matching gdk-pixbuf loader piece by piece and copies the finished pixbuf out, turned upright.
 * Raw pixels skip the decoder and are only checked and moved. The same size check serves the
 * header's claim, the loader's own report, the finished pixbuf and raw input, and it runs before
 * each product of the sides is used.
 */
#include "image_decode.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image_probe.h"

namespace fw {
namespace {

Status check_dimensions(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return Error{"an image needs a width and height of at least 1"};
  // Each side is tested alone first so that the product cannot wrap: two sides of at most 2^24
  // give at most 2^48. Sides of 2^32 each would otherwise multiply to 0 and pass. 4096x4096 is
  // exactly the limit and is accepted.
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) {
    return Error{"the image is too large (at most " + std::to_string(kMaxImagePixels) + " pixels)"};
  }
  return {};
}

// The EXIF orientation (1 to 8) the loader found, 1 when none.
int embedded_orientation(GdkPixbuf* pb) {
  const char* o = gdk_pixbuf_get_option(pb, "orientation");
  // Only a single digit counts, so a text such as "10" falls back to 1, which leaves the picture
  // as stored.
  return o != nullptr && o[0] >= '1' && o[0] <= '8' && o[1] == '\0' ? o[0] - '0' : 1;
}

Result<Image> from_pixbuf(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb);
  const int h = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  // The copy below reads three or four one-byte samples per pixel, so any other layout would be
  // misread.
  if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || (channels != 3 && channels != 4) || w <= 0 ||
      h <= 0) {
    return Error{"the image has a pixel format that is not supported"};
  }
  if (Status s = check_dimensions(uint64_t(w), uint64_t(h)); !s) return Error{s.error()};
  // EXIF orientation belongs to the picture: a photo taken upright should read upright. It is
  // applied while copying, so no turned copy of the whole picture is made on the way.
  const int orientation = embedded_orientation(pb);
  // Orientations 5 to 8 swap rows and columns, so the output takes its width from the source
  // height.
  const bool turned = orientation >= 5;
  Image img;
  img.width = uint32_t(turned ? h : w);
  img.height = uint32_t(turned ? w : h);
  img.rgba.resize(size_t(w) * size_t(h) * 4);
  const size_t out_w = img.width;
  const guint8* pixels = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < h; ++y) {
    // Rows may carry padding, so the step is the stride and not w * channels; the product is
    // formed in size_t because it could overflow an int.
    const guint8* row = pixels + size_t(y) * size_t(stride);
    for (int x = 0; x < w; ++x) {
      size_t dx = size_t(x), dy = size_t(y);
      // Maps source (x, y) to its output place (dx, dy). With orientation 6, a 3x2 source becomes
      // 2x3: source (0, 0) lands at (1, 0), the top right, and (2, 1) lands at (0, 2), which is
      // byte offset (2 * 2 + 0) * 4 = 16.
      switch (orientation) {
        case 2:
          dx = size_t(w - 1 - x);
          break;
        case 3:
          dx = size_t(w - 1 - x), dy = size_t(h - 1 - y);
          break;
        case 4:
          dy = size_t(h - 1 - y);
          break;
        case 5:
          dx = size_t(y), dy = size_t(x);
          break;
        case 6:
          dx = size_t(h - 1 - y), dy = size_t(x);
          break;
        case 7:
          dx = size_t(h - 1 - y), dy = size_t(w - 1 - x);
          break;
        case 8:
          dx = size_t(y), dy = size_t(w - 1 - x);
          break;
        default:
          break;
      }
      const guint8* px = row + size_t(x) * size_t(channels);
      uint8_t* out = &img.rgba[(dy * out_w + dx) * 4];
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      out[3] = channels == 4 ? px[3] : 255;
    }
  }
  return img;
}

}  // namespace

Result<Image> image_from_rgba(std::vector<uint8_t> rgba, uint64_t width, uint64_t height) {
  if (Status s = check_dimensions(width, height); !s) return Error{s.error()};
  // The product cannot wrap here because the dimensions have already passed the check.
  if (rgba.size() != width * height * 4) {
    return Error{"the pixel data holds " + std::to_string(rgba.size()) + " bytes, but a " +
                 std::to_string(width) + "x" + std::to_string(height) + " RGBA image needs " +
                 std::to_string(width * height * 4)};
  }
  Image img;
  img.width = uint32_t(width);
  img.height = uint32_t(height);
  img.rgba = std::move(rgba);
  return img;
}

Result<Image> decode_image(std::string_view bytes) {
  if (bytes.empty()) return Error{"the image data is empty"};
  if (bytes.size() > kMaxEncodedImageBytes) return Error{"the image data is too large"};
  // The loaders allocate the pixels in the same write in which they read the size, so the size
  // is judged from the header first; the format is fixed from it too, so no other loader (of a
  // format nobody checked) can take the bytes.
  auto claim = probe_image(bytes);
  if (!claim) return Error{claim.error()};
  if (Status s = check_dimensions(claim->width, claim->height); !s) return Error{s.error()};
  // This can refuse a picture whose pixel count is allowed. A 4096x4096 JPEG with four
  // unsubsampled components claims 64 MiB of pixels, 128 MiB of coefficients and 1 MiB of row
  // buffers: 193 MiB against a limit of 192.
  if (claim->decode_bytes > kMaxDecodeBytes) {
    return Error{"the image is too large to decode (at most " +
                 std::to_string(kMaxDecodeBytes >> 20) + " MiB of decoder memory)"};
  }
  g_autoptr(GError) err = nullptr;
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type(claim->loader, &err);
  if (loader == nullptr) {
    return Error{std::string("the image format is not supported here: ") +
                 (err ? err->message : "no loader")};
  }
  // A second guard: a loader that reads a size the header walk missed stops at the next piece.
  struct Probe {
    bool too_large = false;
    std::string error;
  } probe;
  g_signal_connect(
      loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint w, gint h, gpointer data) {
        auto* p = static_cast<Probe*>(data);
        // A negative size is clamped to 0 so that the cast cannot make it huge; the check then
        // refuses it as empty, and the flag is set for that refusal too.
        Status s = check_dimensions(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)));
        if (!s) {
          p->too_large = true;
          p->error = s.error();
        }
      }),
      &probe);
  constexpr size_t kPiece = 64 * 1024;
  bool ok = true;
  // The signal handler runs inside the write call, so its flag is seen before the next piece goes
  // in. 150000 bytes go in as 65536, 65536 and 18928.
  for (size_t at = 0; at < bytes.size() && ok && !probe.too_large; at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                 &err);
  }
  // Closing reports a truncated or broken picture; after a failed write it only cleans up.
  g_autoptr(GError) close_err = nullptr;
  const bool closed =
      gdk_pixbuf_loader_close(loader, ok && !probe.too_large ? &close_err : nullptr);
  Result<Image> out = Error{"the image could not be decoded"};
  if (probe.too_large) {
    out = Error{probe.error};
  } else if (!ok || !closed) {
    GError* e = err ? err : close_err;
    out = Error{std::string("the image could not be decoded: ") + (e ? e->message : "unknown")};
  } else if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // The loader owns this pixbuf, so the pixels are copied out while the loader is still alive.
    out = from_pixbuf(pb);
  }
  // The handler holds a pointer to a local variable, so it is detached before that variable goes
  // out of scope.
  g_signal_handlers_disconnect_by_data(loader, &probe);
  return out;
}

Result<Image> load_image_fd(UniqueFd fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error{path + " is not a regular file"};
  }
  if (uint64_t(st.st_size) > kMaxEncodedImageBytes) {
    return Error{path + " is too large for an image"};
  }
  // The size seen by fstat fixes the buffer, so a file that grows meanwhile is not read beyond it.
  std::string bytes(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop early; the buffer is then cut to what arrived, and
    // an empty result is refused by the decoder.
    if (n <= 0) break;
    got += size_t(n);
  }
  fd.reset();
  bytes.resize(got);
  return decode_image(bytes);
}

}  // namespace fw
