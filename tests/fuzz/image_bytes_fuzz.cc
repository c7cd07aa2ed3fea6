// Image bytes: what a page hands to `image.from_bytes`. The run's allocation limit (256 MiB for
// any one block) and its memory limit check that no claim gets its pixels allocated.
#include "framework/image_decode.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = fw::decode_image(fuzz_text(data, size));
  if (!img) return 0;
  FUZZ_CHECK(uint64_t(img->width) * img->height <= fw::kMaxImagePixels, "within the bound");
  FUZZ_CHECK(img->rgba.size() == size_t(img->width) * img->height * 4, "whole RGBA rows");
  return 0;
}
