// The default window icon: 32 x 32 RGBA pixels in the program's constant data.
#pragma once

#include <array>
#include <cstdint>

namespace vetmo {

inline constexpr uint32_t kIconSize = 32;
extern const std::array<uint8_t, kIconSize * kIconSize * 4> kIconRgba;

}  // namespace vetmo
