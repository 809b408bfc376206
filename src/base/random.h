#pragma once
// Bytes from the kernel's random source, and their hexadecimal form.

#include <cstdint>
#include <span>
#include <string>

namespace kolu::base {

// Fills buf completely; false when the random source fails.
[[nodiscard]] bool FillRandom(std::span<uint8_t> buf);

// Two lower-case hexadecimal digits per byte.
std::string HexLower(std::span<const uint8_t> bytes);

}  // namespace kolu::base
