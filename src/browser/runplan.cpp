/*
 * Parses a run-plan script line by line into canonical steps. Each line is split at '\n' with a
 * trailing '\r' dropped, then trimmed, stripped of a trailing comment and tokenized with quoting.
 * Its first token, lower-cased, picks an entry of kActions, whose builder turns the remaining
 * tokens into the step's parameters or a line-numbered error. Builders get a LineContext carrying
 * the line number, the action name as lower-cased and the plan's warning list, which Sleep appends
 * to. Parsing stops at the first error, keeping the steps already gathered, and a script that
 * yields no steps is itself an error.
 */
#include "browser/runplan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kolu::browser {

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// The six ASCII whitespace characters, tested without any locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// An optional sign and decimal digits, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // Rejects "", "+", "-", "1.5" and " 7"; "+42" gives 42 and "-0" gives 0.
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed with its sign so the most negative value still fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value beyond the int64_t range, such as "9223372036854775808", makes from_chars report out
  // of range and yields no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Cuts a trailing " # comment" of a trimmed line; a "#" glued to a word is a CSS id selector and
// quoted text is never a comment.
std::string_view CutTrailingComment(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // quoted text.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // "click a # note" becomes "click a", while "click #id", "click a #id" and "a#" are kept
    // whole, because the '#' must stand alone between whitespace or at the end.
    if (c == '#' && i > 0 && IsSpace(line[i - 1]) && (i + 1 == line.size() || IsSpace(line[i + 1])))
      return base::TrimSpace(line.substr(0, i));
  }
  // With no stand-alone '#', the line comes back unchanged, even with an unclosed quote; Tokenize
  // reports that.
  return line;
}

// Splits on whitespace outside quotes. Quotes group text and may join their neighbours, so a"b c"d
// is the single token "ab cd". 'present' lets an empty pair of quotes still yield an empty token.
Result<Args> Tokenize(std::string_view line) {
  Args out;
  std::string cur;
  bool present = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == quote || line[i + 1] == '\\')) {
        cur.push_back(line[++i]);
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (IsSpace(c)) {
      if (present) out.push_back(std::move(cur));
      cur.clear();
      present = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      present = true;
    } else {
      cur.push_back(c);
      present = true;
    }
  }
  if (quote != 0) return Fail("unterminated quote");
  if (present) out.push_back(std::move(cur));
  return out;
}

// Re-joins tokens with single spaces, so runs of whitespace between them collapse to one. 'to' is
// clamped to the size, and from >= size gives "".
std::string Join(const Args& a, size_t from = 0, size_t to = std::string::npos) {
  std::string s;
  to = std::min(to, a.size());
  for (size_t i = from; i < to; ++i) {
    if (i > from) s += ' ';
    s += a[i];
  }
  return s;
}

// A wait limit: a number of at least 1, capped; anything else is left out.
void WaitLimit(RunParams& p, const Args& a, size_t at) {
  // "networkidle 90000" stores 60000; "networkidle 0" or a non-number stores nothing, leaving the
  // executor's default.
  if (at >= a.size()) return;
  if (auto v = ParseDecimal(a[at]); v && *v >= 1) p["timeout_ms"] = std::min(*v, kMaxRunPlanWaitMs);
}

// 'warnings' points into the plan being parsed and is only used during the builder call.
struct LineContext {
  int line;
  std::string name;  // the action lower-cased as written
  std::vector<std::string>* warnings;
};

using Builder = Result<RunParams> (*)(const LineContext&, const Args&);

Error LineError(const LineContext& c, std::string_view what) { return Error(fmt::format("line {}: {}", c.line, what)); }

Result<RunParams> NoParams(const LineContext&, const Args&) { return RunParams{}; }

Result<RunParams> Navigate(const LineContext& c, const Args& a) {
  // The URL is every argument joined, so an unquoted URL split by spaces is kept as one string.
  if (a.empty() || base::IsBlank(a[0])) return Fail(LineError(c, c.name + " requires a url"));
  return RunParams{{"url", Join(a)}};
}

Result<RunParams> WaitText(const LineContext& c, const Args& a) {
  if (a.empty()) return Fail(LineError(c, "wait_text requires text"));
  RunParams p;
  // A trailing positive number is taken as the wait limit only when text precedes it: "wait_text
  // Ready 3000" waits 3000 ms for "Ready", while "wait_text 3000" waits for the text "3000" and
  // "wait_text Ready 0" for "Ready 0".
  if (a.size() >= 2)
    if (auto v = ParseDecimal(a.back()); v && *v > 0) {
      p["timeout_ms"] = std::min(*v, kMaxRunPlanWaitMs);
      p["text"] = Join(a, 0, a.size() - 1);
      return p;
    }
  p["text"] = Join(a);
  return p;
}

Result<RunParams> WaitLoadState(const LineContext&, const Args& a) {
  RunParams p;
  // The state is lower-cased and defaults to "load"; a second argument is the wait limit.
  std::string state = a.empty() ? std::string() : base::ToLowerASCII(base::TrimSpace(a[0]));
  p["state"] = state.empty() ? std::string("load") : state;
  WaitLimit(p, a, 1);
  return p;
}

Result<RunParams> NetworkIdle(const LineContext&, const Args& a) {
  RunParams p{{"state", std::string("networkidle")}};
  WaitLimit(p, a, 0);
  return p;
}

Result<RunParams> Sleep(const LineContext& c, const Args& a) {
  // A bare "sleep" gives 500 ms. A negative value or non-number is an error. A value above the cap
  // is clamped and recorded as a warning rather than rejected.
  if (a.empty()) return RunParams{{"timeout_ms", int64_t{500}}};
  auto v = ParseDecimal(a[0]);
  if (!v || *v < 0) return Fail(LineError(c, "sleep requires non-negative integer milliseconds"));
  if (*v > kMaxRunPlanWaitMs) {
    c.warnings->push_back(fmt::format("line {}: sleep {} ms clamped to {} ms", c.line, *v, kMaxRunPlanWaitMs));
    return RunParams{{"timeout_ms", kMaxRunPlanWaitMs}};
  }
  return RunParams{{"timeout_ms", *v}};
}

Result<RunParams> Selector(const LineContext& c, const Args& a) {
  if (a.empty()) return Fail(LineError(c, c.name + " requires a selector"));
  return RunParams{{"selector", a[0]}};
}

Result<RunParams> TypeInto(const LineContext& c, const Args& a) {
  if (a.empty()) return Fail(LineError(c, c.name + " requires a selector"));
  return RunParams{{"selector", a[0]}, {"text", Join(a, 1)}};
}

Result<RunParams> Press(const LineContext&, const Args& a) {
  // The raw argument list is kept next to the derived key, so the step still carries what was
  // written.
  RunParams p{{"args", a}};
  if (!a.empty()) p["key"] = Join(a);
  return p;
}

Result<RunParams> Select(const LineContext&, const Args& a) {
  RunParams p{{"args", a}};
  if (!a.empty()) p["selector"] = a[0];
  if (a.size() > 1) p["value"] = Join(a, 1);
  return p;
}

Result<RunParams> Scroll(const LineContext&, const Args& a) {
  RunParams p{{"args", a}};
  if (a.size() > 0)
    if (auto v = ParseDecimal(a[0])) p["delta_x"] = *v;
  if (a.size() > 1)
    if (auto v = ParseDecimal(a[1])) p["delta_y"] = *v;
  return p;
}

Result<RunParams> Eval(const LineContext&, const Args& a) {
  // The same joined text is stored under both keys.
  return RunParams{{"expression", Join(a)}, {"code", Join(a)}, {"args", a}};
}

Result<RunParams> Screenshot(const LineContext&, const Args& a) {
  RunParams p{{"args", a}};
  if (!a.empty()) p["path"] = Join(a);
  return p;
}

Result<RunParams> Snapshot(const LineContext&, const Args& a) { return RunParams{{"args", a}}; }

Result<RunParams> Viewport(const LineContext& c, const Args& a) {
  if (a.size() < 2) return Fail(LineError(c, "viewport requires width and height"));
  auto w = ParseDecimal(a[0]), h = ParseDecimal(a[1]);
  // Both must parse as integers of at least 1; "viewport 0 600" and "viewport 800 x" are errors.
  if (!w || !h || *w < 1 || *h < 1) return Fail(LineError(c, "viewport requires positive width and height"));
  return RunParams{{"width", *w}, {"height", *h}};
}

Result<RunParams> ViewportPresetStep(const LineContext& c, const Args& a) {
  if (a.empty()) return Fail(LineError(c, "viewport_preset requires a name"));
  // The preset is looked up and stored lower-cased, so "Tablet" and "tablet" give the same step,
  // while the error quotes the name as written.
  const std::string name = base::ToLowerASCII(a[0]);
  auto size = ViewportPreset(name);
  if (!size) return Fail(LineError(c, "unknown viewport preset " + base::Quote(a[0])));
  return RunParams{{"width", int64_t{size->first}}, {"height", int64_t{size->second}}, {"preset", name}};
}

Result<RunParams> AssertURL(const LineContext& c, const Args& a) {
  if (a.empty()) return Fail(LineError(c, "assert_url requires a substring"));
  return RunParams{{"url_contains", Join(a)}};
}

Result<RunParams> AssertText(const LineContext& c, const Args& a) {
  if (a.empty()) return Fail(LineError(c, c.name + " requires text"));
  return RunParams{{"text", Join(a)}};
}

Result<RunParams> AssertVisible(const LineContext& c, const Args& a) {
  if (a.empty()) return Fail(LineError(c, "assert_visible requires a selector"));
  return RunParams{{"selector", a[0]}};
}

Result<RunParams> AssertValue(const LineContext& c, const Args& a) {
  if (a.size() < 2) return Fail(LineError(c, "assert_value requires selector and expected value"));
  return RunParams{{"selector", a[0]}, {"expected", Join(a, 1)}};
}

Result<RunParams> AssertClean(const LineContext&, const Args& a) {
  // The flag may be spelled either way, in any letter case, at any position; any other arguments
  // are ignored.
  for (const auto& s : a)
    if (const std::string l = base::ToLowerASCII(s); l == "allow_4xx" || l == "--allow-4xx")
      return RunParams{{"allow_4xx", true}};
  return RunParams{};
}

Result<RunParams> DialogAccept(const LineContext&, const Args& a) {
  RunParams p;
  // The text is included only when arguments follow the action.
  if (!a.empty()) p["text"] = Join(a);
  return p;
}

struct Action {
  std::string_view name, canonical;
  Builder build;
};

// Lookup is by the first column and the step records the second, so "open", "goto" and "navigate"
// all yield "navigate" steps, and "assert_no_errors" yields "assert_clean".
constexpr Action kActions[] = {
    {"navigate", "navigate", Navigate},
    {"open", "navigate", Navigate},
    {"goto", "navigate", Navigate},
    {"back", "back", NoParams},
    {"forward", "forward", NoParams},
    {"reload", "reload", NoParams},
    {"get_url", "get_url", NoParams},
    {"get_title", "get_title", NoParams},
    {"dialog_dismiss", "dialog_dismiss", NoParams},
    {"wait_text", "wait_text", WaitText},
    {"wait_load_state", "wait_load_state", WaitLoadState},
    {"networkidle", "networkidle", NetworkIdle},
    {"sleep", "sleep", Sleep},
    {"click", "click", Selector},
    {"dblclick", "dblclick", Selector},
    {"hover", "hover", Selector},
    {"focus", "focus", Selector},
    {"get_text", "get_text", Selector},
    {"get_value", "get_value", Selector},
    {"type", "type", TypeInto},
    {"fill", "fill", TypeInto},
    {"press", "press", Press},
    {"select", "select", Select},
    {"scroll", "scroll", Scroll},
    {"eval", "eval", Eval},
    {"screenshot", "screenshot", Screenshot},
    {"snapshot", "snapshot", Snapshot},
    {"viewport", "viewport", Viewport},
    {"viewport_preset", "viewport_preset", ViewportPresetStep},
    {"assert_url", "assert_url", AssertURL},
    {"assert_text", "assert_text", AssertText},
    {"assert_not_text", "assert_not_text", AssertText},
    {"assert_visible", "assert_visible", AssertVisible},
    {"assert_value", "assert_value", AssertValue},
    {"assert_clean", "assert_clean", AssertClean},
    {"assert_no_errors", "assert_clean", AssertClean},
    {"dialog_accept", "dialog_accept", DialogAccept},
};
// The count guards against rows being dropped or added unnoticed.
static_assert(std::size(kActions) == 37);

// Linear scan over the table, matching only the exact lower-cased name.
const Action* FindAction(std::string_view lower) {
  for (const auto& a : kActions)
    if (a.name == lower) return &a;
  return nullptr;
}

// Each variant alternative converts directly, so a list of arguments becomes a JSON array.
json ParamJSON(const RunParam& v) {
  return std::visit([](const auto& x) { return json(x); }, v);
}

}  // namespace

// Names match exactly, so callers lower-case first; two names share the same size.
std::optional<std::pair<int, int>> ViewportPreset(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    int w, h;
  } kPresets[] = {{"desktop", 1280, 720}, {"laptop", 1366, 768}, {"tablet", 768, 1024},
                  {"mobile", 390, 844},   {"iphone", 390, 844},  {"ipad", 820, 1180}};
  for (const auto& p : kPresets)
    if (p.name == name) return std::pair{p.w, p.h};
  return std::nullopt;
}

// Parameters come out in the map's key order.
json ToJSON(const RunStep& step) {
  json params = json::object();
  for (const auto& [k, v] : step.Params) params[k] = ParamJSON(v);
  return {{"Action", step.Action}, {"Params", params}};
}

RunPlan ParseBrowserRunPlan(std::string_view script) {
  RunPlan plan;
  // The size check runs before any line is read, so an oversized script yields no steps at all.
  if (script.size() > kMaxRunPlanBytes) {
    plan.Err =
        Error(fmt::format("script exceeds {} bytes (max {})", kMaxRunPlanBytes, kMaxRunPlanBytes), base::kTooLarge);
    return plan;
  }
  int number = 0;
  size_t start = 0;
  // '<=' also visits the text after the last '\n'. A script ending in '\n' thus gets one extra
  // empty line, which is skipped, and an empty script runs once and ends with the no-steps error.
  while (start <= script.size()) {
    size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view raw = script.substr(start, end - start);
    start = end + 1;
    ++number;
    // "\r\n" ends a line like "\n".
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = CutTrailingComment(base::TrimSpace(raw));
    // After trimming and comment cutting, lines starting with '#' or "//" are whole-line comments
    // and add no step, though they still count for line numbers.
    if (line.empty() || line.starts_with('#') || line.starts_with("//")) continue;
    auto tokens = Tokenize(line);
    if (!tokens) {
      plan.Err = Error(fmt::format("line {}: {}", number, tokens.error().Message()), base::kInvalidArgument);
      return plan;
    }
    // The name is kept as written so the error for an unknown action quotes the original spelling.
    const std::string written = tokens->front();
    LineContext ctx{number, base::ToLowerASCII(written), &plan.Warnings};
    const Action* action = FindAction(ctx.name);
    if (action == nullptr) {
      plan.Err =
          Error(fmt::format("line {}: unsupported action {}", number, base::Quote(written)), base::kInvalidArgument);
      return plan;
    }
    const Args args(tokens->begin() + 1, tokens->end());
    auto params = action->build(ctx, args);
    if (!params) {
      plan.Err = Error(params.error().Message(), base::kInvalidArgument);
      return plan;
    }
    // The limit is checked only after the line builds successfully, so the 501st valid step ends
    // parsing with a too-large error and the first 500 stay.
    if (plan.Steps.size() >= kMaxRunPlanSteps) {
      plan.Err =
          Error(fmt::format("script exceeds {} steps (max {})", kMaxRunPlanSteps, kMaxRunPlanSteps), base::kTooLarge);
      return plan;
    }
    // The canonical name is stored, never the alias that was written.
    plan.Steps.push_back({std::string(action->canonical), std::move(*params)});
  }
  // Blank or comment-only scripts end here with an error.
  if (plan.Steps.empty()) plan.Err = Error("script produced no steps", base::kInvalidArgument);
  return plan;
}

}  // namespace kolu::browser
