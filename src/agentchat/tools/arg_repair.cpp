/*
 * Reads tool-argument text from a model tolerantly and labels failed tool results.
 * ParseToolArgumentsResult trims the text, strips Markdown code fences, cuts out the first
 * brace-balanced object with MatchingObjectEnd and decodes it, falling back to RepairJSON when
 * that fails. Fingerprint canonicalises arguments through the same parser, so calls that differ
 * only in layout compare equal. EnrichFailureOutput combines ClassifyToolFailure with a count the
 * caller keeps per fingerprint, and attaches a code, a hint and a repeat flag to the result.
 */
#include "agentchat/tools/arg_repair.h"

#include <vector>

#include "agentchat/tools/json_text.h"
#include "base/text.h"

namespace kolu::agentchat {
namespace {

// Inputs larger than this (8 << 20 = 8388608 bytes) make RepairJSON return an empty string, which
// ParseToolArgumentsResult treats as a refused repair.
constexpr size_t kRepairMaxBytes = 8u << 20;
// Brackets nested deeper than this also refuse the repair, which keeps the stack bounded.
constexpr size_t kRepairMaxDepth = 1024;

// The third parse argument turns off exceptions, so bad text yields a discarded value. A
// non-object such as an array or a number also counts as failure, and out is assigned only on
// success.
bool DecodeObject(std::string_view text, nlohmann::json& out) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  out = std::move(v);
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Counts only curly braces outside strings, and inside a string it skips any character escaped by
// a backslash; square brackets are ignored. For {"a":"}"} x it returns 8, because the brace inside
// the string is not counted. An object that never closes gives -1.
long MatchingObjectEnd(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0) return static_cast<long>(i);
    }
  }
  return -1;
}

// A single pass copies the text while tracking whether it is inside a string and which brackets
// are still open, so after the loop only the unfinished tail needs closing.
std::string RepairJSON(std::string_view text) {
  if (text.size() > kRepairMaxBytes) return {};
  std::string out;
  out.reserve(text.size() + 8);
  std::vector<char> stack;
  stack.reserve(32);
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        out += c;
        in_string = true;
        break;
      case ',': {
        size_t j = i + 1;
        while (j < text.size() && IsSpace(text[j])) ++j;
        // A comma followed only by whitespace and then a closer, or by the end of input, is not
        // copied: [1, 2, ] becomes [1, 2 ].
        if (j >= text.size() || text[j] == '}' || text[j] == ']') break;  // trailing comma dropped
        out += c;
        break;
      }
      case '{':
      case '[':
        if (stack.size() >= kRepairMaxDepth) return {};
        stack.push_back(c);
        out += c;
        break;
      case '}':
      case ']':
        out += c;
        // A closer pops whatever is on top of the stack; a stray closer with an empty stack is
        // still copied.
        if (!stack.empty()) stack.pop_back();
        break;
      default:
        out += c;
    }
  }
  if (in_string) {
    if (escaped && !out.empty() && out.back() == '\\') out.pop_back();
    out += '"';
  }
  // Closers are added in the reverse order of opening, so {"a":[1 becomes {"a":[1]}.
  while (!stack.empty()) {
    out += stack.back() == '{' ? '}' : ']';
    stack.pop_back();
  }
  return out;
}

// Every successful outcome sets Mode. Ok is false only when no object could be found, or none
// decoded even after repair.
ParsedArgs ParseToolArgumentsResult(std::string_view raw) {
  ParsedArgs r;
  r.Raw = std::string(raw);
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) {
    r.Mode = "empty";
    r.Ok = true;
    return r;
  }
  bool fenced = false;
  // An opening fence loses its whole first line, including a language tag such as json. A fence
  // with no newline after it is left in place.
  if (text.size() > 2 && text.starts_with("```")) {
    const size_t nl = text.find('\n');
    if (nl != std::string_view::npos) {
      text = text.substr(nl + 1);
      fenced = true;
    }
  }
  // A closing fence is cut off when an opening fence was seen, or when nothing follows it and the
  // text before it already holds a complete object. Example: a json fence line, then {"a":1}, then
  // a closing fence yields {"a":1} with Mode extracted and Changed true.
  const size_t close = text.rfind("```");
  if (close != std::string_view::npos) {
    const std::string_view before = text.substr(0, close);
    const bool rest_blank = base::TrimSpace(text.substr(close + 3)).empty();
    const size_t brace = before.find('{');
    const bool complete = brace != std::string_view::npos && MatchingObjectEnd(before.substr(brace)) >= 0;
    if (fenced || (rest_blank && complete)) {
      text = before;
      fenced = true;
    }
  }
  text = base::TrimSpace(text);
  // A fence around nothing counts as success with no arguments, but is flagged as changed.
  if (text.empty()) {
    r.Mode = "empty_fenced";
    r.Changed = true;
    r.Ok = true;
    return r;
  }
  const size_t brace = text.find('{');
  // With no brace at all, Ok stays false, Mode stays empty and Args keeps its default empty
  // object.
  if (brace == std::string_view::npos) return r;
  std::string_view from = text.substr(brace);
  std::string_view candidate = from;
  bool extracted = brace != 0;
  const long end = MatchingObjectEnd(from);
  if (end >= 0) {
    candidate = from.substr(0, static_cast<size_t>(end) + 1);
    // Text after the closing brace marks the result as extracted rather than direct, just as text
    // before the first brace does.
    if (static_cast<size_t>(end) + 1 < from.size()) extracted = true;
  }
  if (DecodeObject(candidate, r.Args)) {
    r.Mode = (fenced || extracted) ? "extracted" : "direct";
    r.Changed = r.Mode == "extracted";
    r.Ok = true;
    return r;
  }
  // Only the candidate is repaired. When no closing brace was found, the candidate runs from the
  // first brace to the end of the text.
  const std::string repaired = RepairJSON(candidate);
  if (!repaired.empty() && DecodeObject(repaired, r.Args)) {
    r.Mode = "repaired";
    r.Changed = true;
    r.Ok = true;
    return r;
  }
  r.Args = nlohmann::json::object();
  return r;
}

namespace {

// Matches only the exact spellings "ok":true and "ok": true in the lowercased text, wherever they
// appear, nested members included.
bool HasOkMember(std::string_view lower, bool value) {
  const std::string_view v = value ? "true" : "false";
  for (const std::string sep : {":", ": "}) {
    if (lower.find(std::string("\"ok\"") + sep + std::string(v)) != std::string_view::npos) return true;
  }
  return false;
}

bool Has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

}  // namespace

// Checks run in a fixed order and the first match wins. A result containing "ok": true is a
// success whatever else it holds, and an old_string not-found message becomes edit_not_found
// before the broader not-found test can make it path_missing. The tool name is not consulted.
FailureClass ClassifyToolFailure(std::string_view /*tool*/, std::string_view result) {
  const std::string lower = base::ToLowerASCII(result);
  if (HasOkMember(lower, true)) return {"ok", ""};
  if (Has(lower, "duplicate_tool_fingerprint"))
    return {"duplicate_tool_fingerprint",
            "Change the arguments or the approach \u2014 do not repeat the identical call."};
  if (Has(lower, "confirmation_denied") || Has(lower, "mode_ceiling"))
    return {"confirmation_denied", "The mode or the user denied this write. Change approach or ask."};
  if (Has(lower, "permission") || Has(lower, "eacces") || Has(lower, "not permitted"))
    return {"permission", "Permission denied; stay inside the workspace."};
  if (Has(lower, "edit_not_found") || (Has(lower, "old_string") && Has(lower, "not found")))
    return {"edit_not_found", "Read the file first and copy the exact old_string."};
  if (Has(lower, "no such file") || Has(lower, "not found") || Has(lower, "does not exist") ||
      Has(lower, "path_missing"))
    return {"path_missing", "Path missing; list or search for the correct path first."};
  if (Has(lower, "timeout") || Has(lower, "timed out"))
    return {"timeout", "The command hit its deadline. Narrow the command and retry."};
  if (Has(lower, "not installed")) return {"cmd_missing", "The command is not installed."};
  // Text containing neither the word error nor "ok": false counts as a success, for example plain
  // command output.
  if (!Has(lower, "error") && !HasOkMember(lower, false)) return {"ok", ""};
  return {"generic_error", "The tool failed. Read the error and change the approach."};
}

// When the tolerant parse fails, a plain parse is tried, and the raw text is used if that fails
// too. Every space is then removed, including spaces inside string values, so arguments that
// differ only in spaces give the same tool|text key.
std::string Fingerprint(std::string_view tool, std::string_view args) {
  std::string enc;
  const ParsedArgs parsed = ParseToolArgumentsResult(args);
  if (parsed.Ok) {
    enc = CanonicalText(parsed.Args);
  } else {
    auto v = nlohmann::json::parse(args, nullptr, false);
    enc = v.is_discarded() ? std::string(args) : CanonicalText(v);
  }
  std::string out(tool);
  out += '|';
  for (char c : enc)
    if (c != ' ') out += c;
  return out;
}

std::string EnrichFailureOutput(std::string_view tool, std::string_view args, std::string_view result,
                                const FailureCounts* failures) {
  const FailureClass cls = ClassifyToolFailure(tool, result);
  // Successes pass through unchanged, so only failures get the repair member.
  if (cls.Code == "ok") return std::string(result);
  bool repeated = false;
  if (failures != nullptr) {
    auto it = failures->find(Fingerprint(tool, args));
    // repeated is true when the counts already hold a positive entry for this exact
    // tool-and-arguments fingerprint. A null map always gives false.
    repeated = it != failures->end() && it->second > 0;
  }
  const nlohmann::json repair = {{"code", cls.Code}, {"hint", cls.Hint}, {"repeated", repeated}};
  // A result that is itself a JSON object gets the member added in place. Any other result is
  // wrapped as the output of a new failure object.
  auto obj = nlohmann::json::parse(base::TrimSpace(result), nullptr, false);
  if (!obj.is_discarded() && obj.is_object()) {
    obj["kolu.repair"] = repair;
    return MustJSON(obj);
  }
  return MustJSON({{"ok", false}, {"output", std::string(result)}, {"kolu.repair", repair}});
}

}  // namespace kolu::agentchat
