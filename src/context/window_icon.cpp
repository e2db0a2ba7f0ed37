#include "context/window_icon.hpp"

#include <array>
#include <cstddef>

namespace context {
namespace {

constexpr std::size_t kBytes = kWindowIconSize * kWindowIconSize * 4;

// A round badge in the product's teal, darker towards the rim, with a white
// "Z" across it; everything outside the circle is transparent.
constexpr std::array<unsigned char, kBytes> make_icon() {
  std::array<unsigned char, kBytes> px{};
  constexpr int n = static_cast<int>(kWindowIconSize);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance from the centre (15.5, 15.5), doubled to stay in integers.
      int dx = 2 * x + 1 - n, dy = 2 * y + 1 - n;
      int d2 = dx * dx + dy * dy;
      std::size_t i = static_cast<std::size_t>((y * n + x) * 4);
      if (d2 > (n - 1) * (n - 1)) continue;  // outside the badge: transparent
      int shade = d2 * 60 / ((n - 1) * (n - 1));
      unsigned char r = static_cast<unsigned char>(20 - shade / 6);
      unsigned char g = static_cast<unsigned char>(170 - shade);
      unsigned char b = static_cast<unsigned char>(160 - shade);
      bool top = y >= 8 && y <= 10 && x >= 9 && x <= 22;
      bool bottom = y >= 21 && y <= 23 && x >= 9 && x <= 22;
      // The diagonal from the top bar's right end to the bottom bar's left end.
      int diag = (x - 9) + (y - 8) - 14;
      bool stroke = y > 10 && y < 21 && diag >= -1 && diag <= 1;
      if (top || bottom || stroke) r = g = b = 255;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr std::array<unsigned char, kBytes> kPixels = make_icon();
static_assert(kPixels[3] == 0 && kPixels[kBytes - 1] == 0, "corners are transparent");
static_assert(kPixels[(16 * kWindowIconSize + 16) * 4 + 3] == 255, "the centre is opaque");

}  // namespace

const unsigned char* window_icon_pixels() { return kPixels.data(); }

}  // namespace context
