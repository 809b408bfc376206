/*
 * Encodes tool results and keeps them under a size limit. TruncateToolOutput tries to keep a JSON
 * result valid by shortening only its long strings with the head-and-tail cut; if that changes
 * nothing or fails, it cuts the raw text the same way.
 */
#include "agentchat/tools/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agentchat/store/json_io.h"
#include "base/json_write.h"

namespace kolu::agentchat {

std::string CanonicalText(const nlohmann::json& value) { return base::EncodeJSON(CanonicalJSON(value)); }

// Any exception from encoding is caught, so callers always get a JSON text.
std::string MustJSON(const nlohmann::json& value) {
  try {
    return base::EncodeJSON(value);
  } catch (...) {
    return R"({"error":"encode","ok":false})";
  }
}

std::string JsonString(std::string_view text) {
  std::string out;
  base::AppendJSONString(out, text);
  return out;
}

std::string ToolError(std::string_view code, std::string_view message) {
  return MustJSON({{"ok", false}, {"error", code}, {"message", message}});
}

namespace {
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// Roughly 60% of the budget after 64 bytes reserved for the marker goes to the head and the rest
// to the tail. With limit 1000: head 936*60/100 = 561 and tail 1000-561-64 = 375. Head moves back
// and tail moves forward off UTF-8 continuation bytes. Limits under 66 get a plain prefix.
std::string TruncateToolOutputHeadTail(std::string_view text, int limit) {
  if (limit <= 0) limit = kToolOutputLimit;
  const size_t lim = static_cast<size_t>(limit);
  if (text.size() <= lim) return std::string(text);
  if (limit < 66) return std::string(text.substr(0, lim));
  long h = (static_cast<long>(limit) - 64) * 60 / 100;
  long t = static_cast<long>(limit) - h - 64;
  if (h <= 0) h = 1;
  if (t <= 0) t = 1;
  size_t head = static_cast<size_t>(h);
  while (head > 0 && IsContinuation(static_cast<unsigned char>(text[head]))) --head;
  size_t tail = text.size() - static_cast<size_t>(t);
  while (tail + 1 < text.size() && IsContinuation(static_cast<unsigned char>(text[tail]))) ++tail;
  if (tail < head) tail = head;
  const std::string_view omitted = text.substr(head, tail - head);
  const auto lines = std::count(omitted.begin(), omitted.end(), '\n');
  std::string out(text.substr(0, head));
  out += fmt::format("\n... [omitted {} bytes, {} lines] ...\n", omitted.size(), lines);
  out += text.substr(tail);
  return out;
}

// Visits every object value and array element; changed sits on the right of the || so recursion is
// never skipped.
bool TruncateJSONStrings(nlohmann::json& value, int limit) {
  bool changed = false;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() > static_cast<size_t>(limit)) {
      value = TruncateToolOutputHeadTail(s, limit);
      return true;
    }
    return false;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& v : value) changed = TruncateJSONStrings(v, limit) || changed;
  }
  return changed;
}

// Text that fails to parse, or JSON with no string longer than the limit, falls through to the
// head-and-tail cut of the whole text.
std::string TruncateToolOutput(std::string_view text, int limit) {
  if (limit <= 0) limit = kToolOutputLimit;
  if (text.size() <= static_cast<size_t>(limit)) return std::string(text);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded() && TruncateJSONStrings(value, limit)) {
    try {
      return base::EncodeJSON(value);
    } catch (...) {
    }
  }
  return TruncateToolOutputHeadTail(text, limit);
}

}  // namespace kolu::agentchat
