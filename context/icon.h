// The default window icon: 32 x 32 RGBA pixels in the program's constant data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vetmo {

inline constexpr uint32_t kIconSize = 32;
inline constexpr size_t kIconBytes = size_t(kIconSize) * kIconSize * 4;
extern const std::array<uint8_t, kIconBytes> kIconRgba;

}  // namespace vetmo
