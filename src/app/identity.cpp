/*
 * Reads the build number from the KOLU_BUILD environment variable, trimmed. It falls back to
 * kDefaultBuild when the variable is unset, is blank, carries a sign, is not wholly decimal,
 * overflows int or is not above zero.
 */
#include "app/identity.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace kolu::app {

int CurrentAppBuild() {
  const char* env = std::getenv("KOLU_BUILD");
  if (env == nullptr) return kDefaultBuild;
  std::string_view text = base::TrimSpace(env);
  if (text.empty() || text.front() == '+' || text.front() == '-') return kDefaultBuild;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return kDefaultBuild;
  return value;
}

}  // namespace kolu::app
