#pragma once
// Process-wide catalogue of user-visible texts in four languages. Lookups are
// lock-free: writers (Register, SetLocale) build a new immutable snapshot and
// publish it atomically; readers load the current one.
//
// T(key): the key's text in the current locale, else its English text, else
// the key itself.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace kolu::i18n {

using Locale = std::string;
inline constexpr std::string_view kEn = "en";
inline constexpr std::string_view kJa = "ja";
inline constexpr std::string_view kZhHans = "zh-Hans";
inline constexpr std::string_view kZhHant = "zh-Hant";

// An empty text means no translation for that language.
struct Entry {
  std::string En;
  std::string ZhHans;
  std::string ZhHant;
  std::string Ja;
};

using Entries = std::map<std::string, Entry, std::less<>>;

// "en", "ja", "zh-Hans" or "zh-Hant"; every unrecognised tag gives "zh-Hans".
Locale ResolveLocale(std::string_view tag);
void SetLocale(std::string_view tag);
Locale CurrentLocale();
// Merges entries (later registrations win; an all-empty entry never erases a
// translated one; blank keys are skipped).
void Register(const Entries& entries);

// Returns a copy; the lookup itself takes no lock.
std::string T(std::string_view key);

// One argument of Tf / Sprintf.
class Arg {
 public:
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I v) : value_(static_cast<int64_t>(v)) {}
  Arg(bool v) : value_(v) {}
  Arg(double v) : value_(v) {}
  Arg(float v) : value_(static_cast<double>(v)) {}
  Arg(std::string_view v) : value_(std::string(v)) {}
  Arg(const std::string& v) : value_(v) {}
  Arg(const char* v) : value_(std::string(v ? v : "")) {}
  Arg(const Error& e) : value_(e.Message()) {}

  using Value = std::variant<int64_t, bool, double, std::string>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// printf-style formatting with %d %s %v %q %f (optional width, precision and
// the flags "-" and "0") and %%. The format is never handed to printf; a verb
// that does not fit its argument prints "%!d(string=x)", a missing argument
// "%!d(MISSING)", and unused arguments are appended as "%!(EXTRA int=3)".
std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);

// T(key) formatted with args. A key without text comes back unchanged; with
// no arguments the text comes back unformatted.
std::string TfArgs(std::string_view key, std::initializer_list<Arg> args);

template <class... A>
std::string Tf(std::string_view key, const A&... args) {
  return TfArgs(key, {Arg(args)...});
}

// Number of entries in the catalogue (built-ins plus registrations).
size_t EntryCount();

}  // namespace kolu::i18n
