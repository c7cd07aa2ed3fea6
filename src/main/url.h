// Absolute URLs as the shell compares them: parsed with GLib's GUri, scheme and host lower-cased
// (the host in its ASCII, punycode form), default ports dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vetmo {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, punycode; empty when the address has none
  int port = -1;       // -1: the scheme's default
  std::string href;    // the normalised (serialised) form
};

// nullopt when `text` is not an absolute URL.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace vetmo
