// The pure rules of the window commands: sizes, clamps and window labels.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace vetmo {

struct WindowSize {
  double width;
  double height;
  bool operator==(const WindowSize&) const = default;
};

// The lower bound first, then the upper one; values inside the range are kept as they are.
inline double clamp_size(double value, double lo, double hi) {
  return std::min(std::max(lo, value), hi);
}

// "size" of the window control: 1280 x 800 unless given, within 320..7680 x 240..4320.
inline WindowSize window_ctl_size(std::optional<double> width, std::optional<double> height) {
  return {clamp_size(width.value_or(1280), 320, 7680), clamp_size(height.value_or(800), 240, 4320)};
}

// A further window: 1280 x 800 unless given, within 480..7680 x 360..4320.
inline WindowSize open_window_size(std::optional<double> width, std::optional<double> height) {
  return {clamp_size(width.value_or(1280), 480, 7680), clamp_size(height.value_or(800), 360, 4320)};
}

inline constexpr std::string_view kDefaultWindowLabel = "vetmo-game";
inline constexpr size_t kMaxWindowLabel = 48;

// The label of a further window: only A-Z, a-z, 0-9, "_" and "-" are kept, at most 48 of them;
// nothing kept gives the default label.
inline std::string open_window_label(std::optional<std::string_view> given) {
  std::string out;
  for (char c : given.value_or(kDefaultWindowLabel)) {
    if (out.size() == kMaxWindowLabel) break;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (keep) out += c;
  }
  if (out.empty()) out = kDefaultWindowLabel;
  return out;
}

// The title of a further window when the page gives none: the platform's name in Persian.
inline constexpr std::string_view kDefaultWindowTitle = "وتمو";

// The init script of a further window: the panel address global, then the page scripts.
std::string extra_window_script();

}  // namespace vetmo
