#pragma once
// Run plans: small line-oriented scripts of browser steps and checks, one action a line
// ("wait_text Ready 3000", "assert_url /done", "viewport_preset tablet"). The parser turns the
// text into steps; the executor checks the waits, assertions and viewport steps against the
// active page of a panel and lets every other step pass untouched.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kolu::browser {

class PanelState;

inline constexpr size_t kMaxRunPlanBytes = 524288;
inline constexpr size_t kMaxRunPlanSteps = 500;
inline constexpr int64_t kMaxRunPlanWaitMs = 60000;

// A parameter: text, an integer, a number (steps handed in as data may carry one), a flag or the
// line's argument list.
using RunParam = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;
using RunParams = std::map<std::string, RunParam, std::less<>>;

struct RunStep {
  std::string Action;  // canonical and lower-case, aliases replaced
  RunParams Params;    // a parameter the line does not give is absent
};
// {"Action", "Params"}.
nlohmann::json ToJSON(const RunStep& step);

struct RunPlan {
  std::vector<RunStep> Steps;
  std::vector<std::string> Warnings;
  std::optional<Error> Err;  // the first problem; the steps gathered before it stay
};

// Pure: safe from any thread. On success there is at least one step.
RunPlan ParseBrowserRunPlan(std::string_view script);

// The viewport presets by lower-case name; none for a name not in the table.
std::optional<std::pair<int, int>> ViewportPreset(std::string_view name);

struct StepResult {
  std::string Action;
  bool Passed = false;
  std::string Detail;  // the failure, or a short fact of a passing step
};
// {"action", "passed", "detail" (left out when empty)}.
nlohmann::json ToJSON(const StepResult& r);

struct PlanOutcome {
  bool Passed = true;
  std::vector<StepResult> Results;  // of the steps that ran
  std::string FailedAction, FailedDetail;
};

// On the caller's thread, never the UI thread: waits block it for at most their limit and end
// early when stop is requested. A null panel has no page: waits fail, nothing is recorded.
PlanOutcome ExecuteRunPlan(std::stop_token stop, PanelState* panel, const std::vector<RunStep>& steps);
StepResult EvaluateStep(std::stop_token stop, PanelState* panel, std::string_view action, const RunParams& params);
// The text the text assertions search: the page's visible text, else its markup, else its URL.
std::string PageTextContent(PanelState* panel);
// An integer of a parameter (a finite in-range number truncated toward zero) and whether it was
// numeric at all.
std::pair<int64_t, bool> IntParam(const RunParam* value);

}  // namespace kolu::browser
