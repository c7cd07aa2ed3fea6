#include "url.h"

#include <hosts.h>

#include "text.h"

namespace signin {

std::string session_url(std::string_view ticket, std::string_view next) {
  std::string url(vetmo::kWebAppOrigin);
  url += "/api/sso/session?ticket=";
  url += percent_encode(ticket);
  url += "&next=";
  url += percent_encode(next);
  return url;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string next_path(std::string_view url) {
  // Read the address as a browser does before anything else: it drops every TAB, LF and CR,
  // and before the query a '\\' counts as '/'. Otherwise "/\t/host" or "/\\host" would pass
  // the check below and land on another host.
  std::string clean;
  clean.reserve(url.size());
  bool in_path = true;
  for (char c : trim_unicode_space(url)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#') in_path = false;
    clean += in_path && c == '\\' ? '/' : c;
  }
  std::string_view s = clean;
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  size_t start = s.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  std::string_view rest = s.substr(start);
  while (rest.size() > 1 && rest.substr(0, 2) == "//") rest.remove_prefix(1);
  std::string out;
  if (rest.front() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace signin
