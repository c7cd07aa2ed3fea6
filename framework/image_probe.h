// What encoded picture bytes claim about their size, read from their headers before a decoder
// sees them: a decoder allocates the pixels as soon as it has read the size, so the size must be
// judged first.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/result.h"

namespace fw {

struct ImageClaim {
  const char* loader = "";  // the gdk-pixbuf module that decodes this format
  // The largest picture the decoder may allocate for, over every frame, entry or layer.
  uint64_t width = 0;
  uint64_t height = 0;
  // An upper bound of what the decoder allocates while decoding: its pixels and its own buffers.
  uint64_t decode_bytes = 0;
};

// PNG, JPEG, GIF, ICO and BMP only; any other bytes are refused. Pure, any thread.
Result<ImageClaim> probe_image(std::string_view bytes);

}  // namespace fw
