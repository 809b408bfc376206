/*
 * Encodes JSON values to text: a recursive writer walks arrays and objects in the value's own
 * iteration order, producing compact or indented output, while strings go through AppendJSONString
 * and floats through FormatJSONNumber. Strings are escaped byte by byte, with multi-byte UTF-8
 * decoded so invalid sequences turn into U+FFFD. Floats use shortest digits, with exponent form
 * only below 1e-6 or from 1e21 up.
 */
#include "base/json_write.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kolu::base {

namespace {

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

}  // namespace

std::string FormatJSONNumber(double f) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(f)) return "null";
  // Zero is handled apart so that negative zero keeps its sign as "-0".
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  const double a = std::fabs(f);
  std::string shortest = fmt::format("{}", f);
  // For example 1e-7 gets exponent form and 1.5e-6 does not.
  const bool want_exp = a < 1e-6 || a >= 1e21;
  const auto epos = shortest.find('e');
  if (want_exp) {
    if (epos == std::string::npos) {
      // fmt chose fixed notation; ask for exponent form of the same digits.
      shortest = fmt::format("{:e}", f);
      // Trim zeros of "{:e}"'s fixed precision mantissa.
      auto e = shortest.find('e');
      // "{:e}" writes 1e-7 as "1.000000e-07"; the mantissa loses its zeros and then the bare dot,
      // giving "1e-07" before the exponent trim below.
      std::string mant = shortest.substr(0, e), exp = shortest.substr(e);
      if (mant.find('.') != std::string::npos) {
        while (mant.back() == '0') mant.pop_back();
        if (mant.back() == '.') mant.pop_back();
      }
      shortest = mant + exp;
    }
    // Go writes e-07 as e-7 and e+21 as e+21.
    auto e = shortest.find('e');
    // The two characters after 'e' are the letter and its sign, so only the digits after them lose
    // leading zeros: "e-07" becomes "e-7", and the loop keeps at least one digit.
    std::string exp = shortest.substr(e + 2);
    while (exp.size() > 1 && exp.front() == '0') exp.erase(exp.begin());
    return shortest.substr(0, e + 2) + exp;
  }
  if (epos == std::string::npos) return shortest;
  // Expand "d.ddde±x" into plain decimal digits.
  std::string mant = shortest.substr(0, epos);
  // Example: 1.5e20 comes from fmt as "1.5e+20": digits "15", point 1 + 20 = 21, so 19 zeros
  // follow. For 1.5e-6, written "1.5e-06", point is 1 - 6 = -5, giving 0.0000015.
  int exp10 = std::stoi(shortest.substr(epos + 1));
  bool neg = mant.front() == '-';
  if (neg) mant.erase(mant.begin());
  std::string digits;
  int point = 0;
  for (char c : mant) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits.push_back(c);
    }
  }
  // A mantissa without a dot has its decimal point after its last digit.
  if (mant.find('.') == std::string::npos) point = static_cast<int>(digits.size());
  point += exp10;
  std::string out = neg ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

template <class Json>
class Writer {
 public:
  Writer(const JsonStyle& style, std::string& out) : style_(style), out_(out) {}

  // depth only sets indentation; the call recurses once per nested array or object.
  void Write(const Json& v, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
      // A discarded value, as a failed bounded parse leaves behind, is written as null.
      case value_t::discarded:
        out_ += "null";
        return;
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case value_t::number_float:
        out_ += FormatJSONNumber(v.template get<double>());
        return;
      case value_t::number_integer:
      case value_t::number_unsigned:
      case value_t::binary:
        // Integers and binary values use the library's own dump.
        out_ += v.dump();
        return;
      case value_t::string:
        AppendJSONString(out_, v.template get_ref<const std::string&>(), style_.escape_html);
        return;
      case value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          Write(item, depth + 1);
        }
        Newline(depth);
        out_.push_back(']');
        return;
      }
      case value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          AppendJSONString(out_, it.key(), style_.escape_html);
          // The space after the colon appears only in indented output, alongside the line breaks
          // from Newline.
          out_ += style_.indent > 0 ? ": " : ":";
          Write(it.value(), depth + 1);
        }
        Newline(depth);
        out_.push_back('}');
        return;
      }
    }
  }

 private:
  void Newline(int depth) {
    // Compact output (indent zero or negative) gets no line breaks or padding.
    if (style_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth * style_.indent), ' ');
  }

  const JsonStyle& style_;
  std::string& out_;
};

template <class Json>
std::string Encode(const Json& value, const JsonStyle& style) {
  std::string out;
  Writer<Json>(style, out).Write(value, 0);
  if (style.trailing_newline) out.push_back('\n');
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        AppendU4(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    size_t len;
    char32_t cp = DecodeUTF8(s, i, len);
    // DecodeUTF8 answers U+FFFD with length 1 for an invalid byte, so each bad byte becomes one
    // replacement character; only a genuine EF BF BD sequence is copied unchanged.
    if (cp == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
      out += "\xEF\xBF\xBD";
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU4(out, static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string EncodeJSON(const nlohmann::json& value, const JsonStyle& style) { return Encode(value, style); }
std::string EncodeJSON(const nlohmann::ordered_json& value, const JsonStyle& style) { return Encode(value, style); }

}  // namespace kolu::base
