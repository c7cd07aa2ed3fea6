#include "shared-signin/url.h"

#include "platform/hosts.h"

#include "shared-signin/text.h"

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

namespace {

// Every backslash up to the first '?' or '#' read as '/', as a browser reads an https path.
void backslashes_as_slashes(std::string& text) {
  for (char& c : text) {
    if (c == '?' || c == '#') return;
    if (c == '\\') c = '/';
  }
}

}  // namespace

std::string next_path(std::string_view url) {
  // Read the address as a browser does before anything else: it drops every TAB, LF and CR,
  // and before the query a backslash counts as '/'. Otherwise a path of '/', TAB, '/host' or
  // of '/', backslash, 'host' would pass the check below and land on another host.
  std::string s;
  s.reserve(url.size());
  for (char c : trim_unicode_space(url)) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  backslashes_as_slashes(s);
  if (size_t scheme = s.find("://"); scheme != std::string::npos) {
    s.erase(0, scheme + 3);
    // The separator may have stood in the query: what follows it becomes the path.
    backslashes_as_slashes(s);
  }
  size_t start = s.find_first_of("/?#");
  if (start == std::string::npos) return "/";
  std::string_view rest = std::string_view(s).substr(start);
  while (rest.size() > 1 && rest.substr(0, 2) == "//") rest.remove_prefix(1);
  std::string out;
  if (rest.front() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace signin
