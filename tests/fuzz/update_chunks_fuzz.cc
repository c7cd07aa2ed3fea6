// Update chunks: the base64 pieces of an installer that the panel pushes, decoded and appended.
#include <glib.h>
#include <stdlib.h>

#include <string>

#include "framework/no_destructor.h"

#include "main/update_download.h"
#include "main/update_rules.h"

#include "fuzz_check.h"

namespace {

vetmo::DownloadSlot& slot() {
  static const bool tmpdir_set = [] {
    static char tmpl[] = "/tmp/update-fuzz-XXXXXX";
    return setenv("TMPDIR", mkdtemp(tmpl), 1) == 0;
  }();
  (void)tmpdir_set;
  static fw::NoDestructor<vetmo::DownloadSlot> s;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz_text(data, size);
  // Any bytes as a chunk: refused or decoded, never more than 3 bytes for each 4 read.
  std::string out;
  if (vetmo::decode_base64(in, out)) FUZZ_CHECK(out.size() <= in.size() / 4 * 3 + 2, "bounded");
  // The bytes themselves, encoded: read back exactly.
  gchar* encoded = g_base64_encode(data, size);
  FUZZ_CHECK(vetmo::decode_base64(encoded, out) && out == in, "base64 round trip");
  // Through the file: the chunk lands whole, and `received` counts it.
  auto& s = slot();
  auto path = vetmo::begin_download(s, "fuzz.deb", uint64_t(1) << 30);
  FUZZ_CHECK(path.ok(), "the download begins");
  auto first = vetmo::append_chunk(s, encoded);
  FUZZ_CHECK(first.ok() && first->received == size, "the chunk is counted whole");
  auto second = vetmo::append_chunk(s, in);
  if (second) FUZZ_CHECK(second->received >= size, "received only grows");
  g_free(encoded);
  return 0;
}
