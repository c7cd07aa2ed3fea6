#include "framework/acl.h"

#include <algorithm>
#include <cstdint>

#include "framework/address.h"
#include "framework/core_catalog.h"

namespace fw {
namespace {

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
}

// Characters that no host of a pattern may hold.
bool is_forbidden_host_char(unsigned char c) {
  constexpr std::string_view kDelimiters = "#%/:<>?@[\\]^|";
  return c <= 0x20 || c >= 0x7f || kDelimiters.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// ---- Glob ----

std::optional<Glob> Glob::compile(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  Glob g;
  g.text_ = std::string(pattern);
  g.leading_star_ = pattern.front() == '*';
  g.trailing_star_ = pattern.back() == '*';
  // pieces_ holds every run between stars, empty runs included, so that pieces_.size() - 1 is
  // the number of stars and the first and last runs are the anchored prefix and suffix.
  size_t start = 0;
  while (true) {
    const size_t star = pattern.find('*', start);
    g.pieces_.emplace_back(pattern.substr(start, star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return g;
}

bool Glob::matches(std::string_view text) const {
  if (pieces_.size() == 1) return text == pieces_.front();
  const std::string& head = pieces_.front();
  const std::string& tail = pieces_.back();
  if (text.size() < head.size() + tail.size()) return false;
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;
  // With only "*" as a wildcard, taking each middle run at its leftmost place is exact: an
  // earlier place never leaves less room for the runs after it.
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const size_t at = rest.find(pieces_[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces_[i].size());
  }
  return true;
}

// ---- URL patterns ----

std::optional<UrlOrigin> parse_url_origin(std::string_view url) {
  auto u = parse_url(url);
  if (!u || u->host.empty()) return std::nullopt;
  return UrlOrigin{u->scheme, u->host, u->port == -1 || u->port == default_port(u->scheme)};
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  const size_t sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(pattern.substr(0, sep));
  const bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
  if (!scheme_ok) return std::nullopt;
  lower_ascii(scheme);

  std::string_view rest = pattern.substr(sep + 3);
  const size_t host_end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, host_end));
  std::string_view path = host_end == std::string_view::npos ? "" : rest.substr(host_end);
  // Only whole-origin patterns are supported: every path, query and fragment matches, so a
  // pattern that tries to narrow them would be silently wider than it reads.
  if (!(path.empty() || path == "/" || path == "/*")) return std::nullopt;
  // A port or user info in the pattern is refused for the same reason; an empty host or one
  // with characters no host may hold never matches anything.
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c != '*' && is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  lower_ascii(host);
  // The pattern's host is the host the address reader finds in it, or the pattern is refused.
  auto read = parse_url(pattern);
  if (!read || read->scheme != scheme || read->host != host) return std::nullopt;

  auto glob = Glob::compile(host);
  if (!glob) return std::nullopt;
  UrlPattern p;
  p.text_ = std::string(pattern);
  p.scheme_ = std::move(scheme);
  p.host_ = std::move(*glob);
  return p;
}

bool UrlPattern::matches(const UrlOrigin& origin) const {
  return origin.default_port && origin.scheme == scheme_ && host_.matches(origin.host);
}

bool UrlPattern::matches(std::string_view url) const {
  const auto origin = parse_url_origin(url);
  return origin && matches(*origin);
}

// ---- The access check ----

bool AccessAuthority::admits(std::string_view command, std::string_view window_label,
                             std::string_view webview_label, const CallOrigin& origin) const {
  // The caller's address is parsed at most once, and only when a remote grant asks for it.
  bool parsed = false;
  std::optional<UrlOrigin> remote;
  auto origin_matches = [&](const CommandOrigin& want) {
    if (origin.local || want.local) return origin.local && want.local;
    if (!want.remote) return false;
    if (!parsed) {
      remote = parse_url_origin(origin.url);
      parsed = true;
    }
    return remote && want.remote->matches(*remote);
  };
  auto any_glob = [](const std::vector<Glob>& globs, std::string_view label) {
    return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
  };
  auto grant_matches = [&](const CommandGrant& g) {
    return (any_glob(g.windows, window_label) || any_glob(g.webviews, webview_label)) &&
           origin_matches(g.origin);
  };
  auto listed = [&](const GrantTable& table) {
    const auto it = table.find(command);
    return it != table.end() && std::any_of(it->second.begin(), it->second.end(), grant_matches);
  };

  if (listed(denied)) return false;
  // An application that declares no manifest of its own commands leaves them unchecked for its
  // own packaged pages; core commands are always held to the grants.
  if (!has_app_manifest && origin.local && !find_core_command(command)) return true;
  return listed(grants);
}

bool AdmissionCache::admits(const AccessAuthority& acl, std::string_view command,
                            std::string_view window_label, std::string_view webview_label,
                            const CallOrigin& origin) {
  // Each part goes in with its length in front, so no two calls share a key whatever their
  // texts hold.
  key_.clear();
  auto put = [this](std::string_view part) {
    const uint32_t n = uint32_t(part.size());
    key_.append(reinterpret_cast<const char*>(&n), sizeof n).append(part);
  };
  put(command);
  put(window_label);
  put(webview_label);
  key_.push_back(origin.local ? 'L' : 'R');
  if (!origin.local) put(origin.url);
  if (admitted_.contains(key_)) return true;
  if (!acl.admits(command, window_label, webview_label, origin)) return false;
  if (admitted_.size() >= kLimit) admitted_.clear();
  admitted_.insert(key_);
  return true;
}

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  if (id.empty() || id.back() != '-') id.push_back('-');
  id.reserve(id.size() + command.size());
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

std::string acl_refusal_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command).append(" not allowed by ACL");
  return text;
}

}  // namespace fw
