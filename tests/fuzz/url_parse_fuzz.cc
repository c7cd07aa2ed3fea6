// The address reader: whatever it accepts it writes back in a form it reads the same way, with
// a host a browser could report, and a host it calls the panel's is the panel's host in that
// written form too (so a look-alike never comes out as the panel's after a round trip).
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/address.h"
#include "platform/hosts.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = fw::parse_url(text);
  if (!url) return 0;
  const std::string href = url->href();
  for (char c : url->host) {
    const auto b = static_cast<unsigned char>(c);
    if (url->special() && !(url->host.front() == '[')) {
      FUZZ_CHECK(b > 0x20 && b < 0x7f, "a special host is printable ASCII");
      FUZZ_CHECK(std::string_view("#%/:<>?@[\\]^|").find(c) == std::string_view::npos,
                 "no forbidden character in a special host");
    }
    FUZZ_CHECK(!(b >= 'A' && b <= 'Z') || !url->special(), "a special host is lower case");
  }
  auto again = fw::parse_url(href);
  FUZZ_CHECK(again.has_value(), "the written form reads again");
  FUZZ_CHECK(again->href() == href, "the written form is stable");
  FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port,
             "the written form has the same origin");
  if (url->host == vetmo::kWebAppHost) {
    const std::string head = url->scheme + "://" + std::string(vetmo::kWebAppHost);
    FUZZ_CHECK(href.compare(0, head.size(), head) == 0, "the panel's host is written plainly");
    const char after = href.size() > head.size() ? href[head.size()] : '/';
    FUZZ_CHECK(after == '/' || after == ':' || after == '?' || after == '#',
               "nothing runs on after the panel's host");
  }
  return 0;
}
