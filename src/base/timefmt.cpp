/*
 * Formats and parses UTC timestamps in RFC 3339 form, with or without a nanosecond fraction. The
 * zero Time is written as year 1 midnight and that exact text parses back to it, so it survives a
 * round trip. ParseRFC3339 reads fixed-width fields with two cursor helpers that advance only on
 * success, then subtracts the offset to give UTC.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kolu::base {

namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

std::string Format(Time t, bool with_fraction) {
  if (IsZero(t)) return std::string(kZeroText);
  using namespace std::chrono;
  // floor rather than truncation keeps times before 1970 on the right day, so t - day is never
  // negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (with_fraction) {
    auto frac = hms.subseconds().count();
    if (frac != 0) {
      // The fraction is zero-padded to nine digits before trailing zeros go: 5000000 ns gives
      // ".005".
      std::string digits = fmt::format("{:09d}", frac);
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
  }
  out += "Z";
  return out;
}

// On failure i is left unchanged, though value may hold partial digits.
bool ReadDigits(std::string_view s, size_t& i, size_t n, int& value) {
  if (i + n > s.size()) return false;
  value = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339Nano(Time t) { return Format(t, true); }
std::string FormatRFC3339(Time t) { return Format(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("time: cannot parse " + Quote(s) + " as RFC 3339", std::string(kInvalidArgument)); };
  if (s == kZeroText) return kZeroTime;
  size_t i = 0;
  int y, mo, d, h, mi, sec;
  if (!ReadDigits(s, i, 4, y) || !Expect(s, i, '-') || !ReadDigits(s, i, 2, mo) || !Expect(s, i, '-') ||
      !ReadDigits(s, i, 2, d))
    return bad();
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return bad();
  ++i;
  if (!ReadDigits(s, i, 2, h) || !Expect(s, i, ':') || !ReadDigits(s, i, 2, mi) || !Expect(s, i, ':') ||
      !ReadDigits(s, i, 2, sec))
    return bad();
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, truncating to whole nanoseconds.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    // Scales the digits read to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!ReadDigits(s, i, 2, oh) || !Expect(s, i, ':') || !ReadDigits(s, i, 2, om)) return bad();
    // "-05:30" gives -330 minutes; subtracting it below turns the local reading into UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A seconds value of 60 is accepted and simply carries into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Keeps years inside the span a signed 64-bit nanosecond count from 1970 can hold, about 1677 to
  // 2262.
  if (y < 1678 || y > 2261) return Fail("time: year out of range", std::string(kInvalidArgument));
  Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  return t - minutes{offset_minutes};
}

}  // namespace kolu::base
