// The pure rules of the self-update: installer names and kinds, the chunk decoder and the
// progress figure.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace vetmo {

inline constexpr size_t kMaxInstallerName = 128;

// Accepted endings, tested in this order on the lower-cased name.
inline constexpr std::array<std::string_view, 4> kInstallerSuffixes = {".exe", ".msi", ".appimage",
                                                                       ".deb"};

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The file name an installer is stored under: the last path part of `filename`, reduced to
// A-Z, a-z, 0-9, "-", "." and "_", without dots at either end, 1 to 128 bytes, with a known
// ending. The name keeps its letter case.
inline fw::Result<std::string> installer_name(std::string_view filename) {
  size_t cut = filename.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? filename : filename.substr(cut + 1);
  std::string name;
  for (char c : last) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    if (keep) name += c;
  }
  size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) {
    name.clear();
  } else {
    name = name.substr(first, name.find_last_not_of('.') - first + 1);
  }
  if (name.empty() || name.size() > kMaxInstallerName) return fw::Error{"bad installer name"};
  std::string lower = ascii_lower(name);
  for (std::string_view suffix : kInstallerSuffixes) {
    if (lower.ends_with(suffix)) return name;
  }
  return fw::Error{"unsupported installer kind"};
}

// How an installer is started, by its ending.
enum class InstallerKind {
  kWindows,   // ".exe", ".msi": the file itself with "/S", "/UPDATE", "/R"
  kAppImage,  // ".appimage": made executable, then the file itself
  kOpener,    // anything else (".deb"): handed to xdg-open
};

inline InstallerKind installer_kind(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower.ends_with(".exe") || lower.ends_with(".msi")) return InstallerKind::kWindows;
  if (lower.ends_with(".appimage")) return InstallerKind::kAppImage;
  return InstallerKind::kOpener;
}

namespace detail {

inline constexpr int8_t kSkip = -2;
inline constexpr int8_t kEnd = -3;
inline constexpr int8_t kBad = -1;

constexpr std::array<int8_t, 256> make_base64_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
  }
  for (char c : {'\t', '\n', '\r', ' '}) t[static_cast<unsigned char>(c)] = kSkip;
  t[static_cast<unsigned char>('=')] = kEnd;
  return t;
}

inline constexpr std::array<int8_t, 256> kBase64Table = make_base64_table();

}  // namespace detail

// Decodes standard base64 into `out` (replacing its content). Tab, line feed, carriage return
// and space are skipped; the first "=" ends the input; padding is optional and bits left over
// at the end are dropped. False, with `out` unspecified, on any other character.
inline bool decode_base64(std::string_view in, std::string& out) {
  out.resize(in.size() / 4 * 3 + 3);
  char* dst = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  const auto& table = detail::kBase64Table;
  uint32_t acc = 0;
  int bits = 0;
  while (p < end) {
    // Whole groups of four symbols while nothing is pending: the common case of a chunk.
    if (bits == 0) {
      while (end - p >= 4) {
        int32_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
        if ((a | b | c | d) < 0) break;
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        dst[0] = char(v >> 16);
        dst[1] = char(v >> 8);
        dst[2] = char(v);
        dst += 3;
        p += 4;
      }
      if (p == end) break;
    }
    int8_t v = table[*p++];
    if (v >= 0) {
      acc = (acc << 6) | uint32_t(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        *dst++ = char((acc >> bits) & 0xff);
      }
    } else if (v == detail::kEnd) {
      break;
    } else if (v == detail::kBad) {
      return false;
    }
  }
  out.resize(size_t(dst - out.data()));
  return true;
}

// The progress figure of the update event: -1 while the total is unknown, else the share
// received in whole percent, rounded half away from zero and never above 100.
inline int32_t progress_percent(uint64_t received, uint64_t total) {
  if (total == 0) return -1;
  double p = std::round(double(received) / double(total) * 100.0);
  return p > 100.0 ? 100 : int32_t(p);
}

}  // namespace vetmo
