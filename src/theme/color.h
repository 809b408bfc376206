#pragma once
// 8-bit RGBA colours and the small arithmetic the views need on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolu::theme {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kWhite{255, 255, 255, 255};
inline constexpr Color kBlack{0, 0, 0, 255};

// "#RRGGBB" (the "#" optional, blanks around allowed) as an opaque colour.
std::optional<Color> ParseHexColor(std::string_view text);
// "#RRGGBB" in upper case; alpha is not written.
std::string HexRGB(Color c);

Color WithAlpha(Color c, uint8_t alpha);
// The alpha scaled by f: (alpha/255)·f in single precision, clamped, rounded.
Color ScaleAlpha(Color c, float f);
// a laid over b by a's opacity; the result takes b's alpha.
Color CompositeOver(Color a, Color b);
// a moved t of the way toward b, alpha included.
Color MixToward(Color a, Color b, double t);

}  // namespace kolu::theme
