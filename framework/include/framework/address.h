// The framework's one reader of absolute addresses. It reads them the way a web browser does
// (the WHATWG URL rules), so that what the shell decides about an address is what the engine
// will do with it: for the special schemes (http, https, ws, wss, ftp, file) a "\" counts as
// "/", tabs and newlines are dropped, hosts are percent-decoded, mapped to ASCII and held to
// the browser's forbidden-character rules, and path, query and fragment keep what the engine
// keeps ("\" in a query, a lone "%", quotes), percent-encoded as the engine encodes them.
//
// Two things are stricter than a browser, both refusing rather than guessing: an address with
// a user name or password, and text holding a NUL or bytes that are not UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fw {

struct Url {
  std::string scheme;  // lower case, without the ':'
  // Serialised: lower-case ASCII (international names in punycode), an IPv4 address in dotted
  // decimal, an IPv6 address in brackets. Empty when the address has no host.
  std::string host;
  int port = -1;  // -1: none given, or the scheme's default port
  std::string path;
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
  bool has_authority = false;           // written with "//" and a (possibly empty) host

  bool special() const;
  // The serialised address.
  std::string href() const;
};

// nullopt when `text` is no absolute address, or one this reader refuses.
std::optional<Url> parse_url(std::string_view text);

// The schemes a browser reads with hosts of its own rules: http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);
// 443 for https and wss, 80 for http and ws, 21 for ftp, else -1.
int default_port(std::string_view scheme);

// Same scheme, host and port, both with a host. Addresses without a host have an opaque
// origin, which is never the same as any other.
bool same_origin(const Url& a, const Url& b);

}  // namespace fw
