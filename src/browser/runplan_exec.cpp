// The run-plan executor: a checker, not a driver. Waits, assertions and viewport steps are
// evaluated against the active page; every other step passes without touching the page, so a
// plan can never navigate anywhere.

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "browser/panel.h"
#include "browser/runplan.h"
#include "browser/scrub.h"

namespace kolu::browser {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The pointer refers into the map and stays valid only while the parameters live.
const RunParam* Find(const RunParams& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

// A missing key or a value that is not a string both give "", which the callers treat as absent.
std::string StrParam(const RunParams& p, std::string_view key) {
  const RunParam* v = Find(p, key);
  if (v == nullptr) return {};
  const auto* s = std::get_if<std::string>(v);
  return s ? *s : std::string();
}

// A positive timeout_ms, given as an integer or a number, wins; zero, a negative value or a
// non-number falls back. For example 3000 gives 3 s, and 0 gives the fallback.
std::chrono::milliseconds Limit(const RunParams& p, std::chrono::milliseconds fallback) {
  auto [ms, numeric] = IntParam(Find(p, "timeout_ms"));
  return numeric && ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

StepResult Pass(std::string action, std::string detail = {}) { return {std::move(action), true, std::move(detail)}; }
StepResult Failed(std::string action, std::string detail) { return {std::move(action), false, std::move(detail)}; }

// A null panel becomes an unavailable error, and every caller treats that the same as a timeout.
Result<bool> Wait(std::stop_token stop, PanelState* panel, const std::string& condition,
                  std::chrono::milliseconds limit) {
  if (panel == nullptr) return Fail("browser: webview unavailable", base::kUnavailable);
  return panel->WaitFor(std::move(stop), condition, limit);
}

Result<json> Eval(PanelState* panel, const std::string& script, std::stop_token stop) {
  if (panel == nullptr) return Fail("browser: webview unavailable", base::kUnavailable);
  return panel->EvalJS(script, kScriptDeadline, std::move(stop));
}

// A value as the failure texts print it: strings plain, a missing one as <nil>.
std::string Plain(const Result<json>& v) {
  // A failed evaluation and a JSON null both print as <nil>; other JSON values print in their
  // serialized form.
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

}  // namespace

json ToJSON(const StepResult& r) {
  json j = {{"action", r.Action}, {"passed", r.Passed}};
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  return j;
}

std::pair<int64_t, bool> IntParam(const RunParam* value) {
  if (value == nullptr) return {0, false};
  if (const auto* i = std::get_if<int64_t>(value)) return {*i, true};
  // 2.9 gives 2, -2.9 gives -2, and NaN, infinities or out-of-range numbers give {0, false}.
  if (const auto* d = std::get_if<double>(value)) {
    // 2^63 itself does not fit; the range check keeps the cast defined.
    if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return {int64_t(std::trunc(*d)), true};
  }
  return {0, false};
}

std::string PageTextContent(PanelState* panel) {
  if (panel == nullptr) return {};
  // Tried in order: the body's innerText if it comes back as a string, then a non-empty DOM
  // snapshot, then the scrubbed URL.
  if (auto v = panel->EvalJS("document.body ? document.body.innerText : ''", kScriptDeadline); v && v->is_string())
    return v->get<std::string>();
  if (auto html = panel->SnapshotDOM(); html && !html->empty()) return *html;
  return ScrubBrowserURL(panel->CurrentURL());
}

StepResult EvaluateStep(std::stop_token stop, PanelState* panel, std::string_view action_in, const RunParams& p) {
  // The action is trimmed and lower-cased, so steps handed in as data match regardless of case.
  std::string action = base::ToLowerASCII(base::TrimSpace(action_in));
  if (action == "wait_text") {
    const std::string text = StrParam(p, "text");
    if (text.empty()) return Failed(action, "text required");
    // Waits for the text with a default limit of 5 s.
    auto held = Wait(stop, panel, "text=" + text, Limit(p, 5s));
    if (!held || !*held) return Failed(action, fmt::format("wait_text {} timed out", base::Quote(text)));
    return Pass(action);
  }
  if (action == "wait_load_state" || action == "networkidle") {
    std::string state = StrParam(p, "state");
    // A step with no state waits for network idle, with a default limit of 10 s; parsed
    // wait_load_state steps always carry a state, defaulting to "load".
    if (base::IsBlank(state)) state = "networkidle";
    auto held = Wait(stop, panel, "load=" + base::ToLowerASCII(base::TrimSpace(state)), Limit(p, 10s));
    if (!held || !*held) return Failed(action, fmt::format("wait_load_state {} timed out", base::Quote(state)));
    return Pass(action);
  }
  if (action == "assert_url") {
    std::string want = StrParam(p, "url_contains");
    // "expected" is a fallback key for steps handed in as data.
    if (want.empty()) want = StrParam(p, "expected");
    const std::string url = panel ? panel->CurrentURL() : std::string();
    // Matched on the page's own address, told without its credentials.
    if (!want.empty() && url.find(want) != std::string::npos) return Pass(action, ScrubBrowserURL(url));
    return Failed(action,
                  fmt::format("url {} does not match {}", base::Quote(ScrubBrowserURL(url)), base::Quote(want)));
  }
  if (action == "assert_text" || action == "assert_not_text") {
    const std::string text = StrParam(p, "text");
    // Empty text is never found, so assert_text fails and assert_not_text passes.
    const bool found = !text.empty() && PageTextContent(panel).find(text) != std::string::npos;
    if (action == "assert_text" && !found) return Failed(action, fmt::format("text {} not found", base::Quote(text)));
    if (action == "assert_not_text" && found)
      return Failed(action, fmt::format("forbidden text {} present", base::Quote(text)));
    return Pass(action);
  }
  if (action == "assert_value") {
    const std::string selector = StrParam(p, "selector"), expected = StrParam(p, "expected");
    if (selector.empty()) return Failed(action, "selector required");
    // Dumping the selector as a JSON string gives a quoted, escaped JavaScript string literal. A
    // missing element returns null, which the failure text shows as <nil>.
    auto v = Eval(panel,
                  "(() => { const el = document.querySelector(" + json(selector).dump() +
                      "); return el ? String(el.value ?? '') : null; })()",
                  stop);
    if (v && v->is_string() && v->get<std::string>() == expected) return Pass(action);
    return Failed(action,
                  fmt::format("selector {} value {} != {}", base::Quote(selector), Plain(v), base::Quote(expected)));
  }
  if (action == "assert_visible") {
    const std::string selector = StrParam(p, "selector");
    if (selector.empty()) return Failed(action, "selector required");
    auto v = Eval(panel,
                  "(() => { const el = document.querySelector(" + json(selector).dump() +
                      "); if (!el) return false; const r = el.getBoundingClientRect(); return r.width > 0 && "
                      "r.height > 0; })()",
                  stop);
    // Visible means the element exists and has a non-zero width and height.
    if (v && v->is_boolean() && v->get<bool>()) return Pass(action);
    return Failed(action, fmt::format("selector {} not visible", base::Quote(selector)));
  }
  if (action == "assert_clean" || action == "assert_no_errors") {
    const RunParam* allow = Find(p, "allow_4xx");
    const bool allow_4xx = allow && std::holds_alternative<bool>(*allow) && std::get<bool>(*allow);
    // Without a panel there is nothing to inspect, so the check passes. Any recorded page error
    // fails it before network failures are looked at.
    if (panel == nullptr) return Pass(action);
    if (const size_t n = panel->Errors().size(); n > 0) return Failed(action, fmt::format("{} page error(s)", n));
    for (const auto& f : panel->NetworkFailures(false))
      if (f.Status == 0 || f.Status >= 500 || (f.Status >= 400 && !allow_4xx))
        return Failed(action, fmt::format("network failure {} {}", f.Status, f.URL));
    return Pass(action);
  }
  if (action == "viewport" || action == "viewport_preset") {
    const auto [w, w_ok] = IntParam(Find(p, "width"));
    const auto [h, h_ok] = IntParam(Find(p, "height"));
    // Sizes must fit in int before the cast. A null panel still passes and reports the size, e.g.
    // "390x844".
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return Failed(action, "invalid viewport dimensions");
    if (panel != nullptr) panel->SetViewport(int(w), int(h));
    return Pass(action, fmt::format("{}x{}", w, h));
  }
  // Unrecognized actions, including navigation and input steps, pass without touching the page.
  return Pass(action);
}

// Steps run in order and stop at the first failure, so Results ends with the failed step and later
// steps are not evaluated.
PlanOutcome ExecuteRunPlan(std::stop_token stop, PanelState* panel, const std::vector<RunStep>& steps) {
  PlanOutcome out;
  out.Results.reserve(steps.size());
  for (const auto& step : steps) {
    out.Results.push_back(EvaluateStep(stop, panel, step.Action, step.Params));
    const StepResult& r = out.Results.back();
    if (!r.Passed) {
      out.Passed = false;
      out.FailedAction = r.Action;
      out.FailedDetail = r.Detail;
      break;
    }
  }
  return out;
}

}  // namespace kolu::browser
