#include "url.h"

#include <glib.h>

namespace vetmo {

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  std::string s(text);
  // GUri stops at an embedded NUL; such text is no address.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  constexpr auto flags =
      GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_PARSE_RELAXED);
  // The web engine reads "\" as "/" where GLib reads it as an ordinary character, so the two
  // would see different hosts in "https://foreign.test\@app.vetmo.ir/": no such address is ours.
  if (s.find('\\') != std::string::npos) return std::nullopt;
  GUri* uri = g_uri_parse(s.c_str(), flags, nullptr);
  if (uri == nullptr) return std::nullopt;
  // Addresses with credentials are never the panel's; refusing them keeps user-info tricks out.
  if (g_uri_get_userinfo(uri) != nullptr) {
    g_uri_unref(uri);
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = g_uri_get_scheme(uri);
  for (char& c : out.scheme) c = g_ascii_tolower(c);
  if (const char* h = g_uri_get_host(uri); h != nullptr && *h != '\0') {
    char* decoded = g_uri_unescape_string(h, nullptr);
    char* ascii = decoded ? g_hostname_to_ascii(decoded) : nullptr;
    if (ascii == nullptr) {
      g_free(decoded);
      g_uri_unref(uri);
      return std::nullopt;
    }
    out.host = ascii;
    for (char& c : out.host) c = g_ascii_tolower(c);
    g_free(ascii);
    g_free(decoded);
  }
  out.port = g_uri_get_port(uri);
  // Scheme normalisation reports the default port; an address written without it has none.
  if ((out.scheme == "https" && out.port == 443) || (out.scheme == "http" && out.port == 80)) {
    out.port = -1;
  }
  const char* path = g_uri_get_path(uri);
  std::string p = path ? path : "";
  if (!out.host.empty() && p.empty()) p = "/";
  // Characters that may not stand in an address are percent-encoded; '%' stays as it is.
  char* esc_path = g_uri_escape_string(p.c_str(), "!$&'()*+,;=:@/%~", FALSE);
  const char* q = g_uri_get_query(uri);
  char* esc_query = q ? g_uri_escape_string(q, "!$&'()*+,;=:@/?%~", FALSE) : nullptr;
  const char* f = g_uri_get_fragment(uri);
  char* esc_frag = f ? g_uri_escape_string(f, "!$&'()*+,;=:@/?%~#", FALSE) : nullptr;
  char* joined = g_uri_join(G_URI_FLAGS_ENCODED, out.scheme.c_str(), nullptr,
                            out.host.empty() ? nullptr : out.host.c_str(), out.port, esc_path,
                            esc_query, esc_frag);
  out.href = joined ? joined : s;
  g_free(joined);
  g_free(esc_path);
  g_free(esc_query);
  g_free(esc_frag);
  g_uri_unref(uri);
  return out;
}

}  // namespace vetmo
