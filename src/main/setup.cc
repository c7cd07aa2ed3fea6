#include "main/setup.h"

#include <glib.h>

#include <cstdio>

#include "framework/address.h"
#include "scripts/page_scripts.h"

#include "main/download_slot.h"
#include "main/web_policy.h"
#include "signin/startup_handoff.h"
#include "signin/watch.h"

namespace vetmo {

std::string boot_language(const EnvReader& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v) continue;
    std::string part = v->substr(0, v->find_first_of("_.-@"));
    g_autofree char* lower = g_utf8_strdown(part.c_str(), static_cast<gssize>(part.size()));
    std::string code = lower ? lower : "";
    if (code.size() == 2) return code;
  }
  return {};
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0 when
// the first byte begins none (stray continuation, overlong form, surrogate, beyond U+10FFFF, or
// cut short).
size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = 0;
  char32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, min = 0x80, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, min = 0x800, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void append_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
  out += buf;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += char(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7f) {
      append_escape(out, b);
    } else if (b < 0x80) {
      out += char(b);
    } else {
      char32_t c = 0;
      const size_t n = utf8_sequence(text.substr(i), c);
      if (n == 0) {
        // Each byte outside a well-formed sequence stands alone, so the bytes after it are read
        // afresh and none of them reaches the script raw.
        append_escape(out, 0xfffd);
        ++i;
        continue;
      }
      // Printable characters stay as they are; invisible ones (controls, line and paragraph
      // separators, which also end a script line, and format characters) are escaped.
      if (g_unichar_iscntrl(c) || c == 0x2028 || c == 0x2029 ||
          g_unichar_type(c) == G_UNICODE_FORMAT) {
        append_escape(out, c);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string main_window_script(std::string_view start_address, std::string_view boot_lang) {
  std::string s = "window.__VQ_PANEL_URL=" + js_string_literal(start_address) + ";\n";
  s += "window.__VQ_BOOT_LANG=" + js_string_literal(boot_lang) + ";\n";
  s += page_scripts::kText;
  return s;
}

namespace {

// "http" at the start, in any letter case: the start-up accepts "HTTPS://..." as typed, and
// such an address must still load the panel, not the stub page.
bool is_web_address(std::string_view s) {
  return s.size() >= 4 && g_ascii_strncasecmp(s.data(), "http", 4) == 0;
}

}  // namespace

fw::App::SetupHook make_setup(std::string title, std::string start_address) {
  return [title = std::move(title), start = std::move(start_address)](fw::App& app) -> fw::Status {
    app.state().manage<DownloadSlot>();

    std::string load = run_startup_handoff(start);

    fw::WindowSpec desc;
    desc.label = std::string(kMainLabel);
    if (is_web_address(load)) {
      auto url = fw::parse_url(load);
      if (!url) return fw::Error{"invalid start address"};
      desc.url = url->href();
    } else {
      desc.app_page = "index.html";
    }
    desc.title = title;
    desc.width = 1280;
    desc.height = 800;
    desc.min_size = std::make_pair(480.0, 360.0);
    desc.maximized = true;
    desc.init_script = main_window_script(start, boot_language());

    auto win = app.build_window(desc);
    if (!win) return fw::Error{win.error()};

    // Queued to the loop, in this order, like every other web-view access.
    std::optional<std::string> host;
    if (is_web_address(start)) {
      if (auto u = fw::parse_url(start); u && !u->host.empty()) host = u->host;
    }
    std::string label = desc.label;
    app.post_to_main([&app, label] {
      if (fw::Window* w = app.find_window(label)) enable_webrtc_and_media(w->web_view());
    });
    if (is_web_address(start)) {
      app.post_to_main([&app, label, host] {
        if (fw::Window* w = app.find_window(label)) install_permission_policy(w->web_view(), host);
      });
    }

    start_signed_out_watch(app, label, start);
    return {};
  };
}

}  // namespace vetmo
