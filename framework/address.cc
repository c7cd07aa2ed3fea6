#include "framework/address.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fw {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The byte sets that the browser percent-encodes in each part of an address. Bytes above
// 0x7e (UTF-8 sequences included) are encoded in every part.
enum class Part { path, special_query, query, fragment, opaque };

bool encoded_in(Part part, unsigned char b) {
  if (b < 0x20 || b > 0x7e) return true;
  switch (part) {
    case Part::opaque:
      return false;
    case Part::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case Part::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case Part::special_query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case Part::path:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
             b == '{' || b == '}';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (encoded_in(part, b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
}

// Code points that no host may hold; a domain may hold neither these nor C0 controls, '%' and
// DEL. Checked on the host after it is decoded and mapped.
bool forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_byte(unsigned char b) {
  return forbidden_host_byte(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IPv4: the browser reads "1.2.3.4", but also "0x7f.1" and "017700000001" ----

// One part: decimal, hex with "0x", octal with a leading "0". nullopt when it is no number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything past 2^32 fails later; keep the value from wrapping meanwhile.
    v = v > (uint64_t(1) << 40) ? v : v * radix + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t addr = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// ---- IPv6: inside brackets, written back in the browser's compressed form ----

std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    g_snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Hosts ----

// The label separators of international names: ".", and the ideographic, full-width and
// half-width stops.
bool is_label_dot(gunichar c) { return c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61; }

bool ends_with_label_dot(const std::string& host) {
  const char* end = host.c_str() + host.size();
  const char* last = g_utf8_find_prev_char(host.c_str(), end);
  return last != nullptr && is_label_dot(g_utf8_get_char(last));
}

// What the browser's mapping refuses and GLib's would let through: the joiners U+200C and
// U+200D (outside the scripts that need them), and a label that begins with a combining mark.
// Characters the mapping removes without a trace (soft hyphen, zero-width space, word joiner,
// byte order mark, variation selectors and the like).
bool is_ignored(gunichar c) {
  return c == 0xad || c == 0x34f || c == 0x200b || c == 0x2060 || c == 0xfeff ||
         (c >= 0x180b && c <= 0x180d) || (c >= 0xfe00 && c <= 0xfe0f);
}

// A label made of nothing but such characters is refused as well: the two mappings disagree on
// whether it leaves an empty label behind.
bool unicode_labels_valid(const std::string& host) {
  bool label_start = true;
  bool only_ignored = false;
  for (const char* p = host.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == 0x200c || c == 0x200d) return false;
    if (is_label_dot(c)) {
      if (only_ignored) return false;
      label_start = true;
      continue;
    }
    if (is_ignored(c)) {
      if (label_start) only_ignored = true;
      continue;
    }
    if (label_start && g_unichar_ismark(c)) return false;
    label_start = false;
    only_ignored = false;
  }
  return !only_ignored;
}

// A label in its ASCII form "xn--..." must be the real encoding of a name that needs it: it
// decodes, holds a character outside ASCII, and encodes back to itself.
bool punycode_labels_valid(const std::string& ascii) {
  for (std::string_view label : split_dots(ascii)) {
    if (!label.starts_with("xn--")) continue;
    std::string text(label);
    g_autofree gchar* uni = g_hostname_to_unicode(text.c_str());
    bool ok = false;
    if (uni != nullptr && *uni != '\0' && !g_str_is_ascii(uni) &&
        std::strchr(uni, '.') == nullptr) {
      g_autofree gchar* back = g_hostname_to_ascii(uni);
      ok = back != nullptr && g_ascii_strcasecmp(back, text.c_str()) == 0;
    }
    if (!ok) return false;
  }
  return true;
}

// The host of a special address: decoded, mapped to ASCII, checked, read as IPv4 where it ends
// in a number. nullopt refuses the whole address; there is no fall-back to the raw text.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string decoded = percent_decode(input);
  if (!g_utf8_validate(decoded.data(), gssize(decoded.size()), nullptr)) return std::nullopt;
  std::string ascii;
  const bool plain = std::all_of(decoded.begin(), decoded.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    ascii = std::move(decoded);
  } else {
    if (!unicode_labels_valid(decoded)) return std::nullopt;
    // GLib drops a final dot where a browser keeps it, and "app.example." is not the host
    // "app.example": the final dots are mapped here and put back.
    size_t dots = 0;
    while (ends_with_label_dot(decoded)) {
      decoded.resize(
          size_t(g_utf8_find_prev_char(decoded.c_str(), decoded.c_str() + decoded.size()) -
                 decoded.c_str()));
      ++dots;
    }
    if (!decoded.empty()) {
      g_autofree gchar* mapped = g_hostname_to_ascii(decoded.c_str());
      if (mapped == nullptr) return std::nullopt;
      ascii = mapped;
    }
    ascii.append(dots, '.');
  }
  for (char& c : ascii) c = lower(c);
  if (ascii.empty()) return std::nullopt;
  for (char c : ascii) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || forbidden_domain_byte(b)) return std::nullopt;
  }
  if (!punycode_labels_valid(ascii)) return std::nullopt;
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// The host of another scheme's address: kept as written, percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (char c : input) {
    if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  append_encoded(out, input, Part::opaque);
  return out;
}

// ---- Paths ----

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  auto dot = [](std::string_view p) { return p == "." || p == "%2e" || p == "%2E"; };
  if (s.size() == 4 && s[0] == '.') return dot(s.substr(1));
  if (s.size() == 4 && s[3] == '.') return dot(s.substr(0, 3));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

// A hierarchical path: segments between "/" (and "\" for special schemes), with "." and ".."
// resolved as the browser resolves them.
std::string parse_path(std::string_view p, bool special) {
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  size_t i = (!p.empty() && is_sep(p[0])) ? 1 : 0;
  std::string buffer;
  for (;; ++i) {
    const bool end = i >= p.size();
    if (end || is_sep(p[i])) {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      append_encoded(buffer, p.substr(i, 1), Part::path);
    }
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out;
}

// Splits "path?query#fragment" and stores the three parts.
void read_tail(std::string_view rest, bool special, bool hierarchical, Url& url) {
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string f;
    append_encoded(f, rest.substr(hash + 1), Part::fragment);
    url.fragment = std::move(f);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string query;
    append_encoded(query, rest.substr(q + 1), special ? Part::special_query : Part::query);
    url.query = std::move(query);
    rest = rest.substr(0, q);
  }
  if (hierarchical) {
    url.path = (rest.empty() && !special) ? std::string() : parse_path(rest, special);
  } else {
    append_encoded(url.path, rest, Part::opaque);
  }
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
std::string clean_input(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return out;
}

// Reads "host[:port]" of an authority into `url`; false refuses the address.
bool read_authority(std::string_view auth, bool special, Url& url) {
  // Credentials are never part of an address this shell acts on.
  if (auth.find('@') != std::string_view::npos) return false;
  bool in_brackets = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    if (auth[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = auth.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
    if (!port.empty()) {
      size_t nz = port.find_first_not_of('0');
      std::string_view digits = nz == std::string_view::npos ? "0" : port.substr(nz);
      if (digits.size() > 5) return false;
      int value = std::stoi(std::string(digits));
      if (value > 65535) return false;
      url.port = value == default_port(url.scheme) ? -1 : value;
    }
    // A port without a host is no address.
    if (host.empty()) return false;
  }
  if (special) {
    if (url.scheme == "file") {
      if (colon != std::string_view::npos) return false;  // file addresses have no port
      if (host.empty()) return true;
      auto h = parse_special_host(host);
      if (!h) return false;
      url.host = *h == "localhost" ? std::string() : *h;
      return true;
    }
    if (host.empty()) return false;
    auto h = parse_special_host(host);
    if (!h) return false;
    url.host = std::move(*h);
    return true;
  }
  auto h = parse_opaque_host(host);
  if (!h) return false;
  url.host = std::move(*h);
  return true;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "https" || s == "http" || s == "wss" || s == "ws" || s == "ftp" || s == "file";
}

int default_port(std::string_view s) {
  if (s == "https" || s == "wss") return 443;
  if (s == "http" || s == "ws") return 80;
  if (s == "ftp") return 21;
  return -1;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//" + host;
    if (port >= 0) out += ":" + std::to_string(port);
  } else if (path.starts_with("//")) {
    // Written plainly, such a path would read back as a host: "/." keeps it a path.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  return !a.host.empty() && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<Url> parse_url(std::string_view text) {
  // Text that a C string would cut short, or that is no UTF-8, is no address we act on.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return std::nullopt;
  const std::string input = clean_input(text);
  std::string_view s = input;

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  Url url;
  url.scheme.reserve(colon);
  for (char c : s.substr(0, colon)) url.scheme += lower(c);
  std::string_view rest = s.substr(colon + 1);

  const bool special = url.special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Any run of slashes, either way round, leads to the host.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  url.has_authority = has_authority || url.scheme == "file";

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
      ++end;
    }
    if (!read_authority(rest.substr(0, end), special, url)) return std::nullopt;
    rest.remove_prefix(end);
    read_tail(rest, special, true, url);
  } else {
    const bool hierarchical = special || (!rest.empty() && rest.front() == '/');
    read_tail(rest, special, hierarchical, url);
  }
  return url;
}

}  // namespace fw
