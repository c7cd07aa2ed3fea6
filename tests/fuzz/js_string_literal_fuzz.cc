// The script string literal of the start address and the boot language.
#include <glib.h>

#include <algorithm>
#include <optional>
#include <string>

#include "main/setup.h"

#include "fuzz_check.h"

namespace {

// The literal's value read back, by the script rules for the escapes the writer uses; nothing
// when the text is not one such literal.
std::optional<std::u32string> value_of(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return std::nullopt;
  if (!g_utf8_validate(lit.data(), gssize(lit.size()), nullptr)) return std::nullopt;
  std::u32string out;
  const char* p = lit.data() + 1;
  const char* end = lit.data() + lit.size() - 1;
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    p = g_utf8_next_char(p);
    if (c == '"' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) return std::nullopt;
    if (c != '\\') {
      out += char32_t(c);
      continue;
    }
    if (p >= end) return std::nullopt;
    const char e = *p++;
    if (e == '"' || e == '\\') {
      out += char32_t(e);
    } else if (e == 't' || e == 'r' || e == 'n') {
      out += e == 't' ? U'\t' : e == 'r' ? U'\r' : U'\n';
    } else if (e == 'u' && p < end && *p == '{') {
      const char* close = std::find(p, end, '}');
      if (close == end || close == p + 1) return std::nullopt;
      out += char32_t(std::stoul(std::string(p + 1, close), nullptr, 16));
      p = close + 1;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The input as UTF-8 with U+FFFD for each byte outside a well-formed sequence, by GLib's reader.
std::u32string expected(std::string_view in) {
  std::u32string out;
  size_t i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out += char32_t(in[i++]);
      continue;
    }
    size_t taken = 0;
    for (size_t n = 1; n <= 4 && i + n <= in.size() && !taken; ++n) {
      if (g_utf8_validate_len(in.data() + i, n, nullptr) &&
          g_utf8_strlen(in.data() + i, gssize(n)) == 1) {
        out += char32_t(g_utf8_get_char(in.data() + i));
        taken = n;
      }
    }
    if (!taken) out += U'\ufffd', taken = 1;
    i += taken;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz_text(data, size);
  const std::string lit = vetmo::js_string_literal(in);
  auto value = value_of(lit);
  FUZZ_CHECK(value.has_value(), "the output is one string literal");
  FUZZ_CHECK(*value == expected(in), "its value is the input, U+FFFD for each stray byte");
  return 0;
}
