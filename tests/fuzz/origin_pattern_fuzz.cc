// Origin patterns: an address is admitted by the platform's grant patterns only when its host
// is one the grants name, over https on the default port. Input: an address, or a pattern, a
// line feed and an address (then the pattern, when it compiles, is held to the same rule).
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/acl.h"
#include "framework/address.h"
#include "platform/hosts.h"

#include "fuzz_check.h"

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Holds `pattern` to its own host rule for `address`.
void check_match(const fw::UrlPattern& pattern, std::string_view scheme, std::string_view host_glob,
                 std::string_view address) {
  if (!pattern.matches(address)) return;
  auto url = fw::parse_url(address);
  FUZZ_CHECK(url.has_value(), "an admitted address reads");
  FUZZ_CHECK(url->scheme == scheme, "admitted over the pattern's scheme only");
  FUZZ_CHECK(url->port == -1 || url->port == fw::default_port(scheme),
             "admitted on the default port only");
  auto glob = fw::Glob::compile(host_glob);
  FUZZ_CHECK(glob && glob->matches(url->host), "the admitted host is the pattern's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto app = fw::UrlPattern::compile("https://" + std::string(vetmo::kWebAppHost));
  static const auto www = fw::UrlPattern::compile("https://" + std::string(vetmo::kNamedSubHost));
  static const auto any =
      fw::UrlPattern::compile("https://*." + std::string(vetmo::kPlatformDomain));
  FUZZ_CHECK(app && www && any, "the grant patterns compile");

  const size_t nl = text.find('\n');
  const std::string_view address = nl == std::string_view::npos ? text : text.substr(nl + 1);
  check_match(*app, "https", vetmo::kWebAppHost, address);
  check_match(*www, "https", vetmo::kNamedSubHost, address);
  check_match(*any, "https", "*." + std::string(vetmo::kPlatformDomain), address);
  if (any->matches(address)) {
    auto url = fw::parse_url(address);
    FUZZ_CHECK(ends_with(url->host, "." + std::string(vetmo::kPlatformDomain)),
               "a sub-host of the platform's domain");
  }

  if (nl != std::string_view::npos) {
    const std::string_view pattern_text = text.substr(0, nl);
    if (auto p = fw::UrlPattern::compile(pattern_text)) {
      auto read = fw::parse_url(pattern_text);
      FUZZ_CHECK(read.has_value(), "a compiled pattern reads as an address");
      check_match(*p, read->scheme, read->host, address);
    }
  }
  return 0;
}
