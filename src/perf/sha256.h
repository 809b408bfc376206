#pragma once
// SHA-256 (FIPS 180-4) of a byte string, for naming cache files.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kolu::perf {

std::array<uint8_t, 32> Sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace kolu::perf
