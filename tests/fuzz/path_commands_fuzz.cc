// The path commands: texts a page passes to `path.*`. The input holds up to four parts,
// separated by NUL bytes.
#include "framework/core_path.h"

#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

// Compares whole segments between slashes, so "a..b" passes and "a/.." is caught. The bound is <=
// so that the segment after the last slash is looked at as well.
bool has_dot_dot_segment(std::string_view p) {
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One empty part from the start keeps parts.back() valid before the first byte, and lets empty
  // input still exercise the empty path.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size && parts.size() <= 4; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += char(data[i]);
    }
  }
  namespace path = fw::path;
  for (const auto& p : parts) {
    const std::string n = path::normalize(p);
    FUZZ_CHECK(path::normalize(n) == n, "normalising twice changes nothing");
    FUZZ_CHECK(path::is_absolute(n) == path::is_absolute(p), "absolute stays absolute");
    // Held for absolute paths only, since a relative path may have to keep a leading "..".
    if (path::is_absolute(p)) FUZZ_CHECK(!has_dot_dot_segment(n), "no .. above the root");
    (void)path::dirname(p);
    (void)path::basename(p, parts.size() > 1 ? parts[1] : std::string());
    (void)path::extname(p);
  }
  (void)path::join(parts);
  const std::string r = path::resolve(parts, "/cwd");
  FUZZ_CHECK(path::is_absolute(r) && !has_dot_dot_segment(r), "resolving ends absolute");
  if (parts.size() >= 2) {
    const std::string base = "/base/" + std::to_string(parts[0].size());
    auto below = path::below_base(base, parts[1]);
    if (below) {
      // The slash matters: with base "/base/3", a result of "/base/30/x" shares the prefix but
      // lies outside the base.
      FUZZ_CHECK(*below == base || below->starts_with(base + "/"), "stays under the base");
      FUZZ_CHECK(!has_dot_dot_segment(*below), "with no .. left");
    }
  }
  return 0;
}
