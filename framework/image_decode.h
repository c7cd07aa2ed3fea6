// Pictures as pages hand them over or name them: straight RGBA images, the bounds on what a
// page may have decoded, and the decoder. Pure image work, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"
#include "framework/unique_fd.h"

namespace fw {

// Straight (not premultiplied) RGBA pixels, rows top to bottom without padding.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Bounds on what a page may have decoded or stored: 16 Mi pixels (64 MiB of RGBA) per image, and
// 64 MiB of encoded input.
inline constexpr uint64_t kMaxImagePixels = uint64_t(1) << 24;
inline constexpr uint64_t kMaxEncodedImageBytes = uint64_t(64) << 20;
// What a decoder may allocate for one picture, judged from its header before it starts: with the
// RGBA copy made afterwards, one decode stays within 256 MiB.
inline constexpr uint64_t kMaxDecodeBytes = uint64_t(192) << 20;

// Checks that `rgba` holds exactly width * height * 4 bytes of a non-empty image in bounds.
Result<Image> image_from_rgba(std::vector<uint8_t> rgba, uint64_t width, uint64_t height);
// Decodes PNG, JPEG, GIF, ICO or BMP. The size that the header claims is judged before a decoder
// sees the bytes, so an oversized picture is refused before its pixels are allocated.
Result<Image> decode_image(std::string_view bytes);
// Reads an open regular file (never a device or pipe) of bounded size and decodes it; `path`
// names it in error texts.
Result<Image> load_image_fd(UniqueFd fd, const std::string& path);

}  // namespace fw
