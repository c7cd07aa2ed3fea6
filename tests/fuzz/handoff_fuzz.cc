// The hand-off address and `next`: built from the start address, which comes from the command
// line.
#include "shared-signin/url.h"

#include <string>

#include "fuzz_check.h"

namespace {

// `next` as a browser reads it: TAB, LF and CR are dropped and "\" counts as "/".
std::string as_browser_reads(std::string_view next) {
  std::string out;
  for (char c : next) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c == '\\' ? '/' : c;
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz_text(data, size);
  const std::string next = signin::next_path(in);
  const std::string read = as_browser_reads(next);
  FUZZ_CHECK(read.starts_with('/'), "next starts with /");
  FUZZ_CHECK(read.size() == 1 || read[1] != '/', "and only one: the landing stays on the origin");

  // Percent-encoding keeps only unreserved bytes and reads back to its input.
  const std::string enc = signin::percent_encode(in);
  std::string back;
  for (size_t i = 0; i < enc.size(); ++i) {
    const char c = enc[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < enc.size() && hex(enc[i + 1]) >= 0 && hex(enc[i + 2]) >= 0, "%XX");
      back += char(hex(enc[i + 1]) * 16 + hex(enc[i + 2]));
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    FUZZ_CHECK(unreserved, "only unreserved bytes stay");
    back += c;
  }
  FUZZ_CHECK(back == in, "percent-encoding round trip");

  const std::string url = signin::session_url(in, next);
  FUZZ_CHECK(url.find_first_of("#\\ \t\r\n") == std::string::npos, "one query, nothing else");
  return 0;
}
