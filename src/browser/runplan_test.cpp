/*
 * Tests the run-plan pipeline: ParseBrowserRunPlan turns a line-based script into steps or a
 * single line-numbered error, and ExecuteRunPlan and EvaluateStep run steps and report one result
 * per step, stopping at the first failure. Parser cases are table rows compared as JSON built
 * through ToJSON. Executor cases first run with a null panel and then against a real Chromium that
 * loads pages from a loopback PageServer. The page fixture skips itself when no Chromium is found,
 * and every live case reopens its page before its plan runs.
 */
#include "browser/runplan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "browser/panel.h"
#include "browser/testing/live_panel.h"
#include "platform/webview/chromium.h"
#include "platform/webview/testing/page_server.h"
#include "platform/webview/testing/wait.h"
#include "platform/webview/webview.h"

namespace kolu::browser {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The steps as data, the way control-API clients get them.
json Steps(const RunPlan& plan) {
  // Starting from an explicit array makes a plan with no steps compare as [] rather than as a JSON
  // null.
  json out = json::array();
  for (const auto& s : plan.Steps) out.push_back(ToJSON(s));
  return out;
}

// One parser table row; name doubles as the generated test name and as the printed parameter.
struct ParseCase {
  const char* name;
  std::string script;
  const char* steps;  // JSON of the steps; empty when the script fails
  // An empty error means the script must parse, and then warnings must equal plan.Warnings
  // exactly, in order.
  const char* error = "";
  std::vector<std::string> warnings = {};
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// The error branch returns early, so steps and warnings are only compared for scripts that parse.
TEST_P(ParseTest, GivesStepsOrTheLinesError) {
  const ParseCase& c = GetParam();
  RunPlan plan = ParseBrowserRunPlan(c.script);
  // Tests for an empty C string: the first character is the terminator.
  if (*c.error != 0) {
    ASSERT_TRUE(plan.Err) << Steps(plan).dump();
    EXPECT_EQ(plan.Err->Message(), c.error);
    return;
  }
  // The streamed message is only built when the assertion fails, which is exactly when Err is set.
  ASSERT_FALSE(plan.Err) << plan.Err->Message();
  // Comparing parsed JSON values makes key order and whitespace in the expected text irrelevant.
  EXPECT_EQ(Steps(plan), json::parse(c.steps));
  EXPECT_EQ(plan.Warnings, c.warnings);
}

// The rows pin down parser rules: aliases and flags are case-insensitive (GOTO becomes navigate,
// --ALLOW-4XX sets allow_4xx); a trailing number is a timeout only when text remains, so
// "wait_text 3000" waits for the text "3000"; timeouts above 60000 are clamped, with a warning
// only for sleep; a 0 timeout on wait_load_state is dropped. Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTest,
    ::testing::Values(
        ParseCase{"aliases_and_comments",
                  "# a check\n\nGOTO http://x/a  # the start page\n// nothing\nassert_no_errors --ALLOW-4XX\r\nback "
                  "ignored\n",
                  R"([{"Action":"navigate","Params":{"url":"http://x/a"}},
                      {"Action":"assert_clean","Params":{"allow_4xx":true}},
                      {"Action":"back","Params":{}}])"},
        ParseCase{"wait_text_limit",
                  "wait_text Ready now 3000\nwait_text Ready now\nwait_text 3000\nwait_text slow 99999",
                  R"([{"Action":"wait_text","Params":{"text":"Ready now","timeout_ms":3000}},
                      {"Action":"wait_text","Params":{"text":"Ready now"}},
                      {"Action":"wait_text","Params":{"text":"3000"}},
                      {"Action":"wait_text","Params":{"text":"slow","timeout_ms":60000}}])"},
        ParseCase{"load_states",
                  "wait_load_state\nwait_load_state DOMContentLoaded 0\nwait_load_state load 70000\nnetworkidle "
                  "250",
                  R"([{"Action":"wait_load_state","Params":{"state":"load"}},
                      {"Action":"wait_load_state","Params":{"state":"domcontentloaded"}},
                      {"Action":"wait_load_state","Params":{"state":"load","timeout_ms":60000}},
                      {"Action":"networkidle","Params":{"state":"networkidle","timeout_ms":250}}])"},
        ParseCase{
            "sleep_clamped",
            "sleep\nsleep 90000",
            R"([{"Action":"sleep","Params":{"timeout_ms":500}},{"Action":"sleep","Params":{"timeout_ms":60000}}])",
            "",
            {"line 2: sleep 90000 ms clamped to 60000 ms"}},
        ParseCase{"quotes_and_selectors",
                  "click \"button.primary span\" extra\ntype #name\nfill '#q' \"it's\" 'a \\'b\\''\nclick #a #b # "
                  "why\nclick #a // kept\nselect a\"b c\"d",
                  R"([{"Action":"click","Params":{"selector":"button.primary span"}},
                      {"Action":"type","Params":{"selector":"#name","text":""}},
                      {"Action":"fill","Params":{"selector":"#q","text":"it's a 'b'"}},
                      {"Action":"click","Params":{"selector":"#a"}},
                      {"Action":"click","Params":{"selector":"#a"}},
                      {"Action":"select","Params":{"selector":"ab cd","args":["ab cd"]}}])"},
        ParseCase{"args_and_numbers",
                  "press Control+A\nscroll 10 x\neval 1 +  2\nscreenshot\nviewport 800 600\nviewport_preset Tablet\n"
                  "dialog_accept\nassert_value #v \"\"",
                  R"([{"Action":"press","Params":{"key":"Control+A","args":["Control+A"]}},
                      {"Action":"scroll","Params":{"delta_x":10,"args":["10","x"]}},
                      {"Action":"eval","Params":{"expression":"1 + 2","code":"1 + 2","args":["1","+","2"]}},
                      {"Action":"screenshot","Params":{"args":[]}},
                      {"Action":"viewport","Params":{"width":800,"height":600}},
                      {"Action":"viewport_preset","Params":{"width":768,"height":1024,"preset":"tablet"}},
                      {"Action":"dialog_accept","Params":{}},
                      {"Action":"assert_value","Params":{"selector":"#v","expected":""}}])"},
        ParseCase{"unknown_action", "reload\nfrobnicate #x", "", "line 2: unsupported action \"frobnicate\""},
        ParseCase{"open_without_url", "open", "", "line 1: open requires a url"},
        ParseCase{"fill_without_selector", "\n\nFill", "", "line 3: fill requires a selector"},
        ParseCase{"open_quote", "click \"#a", "", "line 1: unterminated quote"},
        ParseCase{"sleep_negative", "sleep -1", "", "line 1: sleep requires non-negative integer milliseconds"},
        ParseCase{"viewport_one_number", "viewport 800", "", "line 1: viewport requires width and height"},
        ParseCase{"viewport_zero", "viewport 0 600", "", "line 1: viewport requires positive width and height"},
        ParseCase{"unknown_preset", "viewport_preset Watch", "", "line 1: unknown viewport preset \"Watch\""},
        ParseCase{"assert_value_short", "assert_value #v", "",
                  "line 1: assert_value requires selector and expected value"},
        ParseCase{"assert_not_text_bare", "ASSERT_NOT_TEXT", "", "line 1: assert_not_text requires text"},
        ParseCase{"only_comments", "# one\n\n// two\n   \n", "", "script produced no steps"}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte limit is inclusive: padding "reload" with spaces to exactly kMaxRunPlanBytes parses,
// and one more byte fails. For steps, 500 reload lines fit, while adding back and forward makes
// 502 and fails; the comment line between them is not a step.
TEST(RunPlanLimits, BytesAndStepsAreCountedExactly) {
  std::string exact = "reload";
  exact.resize(kMaxRunPlanBytes, ' ');
  EXPECT_FALSE(ParseBrowserRunPlan(exact).Err);
  RunPlan over = ParseBrowserRunPlan(exact + " ");
  ASSERT_TRUE(over.Err);
  EXPECT_EQ(over.Err->Message(), "script exceeds 524288 bytes (max 524288)");

  std::string lines;
  for (int i = 0; i < 500; ++i) lines += "reload\n";
  RunPlan full = ParseBrowserRunPlan(lines);
  ASSERT_FALSE(full.Err);
  EXPECT_EQ(full.Steps.size(), 500u);
  RunPlan more = ParseBrowserRunPlan(lines + "back\n# later\nforward\n");
  ASSERT_TRUE(more.Err);
  EXPECT_EQ(more.Err->Message(), "script exceeds 500 steps (max 500)");
}

// IntParam truncates toward zero, so 1280.9 gives 1280 and -2.5 gives -2; NaN, 1e300, a string, a
// bool and null all give {0, false}.
TEST(RunPlanExecutor, IntParamTakesFiniteNumbersOnly) {
  const RunParam i = int64_t{7}, d = 1280.9, neg = -2.5, nan = std::nan(""), huge = 1e300, text = std::string("5"),
                 flag = true;
  EXPECT_EQ(IntParam(&i), std::pair(int64_t{7}, true));
  EXPECT_EQ(IntParam(&d), std::pair(int64_t{1280}, true));
  EXPECT_EQ(IntParam(&neg), std::pair(int64_t{-2}, true));
  for (const RunParam* v : {&nan, &huge, &text, &flag}) EXPECT_EQ(IntParam(v), std::pair(int64_t{0}, false));
  EXPECT_EQ(IntParam(nullptr), std::pair(int64_t{0}, false));
}

// Every plan here must parse, so only execution is under test; each runs with default options and
// no panel.
TEST(RunPlanExecutor, WithoutAPanelOnlyPageStepsFail) {
  auto run = [](const std::string& script) {
    RunPlan plan = ParseBrowserRunPlan(script);
    EXPECT_FALSE(plan.Err) << script;
    return ExecuteRunPlan({}, nullptr, plan.Steps);
  };
  // Without a panel these five steps all pass; viewport_preset still reports the preset's size,
  // 820x1180 for ipad.
  PlanOutcome passes = run("navigate file:///etc/passwd\nclick #x\nsleep 60000\nassert_clean\nviewport_preset ipad");
  EXPECT_TRUE(passes.Passed);
  ASSERT_EQ(passes.Results.size(), 5u);
  EXPECT_EQ(passes.Results[4].Detail, "820x1180");

  // The run stops at the failed wait_text, so the second reload gets no result: two results, not
  // three.
  PlanOutcome waits = run("reload\nwait_text Hello 50\nreload");
  EXPECT_FALSE(waits.Passed);
  EXPECT_EQ(waits.Results.size(), 2u);
  EXPECT_EQ(waits.FailedAction, "wait_text");
  EXPECT_EQ(waits.FailedDetail, "wait_text \"Hello\" timed out");

  // Steps handed in as data: a fractional width, an expected value standing in for the substring.
  RunParams vp{{"width", 1280.9}, {"height", int64_t{720}}};
  // Surrounding spaces and capitals in the action still select viewport, and the fractional width
  // is truncated to 1280.
  EXPECT_EQ(EvaluateStep({}, nullptr, " Viewport ", vp).Detail, "1280x720");
  // A width of 0.5 truncates to 0, which fails the positive-size check.
  EXPECT_EQ(EvaluateStep({}, nullptr, "viewport", {{"width", 0.5}, {"height", int64_t{1}}}).Detail,
            "invalid viewport dimensions");
  // With no panel the current URL reads as empty, and the detail quotes both sides.
  EXPECT_EQ(EvaluateStep({}, nullptr, "assert_url", {{"expected", std::string("x")}}).Detail,
            "url \"\" does not match \"x\"");
  // A missing text parameter lets assert_not_text pass but makes assert_text fail, reporting the
  // empty text it looked for.
  EXPECT_TRUE(EvaluateStep({}, nullptr, "assert_not_text", {}).Passed);
  EXPECT_EQ(EvaluateStep({}, nullptr, "assert_text", {}).Detail, "text \"\" not found");
  // An empty step list counts as passed.
  EXPECT_TRUE(ExecuteRunPlan({}, nullptr, {}).Passed);
}

// Plans against a real page in a real Chromium, served on loopback.
class RunPlanPageTest : public ::testing::Test {
 protected:
  // The home page holds an h1, an input preset to Ada, a hidden div and a paragraph added 300 ms
  // after load for wait_text; /broken fetches a 404 URL carrying a token query parameter and
  // throws an error asynchronously.
  void SetUp() override {
    if (webview::FindChromium().empty()) GTEST_SKIP() << "chromium is not installed";
    webview::LaunchOptions o;
    o.profile_dir = dir_.Join("profile");
    auto c = webview::Chromium::Launch(o);
    ASSERT_TRUE(c) << c.error().Message();
    browser_ = std::move(*c);
    server_.Set("/", R"(<html><head><title>Plan</title></head><body>
<h1>Welcome back</h1><input id=name value="Ada"><div id=hidden style="display:none">secret</div>
<script>setTimeout(function(){ var p = document.createElement('p'); p.textContent = 'Later text';
document.body.appendChild(p); }, 300);</script></body></html>)");
    server_.Set("/broken", R"(<html><body>broken
<script>fetch('/missing?token=abc'); setTimeout(function(){ throw new Error('boom'); }, 0);</script></body></html>)");
    server_.Set("/missing", testutil::PageServer::Page{.status = 404, .body = "no"});
    panel_ = testing::NewLivePanel(*browser_);
  }
  // The panel is null when SetUp skipped or failed before creating it.
  void TearDown() override {
    if (panel_) panel_->CloseAll();
  }
  // Waiting for the URL, readyState complete and the network hooks' install flag ensures that
  // steps run on the new page with failure tracking already in place.
  void Open(const std::string& path) {
    ASSERT_TRUE(panel_->Navigate(server_.URL(path)));
    ASSERT_TRUE(testutil::WaitUntil([&] {
      auto r = panel_->EvalJS("document.readyState === 'complete' && !!window.__kvtNetworkHooksInstalled", 2s);
      return panel_->CurrentURL() == server_.URL(path) && r && *r == true;
    }));
  }

  // Members are destroyed in reverse order: the panel first, then the browser, then the server,
  // and the profile directory last.
  testutil::TempDir dir_{"kolu-runplan"};
  testutil::PageServer server_;
  std::unique_ptr<webview::Chromium> browser_;
  std::shared_ptr<PanelState> panel_;
};

// ran is the expected number of step results; an empty failed_detail means the detail is not
// compared.
struct PlanCase {
  const char* name;
  const char* page;
  const char* script;
  const char* parse_error;  // empty when the plan parses
  bool passed = true;
  size_t ran = 0;
  const char* failed_action = "";
  const char* failed_detail = "";
};

// The valid case ends with viewport_preset mobile and no later case resets the size, so the panel
// is checked afterwards for 390x844. url_mismatch leaves its detail empty because it contains the
// server's port, which is checked below instead.
TEST_F(RunPlanPageTest, PlansRunAgainstTheLivePage) {
  const PlanCase cases[] = {
      {"valid", "/",
       "wait_load_state load 5000\nwait_text Later text 5000\nassert_url 127.0.0.1\nassert_text Welcome\n"
       "assert_not_text Goodbye\nassert_value #name Ada\nassert_visible h1\nassert_clean\nviewport_preset mobile",
       "", true, 9},
      {"unknown_step", "/", "assert_text Welcome\nteleport #x", "line 2: unsupported action \"teleport\""},
      {"missing_argument", "/", "assert_visible", "line 1: assert_visible requires a selector"},
      {"times_out", "/", "assert_text Welcome\nwait_text Never shown 300\nassert_text Welcome", "", false, 2,
       "wait_text", "wait_text \"Never shown\" timed out"},
      {"hidden_element", "/", "assert_visible #hidden", "", false, 1, "assert_visible",
       "selector \"#hidden\" not visible"},
      {"missing_element", "/", "assert_value #nobody x", "", false, 1, "assert_value",
       "selector \"#nobody\" value <nil> != \"x\""},
      {"wrong_value", "/", "assert_value #name Bob", "", false, 1, "assert_value",
       "selector \"#name\" value Ada != \"Bob\""},
      {"url_mismatch", "/", "assert_url /elsewhere", "", false, 1, "assert_url", ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.page);
    RunPlan plan = ParseBrowserRunPlan(c.script);
    if (*c.parse_error != 0) {
      ASSERT_TRUE(plan.Err);
      EXPECT_EQ(plan.Err->Message(), c.parse_error);
      continue;
    }
    ASSERT_FALSE(plan.Err) << plan.Err->Message();
    PlanOutcome out = ExecuteRunPlan({}, panel_.get(), plan.Steps);
    EXPECT_EQ(out.Passed, c.passed);
    EXPECT_EQ(out.Results.size(), c.ran);
    EXPECT_EQ(out.FailedAction, c.failed_action);
    if (*c.failed_detail != 0) {
      EXPECT_EQ(out.FailedDetail, c.failed_detail);
    }
    // A failing run's last result is always the failing step.
    if (!out.Passed) {
      ASSERT_FALSE(out.Results.empty());
      EXPECT_FALSE(out.Results.back().Passed);
    }
  }
  EXPECT_EQ(panel_->Viewport(), std::pair(390, 844));
  // A failing URL assertion names the page it saw.
  PlanOutcome miss = ExecuteRunPlan({}, panel_.get(), ParseBrowserRunPlan("assert_url /elsewhere").Steps);
  EXPECT_EQ(miss.FailedDetail, "url \"" + server_.URL("/") + "\" does not match \"/elsewhere\"");
}

// assert_clean reports page errors ahead of failed requests: with both present it reports only "1
// page error(s)"; after TakeErrors it reports the 404 with its token redacted; allow_4xx accepts
// that 404 but not a merged status-0 failure.
TEST_F(RunPlanPageTest, CleanCheckCountsPageErrorsThenFailedRequests) {
  Open("/broken");
  auto clean = [&](const char* script) { return ExecuteRunPlan({}, panel_.get(), ParseBrowserRunPlan(script).Steps); };
  // The thrown error arrives a moment after the load.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !panel_->Errors().empty(); }));
  PlanOutcome errs = clean("assert_clean");
  EXPECT_FALSE(errs.Passed);
  EXPECT_EQ(errs.FailedDetail, "1 page error(s)");
  // Counting leaves them in place.
  EXPECT_EQ(panel_->Errors().size(), 1u);
  (void)panel_->TakeErrors();

  // The fetch to /missing may settle after the error, so this waits until it is recorded.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !panel_->NetworkFailures(false).empty(); }));
  PlanOutcome strict = clean("assert_clean");
  EXPECT_EQ(strict.FailedDetail, "network failure 404 " + server_.URL("/missing?token=[REDACTED]"));
  EXPECT_TRUE(clean("assert_no_errors allow_4xx").Passed);

  // A status of 0 is not a 4xx status, so --allow-4xx does not excuse this failure.
  panel_->MergeNetworkFailures({NetworkFailure{"fetch", "GET", "http://127.0.0.1:1/down", 0, "", "refused", 1, 1}});
  PlanOutcome unreachable = clean("assert_clean --allow-4xx");
  EXPECT_EQ(unreachable.FailedDetail, "network failure 0 http://127.0.0.1:1/down");
}

}  // namespace
}  // namespace kolu::browser
