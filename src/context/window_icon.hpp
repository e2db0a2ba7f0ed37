#pragma once
// The default window icon: 32 x 32 RGBA pixels in the program's constant data.
#include <cstdint>

namespace context {

inline constexpr std::uint32_t kWindowIconSize = 32;
// width * height * 4 bytes, row by row, red, green, blue, alpha.
const unsigned char* window_icon_pixels();

}  // namespace context
