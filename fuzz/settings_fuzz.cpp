// Arbitrary bytes as the settings document: decoding never crashes, and a
// document that decodes encodes to a form that decodes to the same form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto settings = kolu::config::DecodeSettings(input);
  if (!settings) return 0;
  std::string encoded = kolu::config::EncodeSettings(*settings);
  auto again = kolu::config::DecodeSettings(encoded);
  if (!again) std::abort();
  if (kolu::config::EncodeSettings(*again) != encoded) std::abort();
  return 0;
}
