#pragma once
// Unicode character classes shared by the matchers (file search, symbol
// names, the palette's word starts).

namespace kolu::base {

// A Unicode letter (Lu, Ll, Lt, Lm, Lo) or decimal digit (Nd).
bool IsLetterOrDigit(char32_t cp);

}  // namespace kolu::base
