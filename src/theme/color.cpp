/*
 * Parses and prints "#RRGGBB" colours and does the per-channel arithmetic on 8-bit RGBA values:
 * alpha replacement, alpha scaling, compositing one colour over another and linear mixing.
 */
#include "theme/color.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace kolu::theme {
namespace {

// Gives -1 for any character that is not a hex digit, so the caller can reject the whole text on
// one bad digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Clamps to 0..255 first, then rounds half up, so 127.5 becomes 128 and -3 becomes 0.
uint8_t RoundChannel(double v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(std::floor(v + 0.5));
}

}  // namespace

std::optional<Color> ParseHexColor(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Only the full six-digit form is accepted; three-digit shorthand such as "#FFF" and eight-digit
  // forms with alpha give nullopt.
  if (text.size() != 6) return std::nullopt;
  uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Color{bytes[0], bytes[1], bytes[2], 255};
}

std::string HexRGB(Color c) { return fmt::format("#{:02X}{:02X}{:02X}", c.R, c.G, c.B); }

Color WithAlpha(Color c, uint8_t alpha) {
  c.A = alpha;
  return c;
}

Color ScaleAlpha(Color c, float f) {
  // With A = 255 and f = 0.5, a is 0.5 and the stored alpha is floor(127.5 + 0.5) = 128; f above 1
  // saturates at 255 through the second branch.
  const float a = (static_cast<float>(c.A) / 255.0f) * f;
  if (a <= 0) {
    c.A = 0;
  } else if (a >= 1) {
    c.A = 255;
  } else {
    c.A = static_cast<uint8_t>(a * 255.0f + 0.5f);
  }
  return c;
}

Color CompositeOver(Color a, Color b) {
  const double alpha = a.A / 255.0;
  // a's alpha is only the blend weight, so an opaque a replaces b's channels entirely and a fully
  // transparent a leaves them unchanged.
  auto mix = [&](uint8_t x, uint8_t y) { return RoundChannel(x * alpha + y * (1 - alpha)); };
  return Color{mix(a.R, b.R), mix(a.G, b.G), mix(a.B, b.B), b.A};
}

Color MixToward(Color a, Color b, double t) {
  // t is not clamped, but RoundChannel clamps each channel, so t outside 0..1 extrapolates and
  // saturates at 0 or 255.
  auto mix = [&](uint8_t x, uint8_t y) { return RoundChannel(x * (1 - t) + y * t); };
  return Color{mix(a.R, b.R), mix(a.G, b.G), mix(a.B, b.B), mix(a.A, b.A)};
}

}  // namespace kolu::theme
