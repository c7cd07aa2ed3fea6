#include "image_probe.h"

#include <algorithm>
#include <optional>

namespace fw {
namespace {

// Bounds-checked reads: every one answers nothing past the end.
struct Bytes {
  std::string_view b;
  std::optional<uint32_t> u8(uint64_t at) const {
    if (at >= b.size()) return std::nullopt;
    return uint8_t(b[at]);
  }
  std::optional<uint32_t> be16(uint64_t at) const {
    if (at + 2 > b.size()) return std::nullopt;
    return uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]);
  }
  std::optional<uint32_t> le16(uint64_t at) const {
    if (at + 2 > b.size()) return std::nullopt;
    return uint32_t(uint8_t(b[at + 1])) << 8 | uint8_t(b[at]);
  }
  std::optional<uint32_t> be32(uint64_t at) const {
    if (at + 4 > b.size()) return std::nullopt;
    return uint32_t(*be16(at)) << 16 | *be16(at + 2);
  }
  std::optional<uint32_t> le32(uint64_t at) const {
    if (at + 4 > b.size()) return std::nullopt;
    return uint32_t(*le16(at + 2)) << 16 | *le16(at);
  }
  // A signed 32-bit field by its size: some headers store a negative height for top-down rows.
  std::optional<uint64_t> le32_magnitude(uint64_t at) const {
    auto v = le32(at);
    if (!v) return std::nullopt;
    const int64_t s = int32_t(*v);
    return uint64_t(s < 0 ? -s : s);
  }
  bool starts_with(std::string_view sig) const { return b.starts_with(sig); }
};

const char kBroken[] = "the image could not be decoded: its header is broken or cut short";

// Products of claimed sizes: a side may take 32 bits, so they saturate instead of wrapping.
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

ImageClaim claim(const char* loader, uint64_t w, uint64_t h, uint64_t extra) {
  // Four bytes a pixel covers every pixel buffer the loaders make.
  return {loader, w, h, add(mul(mul(w, h), 4), extra)};
}

Result<ImageClaim> png(const Bytes& in) {
  // The first chunk must be IHDR; the decoder takes the size from it and nothing else.
  auto len = in.be32(8);
  auto w = in.be32(16), h = in.be32(20);
  if (!len || !w || !h || *len != 13 || in.b.substr(12, 4) != "IHDR") return Error{kBroken};
  // Two rows of at most 8 bytes a pixel (16-bit RGBA) for interlaced rows.
  return claim("png", *w, *h, mul(*w, 16));
}

Result<ImageClaim> jpeg(const Bytes& in) {
  // Walks the markers the way the decoder does: bytes before a 0xFF are skipped, 0xFF fill bytes
  // are skipped, and a 0xFF 0x00 pair is no marker. The first frame header gives the size; the
  // decoder refuses a second one.
  uint64_t p = 2;
  for (;;) {
    uint32_t m = 0;
    for (;;) {
      while (p < in.b.size() && uint8_t(in.b[p]) != 0xff) ++p;
      while (p < in.b.size() && uint8_t(in.b[p]) == 0xff) ++p;
      if (p >= in.b.size()) return Error{kBroken};
      m = *in.u8(p++);
      if (m != 0) break;
    }
    if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
      auto len = in.be16(p);
      auto h = in.be16(p + 3), w = in.be16(p + 5);
      auto comps = in.u8(p + 7);
      if (!len || !h || !w || !comps || *comps == 0 || *len < 8 + 3 * *comps) return Error{kBroken};
      uint32_t hmax = 1, vmax = 1;
      uint32_t hs[256], vs[256];
      for (uint32_t i = 0; i < *comps; ++i) {
        auto hv = in.u8(p + 9 + 3 * i);
        if (!hv) return Error{kBroken};
        hs[i] = *hv >> 4, vs[i] = *hv & 15;
        if (hs[i] < 1 || hs[i] > 4 || vs[i] < 1 || vs[i] > 4) return Error{kBroken};
        hmax = std::max(hmax, hs[i]), vmax = std::max(vmax, vs[i]);
      }
      // A file of several scans is decoded through whole-image buffers of DCT coefficients: 2
      // bytes a sample of each component, in whole blocks of whole MCUs.
      const uint64_t mcu_x = (uint64_t(*w) + 8 * hmax - 1) / (8 * hmax);
      const uint64_t mcu_y = (uint64_t(*h) + 8 * vmax - 1) / (8 * vmax);
      uint64_t coefficients = 0;
      for (uint32_t i = 0; i < *comps; ++i) coefficients += mcu_x * hs[i] * mcu_y * vs[i] * 128;
      return claim("jpeg", *w, *h, coefficients + uint64_t(*w) * 64 * *comps);
    }
    if (m == 0xd8 || m == 0xd9 || m == 0xda) return Error{kBroken};  // no frame header first
    if ((m >= 0xd0 && m <= 0xd7) || m == 0x01) continue;             // markers without a length
    auto len = in.be16(p);
    if (!len || *len < 2) return Error{kBroken};
    p += *len;
  }
}

// Skips a run of GIF sub-blocks; false when it runs past the end.
bool skip_sub_blocks(const Bytes& in, uint64_t& p) {
  for (;;) {
    auto n = in.u8(p++);
    if (!n) return false;
    if (*n == 0) return true;
    p += *n;
  }
}

Result<ImageClaim> gif(const Bytes& in) {
  auto sw = in.le16(6), sh = in.le16(8);
  auto flags = in.u8(10);
  if (!sw || !sh || !flags) return Error{kBroken};
  uint64_t p = 13;
  if (*flags & 0x80) p += 3u << ((*flags & 7) + 1);
  // The canvas covers the screen and every frame, wherever a frame is placed; each frame is
  // decoded into a buffer of its own size.
  uint64_t w = *sw, h = *sh, largest_frame = 0;
  while (p < in.b.size()) {
    const uint32_t c = *in.u8(p++);
    if (c == ';') break;
    if (c == '!') {
      ++p;  // the label
      if (!skip_sub_blocks(in, p)) break;
    } else if (c == ',') {
      auto x = in.le16(p), y = in.le16(p + 2), frame_w = in.le16(p + 4), frame_h = in.le16(p + 6);
      auto fflags = in.u8(p + 8);
      if (!x || !y || !frame_w || !frame_h || !fflags) break;
      w = std::max<uint64_t>(w, uint64_t(*x) + *frame_w);
      h = std::max<uint64_t>(h, uint64_t(*y) + *frame_h);
      largest_frame = std::max<uint64_t>(largest_frame, uint64_t(*frame_w) * *frame_h);
      p += 9;
      if (*fflags & 0x80) p += 3u << ((*fflags & 7) + 1);
      ++p;  // the LZW code size
      if (!skip_sub_blocks(in, p)) break;
    }
    // Any other byte is skipped, as the decoder skips it.
  }
  // The composed frame and the still picture taken from it, and one frame's colour indexes.
  return claim("gif", w, h, w * h * 4 + largest_frame * 4);
}

// Width and height that an ICO entry's picture data claims, where the data is there to read;
// false when its headers would make the loader gather more than the bytes given.
bool ico_entry_size(const Bytes& in, uint64_t off, uint64_t& w, uint64_t& h) {
  if (in.b.substr(std::min<uint64_t>(off, in.b.size()), 8) == "\x89PNG\r\n\x1a\n") {
    if (auto pw = in.be32(off + 16), ph = in.be32(off + 20); pw && ph) {
      w = std::max<uint64_t>(w, *pw), h = std::max<uint64_t>(h, *ph);
    }
    return true;
  }
  auto header = in.le32(off);
  if (!header) return true;
  // The loader gathers the entry's header and colour table in one buffer before it reads any of
  // it, however far the directory says they lie: both must lie within the bytes given.
  auto colours = in.le32(off + 32);
  if (!colours || off + 40 + uint64_t(*colours) * 4 > in.b.size()) return false;
  if (*header == 12) {
    if (auto bw = in.le16(off + 4), bh = in.le16(off + 6); bw && bh) {
      w = std::max<uint64_t>(w, *bw), h = std::max<uint64_t>(h, *bh);
    }
  } else if (auto bw = in.le32_magnitude(off + 4), bh = in.le32_magnitude(off + 8); bw && bh) {
    w = std::max(w, *bw), h = std::max(h, *bh);
  }
  return true;
}

Result<ImageClaim> ico(const Bytes& in) {
  auto count = in.le16(4);
  if (!count || *count == 0 || !in.u8(6 + 16 * uint64_t(*count) - 1)) return Error{kBroken};
  uint64_t w = 0, h = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t e = 6 + 16 * i;
    w = std::max<uint64_t>(w, *in.u8(e) ? *in.u8(e) : 256);
    h = std::max<uint64_t>(h, *in.u8(e + 1) ? *in.u8(e + 1) : 256);
    const uint64_t off = *in.le32(e + 12);
    if (off + 40 > in.b.size()) return Error{kBroken};
    if (!ico_entry_size(in, off, w, h)) return Error{kBroken};
  }
  return claim("ico", w, h, mul(w, 16));
}

Result<ImageClaim> bmp(const Bytes& in) {
  // The loader gathers the headers up to the pixel offset in one buffer before it reads them:
  // the offset and the header size must lie within the bytes given.
  auto pixels_at = in.le32(10);
  auto header = in.le32(14);
  if (!pixels_at || !header || *pixels_at > in.b.size() || 14 + uint64_t(*header) > in.b.size()) {
    return Error{kBroken};
  }
  uint64_t w = 0, h = 0;
  if (*header == 12) {
    auto bw = in.le16(18), bh = in.le16(20);
    if (!bw || !bh) return Error{kBroken};
    w = *bw, h = *bh;
  } else {
    auto bw = in.le32_magnitude(18), bh = in.le32_magnitude(22);
    if (!bw || !bh) return Error{kBroken};
    w = *bw, h = *bh;
  }
  // A row of the file at up to 4 bytes a pixel beside the picture.
  return claim("bmp", w, h, mul(w, 8));
}

}  // namespace

Result<ImageClaim> probe_image(std::string_view bytes) {
  const Bytes in{bytes};
  if (in.starts_with("\x89PNG\r\n\x1a\n")) return png(in);
  if (in.starts_with("\xff\xd8")) return jpeg(in);
  if (in.starts_with("GIF87a") || in.starts_with("GIF89a")) return gif(in);
  if (in.starts_with(std::string_view("\0\0\1\0", 4))) return ico(in);
  if (in.starts_with("BM")) return bmp(in);
  return Error{"the image could not be decoded: only PNG, JPEG, GIF, ICO and BMP are supported"};
}

}  // namespace fw
