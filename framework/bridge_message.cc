/*
 * Turns the text of one page call into a BridgeMessage and builds the text of the answer.
 * read_bridge_message consumes its view from the front: the take_ helpers cut off what they have
 * read, so the steps must run in the order of the format. utf8_bytes_of_units turns the page's
 * UTF-16 lengths into byte lengths. A mismatch at any step ends the read with the same malformed
 * error.
 */
#include "bridge_message.h"

#include <glib.h>

#include <cstring>

namespace fw {
namespace {

// Reads "DIGITS " from the front of `s`.
std::optional<uint64_t> take_number(std::string_view& s) {
  uint64_t n = 0;
  size_t i = 0;
  // Nineteen digits always fit in 64 bits; a twentieth is left unread and then fails the check for
  // the space.
  for (; i < s.size() && i < 19 && s[i] >= '0' && s[i] <= '9'; ++i)
    n = n * 10 + uint64_t(s[i] - '0');
  if (i == 0 || i >= s.size() || s[i] != ' ') return std::nullopt;
  s.remove_prefix(i + 1);
  return n;
}

// Reads "UNITS TEXT" from the front of `s`.
std::optional<std::string_view> take_text(std::string_view& s) {
  auto units = take_number(s);
  if (!units) return std::nullopt;
  // For "8 app.namej{}" this yields 8 bytes, so "app.name" is returned and "j{}" remains in `s`.
  size_t bytes = utf8_bytes_of_units(s, *units);
  if (bytes == std::string_view::npos) return std::nullopt;
  std::string_view out = s.substr(0, bytes);
  s.remove_prefix(bytes);
  return out;
}

std::optional<nlohmann::json> parse_json(std::string_view s) {
  if (s == "{}") return nlohmann::json::object();  // most calls
  auto v = nlohmann::json::parse(s.begin(), s.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string decode_base64(std::string_view s) {
  // Room for three bytes per four characters plus a partial group; the resize below trims it to
  // what was written.
  std::string out(s.size() / 4 * 3 + 3, '\0');
  gint state = 0;
  guint save = 0;
  gsize n = g_base64_decode_step(s.data(), s.size(), reinterpret_cast<guchar*>(out.data()), &state,
                                 &save);
  out.resize(n);
  return out;
}

}  // namespace

size_t utf8_bytes_of_units(std::string_view s, size_t units) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, u = 0;
  while (u < units) {
    // Long runs of ASCII, eight bytes at a time: one byte, one unit.
    if (units - u >= 8 && n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        u += 8;
        continue;
      }
    }
    if (i >= n) return std::string_view::npos;
    unsigned char c = p[i];
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    size_t width = len == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    // For an ASCII letter followed by a four-byte emoji, 3 units give 5 bytes, while 2 units would
    // cut the surrogate pair and give npos.
    if (len == 0 || n - i < len || units - u < width) return std::string_view::npos;
    i += len;
    u += width;
  }
  return i;
}

Result<BridgeMessage> read_bridge_message(std::string_view s, uint64_t& id,
                                          std::span<const std::string_view> longs) {
  id = 0;
  const Error malformed{std::string(kMalformedText)};
  BridgeMessage m;
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return malformed;
  m.top_frame = s[0] == '1';
  size_t eol = s.find('\n');
  if (eol == std::string_view::npos) return malformed;
  m.origin.assign(s.substr(1, eol - 1));
  s.remove_prefix(eol + 1);

  auto number = take_number(s);
  if (!number) return malformed;
  id = m.id = *number;
  auto name = take_text(s);
  if (!name || s.empty()) return malformed;
  m.command.assign(*name);

  char kind = s[0];
  s.remove_prefix(1);
  if (kind != 'l' && !longs.empty()) return malformed;
  if (kind == 'j') {
    auto args = parse_json(s);
    if (!args) return malformed;
    m.args = std::move(*args);
  } else if (kind == 'r') {
    m.raw_body = decode_base64(s);
    m.args = nullptr;
  } else if (kind == 'l') {
    auto count = take_number(s);
    // Keys and posted strings are paired by position, so their counts must agree before any pair
    // is stored.
    if (!count || *count != longs.size()) return malformed;
    auto head = take_text(s);
    if (!head) return malformed;
    auto args = parse_json(*head);
    // The string keys added below need an object; on an array, for instance, json's operator[]
    // would throw.
    if (!args || !args->is_object()) return malformed;
    m.args = std::move(*args);
    for (std::string_view value : longs) {
      auto key = take_text(s);
      if (!key) return malformed;
      m.args[std::string(*key)] = std::string(value);
    }
    if (!s.empty()) return malformed;
  } else {
    return malformed;
  }
  return m;
}

std::string bridge_answer(uint64_t id, bool ok, std::string_view payload) {
  std::string out = std::to_string(id);
  // The payload follows the flag with no space between: JSON null for call 7 reads "7 1null".
  out += ok ? " 1" : " 0";
  const char* end = nullptr;
  if (g_utf8_validate_len(payload.data(), payload.size(), &end)) {
    out.append(payload);
  } else {
    // GLib allocates this copy, so it must be released with g_free.
    char* valid = g_utf8_make_valid(payload.data(), gssize(payload.size()));
    out += valid;
    g_free(valid);
  }
  return out;
}

}  // namespace fw
