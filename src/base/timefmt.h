#pragma once
// Wall-clock times as state files write them: RFC 3339 in UTC with up to nine
// fraction digits (trailing zeros dropped), and the zero time written as
// "0001-01-01T00:00:00Z".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time: "not set". It cannot be told from a real instant by arithmetic,
// only by IsZero.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

Time Now();

// "2026-12-15T18:11:46.5Z"; kZeroTime → "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// Whole seconds: "2026-12-15T18:11:46Z".
std::string FormatRFC3339(Time t);
// Accepts "Z" or a numeric offset and 0–9 fraction digits.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace kolu::base
