// The sign-out stamp reader: the file any shell of the user (or anything else) wrote.
#include <stdlib.h>

#include <charconv>
#include <fstream>
#include <string>

#include "shared-signin/dir_stamp.h"
#include "shared-signin/text.h"

#include "fuzz_check.h"

namespace {

std::filesystem::path dir() {
  static const std::filesystem::path d = [] {
    char tmpl[] = "/tmp/stamp-fuzz-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
  }();
  return d;
}

// A stamp is a few dozen bytes at most; the reader gives up on a longer file.
constexpr size_t kLongestStamp = 64;

// What the file must read as: one decimal 64-bit integer, an optional sign, white space around.
int64_t expected(std::string_view text) {
  if (text.size() > kLongestStamp || !signin::is_utf8(text)) return 0;
  std::string_view t = signin::trim_unicode_space(text);
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-') || t.starts_with('+')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_text(data, size);
  {
    std::ofstream out(dir() / "signed-out-at", std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
  }
  FUZZ_CHECK(signin::read_signed_out_stamp(dir()) == expected(text),
             "the stamp reads as one decimal integer or 0");
  if (size >= 8) {
    int64_t v = 0;
    for (int i = 0; i < 8; ++i) v = int64_t(uint64_t(v) << 8 | data[i]);
    FUZZ_CHECK(signin::write_signed_out_stamp(dir(), v), "the stamp is written");
    FUZZ_CHECK(signin::read_signed_out_stamp(dir()) == v, "a written stamp reads back");
  }
  return 0;
}
