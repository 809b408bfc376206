// printf-style formatting over Arg values. The format text comes from the
// catalogue (and so may come from outside); it is interpreted here verb by
// verb and never handed to the C library.

#include <fmt/format.h>

#include "base/text.h"
#include "i18n/i18n.h"

namespace kolu::i18n {
namespace {

// Flags, width and precision parsed after a %; -1 means the number was not given.
struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

// Any width or precision from a format text is clamped to this value while its digits are read.
constexpr int kMaxWidth = 1024;  // bounds padding asked for by a format text

// The names follow the variant's order: int64_t, bool, double, string.
const char* TypeName(const Arg::Value& v) {
  switch (v.index()) {
    case 0:
      return "int";
    case 1:
      return "bool";
    case 2:
      return "float64";
    default:
      return "string";
  }
}

// With 'f' and no precision it uses six digits, so %.2f of 3.14159 gives 3.14. Any other verb gets
// fmt's shortest form, 1.5 for 1.5, and ignores precision.
std::string FormatFloat(double d, int precision, char verb) {
  if (verb == 'f') return fmt::format("{:.{}f}", d, precision < 0 ? 6 : precision);
  return fmt::format("{}", d);
}

std::string DefaultText(const Arg::Value& v) {
  switch (v.index()) {
    case 0:
      return std::to_string(std::get<int64_t>(v));
    case 1:
      return std::get<bool>(v) ? "true" : "false";
    case 2:
      return FormatFloat(std::get<double>(v), -1, 'v');
    default:
      return std::get<std::string>(v);
  }
}

// Width counts UTF-8 characters, not bytes: "日本" padded to 3 gets one space. Zero fill goes after
// a leading sign, so -3 at width 5 becomes -0003. The minus flag wins over zero, and zero applies
// only to numeric text.
void Pad(std::string& out, std::string text, const Spec& spec, bool numeric) {
  size_t runes = base::RuneCount(text);
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) {
    out += text;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    out += text;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out += text.substr(0, sign);
    out.append(fill, '0');
    out += text.substr(sign);
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

// Writes the verb, the argument's type and its default text, e.g. %!s(int=5).
void BadVerb(std::string& out, char verb, const Arg::Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName(v);
  out += '=';
  out += DefaultText(v);
  out += ')';
}

void FormatOne(std::string& out, char verb, const Spec& spec, const Arg::Value& v) {
  switch (verb) {
    case 'd':
      if (v.index() != 0) return BadVerb(out, verb, v);
      {
        int64_t n = std::get<int64_t>(v);
        std::string text = std::to_string(n);
        if (spec.plus && n >= 0) text = "+" + text;
        return Pad(out, std::move(text), spec, true);
      }
    case 's':
      if (v.index() != 3) return BadVerb(out, verb, v);
      {
        std::string text = std::get<std::string>(v);
        // Keeps at most precision characters, stepping by the length DecodeUTF8 writes into len,
        // so "日本" with %.1s keeps only the first character whole.
        if (spec.precision >= 0) {
          size_t i = 0;
          for (int r = 0; r < spec.precision && i < text.size(); ++r) {
            size_t len = 1;
            base::DecodeUTF8(text, i, len);
            i += len;
          }
          text.resize(i);
        }
        return Pad(out, std::move(text), spec, false);
      }
    case 'q':
      if (v.index() != 3) return BadVerb(out, verb, v);
      return Pad(out, base::Quote(std::get<std::string>(v)), spec, false);
    case 'v':
      if (v.index() == 2) return Pad(out, FormatFloat(std::get<double>(v), spec.precision, 'v'), spec, true);
      // %v zero-pads only integers; bools and strings get spaces.
      return Pad(out, DefaultText(v), spec, v.index() == 0);
    case 'f':
      if (v.index() != 2) return BadVerb(out, verb, v);
      {
        double d = std::get<double>(v);
        std::string text = FormatFloat(d, spec.precision, 'f');
        if (spec.plus && d >= 0) text = "+" + text;
        return Pad(out, std::move(text), spec, true);
      }
    default:
      return BadVerb(out, verb, v);
  }
}

// Clamping after each digit keeps n at or below 1024, so no count of digits can overflow int.
int ReadNumber(std::string_view f, size_t& i) {
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    n = std::min(kMaxWidth, n * 10 + (f[i] - '0'));
    ++i;
  }
  return n;
}

}  // namespace

// Walks the format once: it copies literal runs up to the next %, then reads flags, width,
// precision and a verb. Each verb other than %% consumes the next argument.
std::string Sprintf(std::string_view f, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(f.size() + 16);
  const Arg* next = args.begin();
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t pct = f.find('%', i);
      if (pct == std::string_view::npos) pct = f.size();
      out.append(f.substr(i, pct - i));
      i = pct;
      continue;
    }
    ++i;
    Spec spec;
    for (; i < f.size(); ++i) {
      if (f[i] == '-') {
        spec.minus = true;
      } else if (f[i] == '0') {
        spec.zero = true;
      } else if (f[i] == '+') {
        spec.plus = true;
      } else if (f[i] == ' ' || f[i] == '#') {
        // accepted, no effect on the verbs supported here
      } else {
        break;
      }
    }
    // Width must start with 1 to 9, because a leading 0 was already taken as the zero flag.
    if (i < f.size() && f[i] >= '1' && f[i] <= '9') spec.width = ReadNumber(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      spec.precision = ReadNumber(f, i);
    }
    // A trailing % ends the loop, but arguments not yet used are still listed as EXTRA below.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb, spec, (next++)->value());
  }
  // Lists each unused argument by type and default text, e.g. %!(EXTRA string=x, bool=true).
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += TypeName(next->value());
      out += '=';
      out += DefaultText(next->value());
    }
    out += ')';
  }
  return out;
}

}  // namespace kolu::i18n
