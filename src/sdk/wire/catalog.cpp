/*
 * Reports a fixed platform name, the build target's architecture picked by predefined compiler
 * macros, and focus allow-list membership.
 */
#include "sdk/wire/catalog.h"

#include <algorithm>

namespace kolu::sdk::wire {

std::string_view Platform() { return "linux"; }

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

bool IsFocusMethod(std::string_view method) {
  // The test is an exact, case-sensitive scan of the four allow-listed names.
  return std::find(kFocusAllowlist.begin(), kFocusAllowlist.end(), method) != kFocusAllowlist.end();
}

}  // namespace kolu::sdk::wire
