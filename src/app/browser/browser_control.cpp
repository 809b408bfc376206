// The control API's browser methods, acting on the live panel. Browser failures come back inside
// the result ("ok", "ready" or "passed" false with an "error"); only a missing parameter is a
// protocol error. The panel always exists here, so the "browser unavailable" answer of a program
// without one never arises.

#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/browser/browser_area.h"
#include "atomicfile/atomicfile.h"
#include "base/text.h"
#include "browser/panel.h"
#include "browser/routing.h"
#include "browser/runplan.h"
#include "browser/scrub.h"
#include "perf/gosafe.h"
#include "sdk/server/server.h"
#include "sdk/wire/rpc.h"

namespace kolu::app {

namespace {

using nlohmann::json;
using Reply = std::expected<json, sdk::wire::RpcError>;
using Ctx = const sdk::wire::CallContext&;
using sdk::wire::ParamBinder;

// Builds the protocol error for a bad or missing parameter; every other failure in this file is
// returned inside a successful reply instead.
Reply Invalid(std::string msg) {
  return std::unexpected(sdk::wire::RpcError{sdk::wire::kCodeInvalidParams, std::move(msg), ""});
}

// The wait a client asked for (5 s when none), never past the call's own deadline.
std::chrono::milliseconds WaitLimit(Ctx c, int64_t timeout_ms) {
  // A zero or negative timeout means the 5000 ms default; the result is then capped by the call's
  // remaining time and floored at 1 ms, so a client asking 10000 ms with 3 s left waits 3000 ms,
  // and one with no time left still waits 1 ms.
  std::chrono::milliseconds want(timeout_ms > 0 ? timeout_ms : 5000);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.Remaining());
  return std::max(std::chrono::milliseconds(1), std::min(want, left));
}

// A page script runs no longer than the call may wait, nor than any page script may.
std::chrono::milliseconds ScriptLimit(Ctx c) {
  // Clamping the remaining time between 1 ms and the fixed page-script cap: with 200 ms left the
  // script gets 200 ms, and with a deadline far beyond the cap it gets the cap.
  const std::chrono::milliseconds cap = browser::kScriptDeadline;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.Remaining());
  return std::clamp(left, std::chrono::milliseconds(1), cap);
}

// Every text that leaves here may quote a URL: none carries credentials.
std::string ErrorText(const Error& e) { return browser::ScrubURLsInText(e.Message()); }
// Addresses echoed back to the client go through the same credential scrubbing as error texts.
std::string Shown(const std::string& url) { return browser::ScrubBrowserURL(url); }

// A navigation waits for the page's answer to its request; a server that holds its headers
// longer than the call may wait is answered as a failed step, and the page goes on loading.
Status NavigateWithin(Ctx c, perf::TaskGroup& tasks, const std::shared_ptr<browser::PanelState>& panel,
                      const std::string& url) {
  // The state is shared through a shared_ptr because the background task may finish after this
  // function has already returned on timeout; the task's own copy keeps the mutex, condition
  // variable and slot alive until it writes its result.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> done;
  };
  auto shared = std::make_shared<Shared>();
  perf::GoSafe(tasks, "browser.navigate", nullptr, [shared, panel, url] {
    Status st = panel->Navigate(url);
    std::lock_guard lk(shared->mu);
    shared->done = std::move(st);
    shared->cv.notify_all();
  });
  // Half a second is left for the answer itself.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.Remaining()) - std::chrono::milliseconds(500);
  left = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(std::chrono::hours(1)));
  std::unique_lock lk(shared->mu);
  // The predicate form rechecks the result after every wakeup, so a spurious wakeup cannot return
  // an empty result; a timeout leaves the navigation running and its later result unread.
  if (!shared->cv.wait_for(lk, left, [&] { return shared->done.has_value(); }))
    return Fail("browser: the page has not answered the navigation yet", base::kTimeout);
  return *shared->done;
}

// Each tab becomes an id/url/title row; the URL and title are scrubbed before they leave, and the
// fallback scrub covers the title that is only the address.
json TabsJSON(const std::vector<browser::TabInfo>& tabs) {
  json rows = json::array();
  // A page without a title of its own is titled by its address, secrets and all.
  for (const auto& t : tabs)
    rows.push_back(
        {{"id", t.ID}, {"url", Shown(t.URL)}, {"title", browser::ScrubURLFallback(browser::ScrubURLsInText(t.Title))}});
  return rows;
}

// Serialises any list whose element type has a browser::ToJSON overload, keeping the list's order.
template <class T>
json ListJSON(const std::vector<T>& list) {
  json rows = json::array();
  for (const auto& e : list) rows.push_back(browser::ToJSON(e));
  return rows;
}

// No warnings serialise as null rather than an empty array.
json WarningsJSON(const std::vector<std::string>& w) { return w.empty() ? json(nullptr) : json(w); }

// The screenshots folder: the data folder's, else the user's cache; made owner-only, and refused
// when it is not a real folder (a link placed there must not carry the file elsewhere).
std::string ScreenshotFolder(const std::string& data_dir) {
  // A non-blank data folder wins; otherwise XDG_CACHE_HOME is used only when it is an absolute
  // path, then HOME/.cache, and with neither an empty string tells the caller not to save a file.
  std::filesystem::path dir;
  if (!base::IsBlank(data_dir)) {
    dir = std::filesystem::path(data_dir) / "screenshots";
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache && *cache == '/')
      dir = std::filesystem::path(cache) / "kolu" / "screenshots";
    else if (home && *home == '/')
      dir = std::filesystem::path(home) / ".cache" / "kolu" / "screenshots";
    else
      return {};
  }
  std::error_code ec;
  // Creation errors are ignored here because the lstat check below refuses any path that did not
  // end up as a usable folder.
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  // lstat does not follow links, so a symlink at the path fails S_ISDIR; the folder must also
  // belong to the effective user before it is narrowed to owner-only access.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  (void)chmod(dir.c_str(), 0700);
  return dir.string();
}

}  // namespace

// Slot names go into the handler table and the others into ExtraHandlers, where a repeated name
// replaces the earlier handler; lambdas capturing this rely on the BrowserArea outliving the
// server's handlers, while the rest hold their own copy of the panel pointer.
void BrowserArea::RegisterControl(sdk::server::ServerOptions& o) {
  if (!o.handlers) o.handlers.emplace();
  auto slot = [&](std::string_view method, sdk::server::HandlerFunc f) { (void)o.handlers->Set(method, std::move(f)); };
  auto extra = [&](std::string name, sdk::server::HandlerFunc f) { o.ExtraHandlers[std::move(name)] = std::move(f); };
  auto panel = panel_;

  slot("browser.open", [this](Ctx, std::string_view p) -> Reply {
    std::string url;
    ParamBinder b(p);
    b.Str("url", url);
    if (b.Failed() || base::IsBlank(url)) return Invalid("url is required");
    auto id = OpenURL(url);
    // Any error from OpenURL yields a reply with handoff true; its id is the newly added blank tab
    // only when the error is a hand-off, and empty otherwise.
    if (!id) {
      // A hand-off still leaves the blank tab it was asked for, and says which.
      std::string tab;
      if (browser::IsHandoff(id.error())) {
        tab = panel_->AddTab();
        ShowBrowserTab();
      }
      return json{{"id", tab}, {"url", Shown(url)}, {"handoff", true}, {"error", ErrorText(id.error())}};
    }
    // An empty ID means the link had nothing to open, which is reported like a missing url.
    if (id->empty()) return Invalid("url is required");
    return json{{"id", *id}, {"url", Shown(url)}, {"handoff", false}};
  });
  slot("browser.navigate", [this, panel](Ctx c, std::string_view p) -> Reply {
    std::string url;
    ParamBinder b(p);
    b.Str("url", url);
    if (b.Failed() || base::IsBlank(url)) return Invalid("url is required");
    if (Status st = NavigateWithin(c, core_.tasks, panel, url); !st)
      return json{{"ok", false}, {"url", Shown(url)}, {"handoff", true}, {"error", ErrorText(st.error())}};
    // The stage only gets a browser tab once the navigation succeeded; a failed or timed-out step
    // leaves the workspace as it was.
    ShowBrowserTab();
    return json{{"ok", true}, {"url", Shown(panel->CurrentURL())}};
  });
  slot("browser.tabs", [panel](Ctx, std::string_view) -> Reply { return json{{"tabs", TabsJSON(panel->ListTabs())}}; });
  slot("browser.eval", [panel](Ctx c, std::string_view p) -> Reply {
    std::string keys[3];
    ParamBinder b(p);
    b.Str("script", keys[0]).Str("expression", keys[1]).Str("code", keys[2]);
    // The first non-blank of script, expression and code is run, in that order: a call with a
    // blank script and expression "1+1" evaluates "1+1".
    const std::string* script = nullptr;
    for (const auto& k : keys)
      if (!base::IsBlank(k)) {
        script = &k;
        break;
      }
    if (script == nullptr) return Invalid("script is required");
    auto v = panel->EvalJS(*script, ScriptLimit(c), c.stop);
    if (!v) return json{{"ok", false}, {"error", ErrorText(v.error())}};
    return json{{"ok", true}, {"value", *v}};
  });
  // Builds one handler per history step from a PanelState member pointer; ok only reports whether
  // the step succeeded, and the URL is read after the step so it shows where the page went.
  auto history = [panel](const char* method, Status (browser::PanelState::*step)()) {
    return [panel, method, step](Ctx, std::string_view) -> Reply {
      const bool ok = ((*panel).*step)().has_value();
      return json{{"ok", ok}, {"action", method}, {"url", Shown(panel->CurrentURL())}};
    };
  };
  slot("browser.back", history("browser.back", &browser::PanelState::Back));
  slot("browser.forward", history("browser.forward", &browser::PanelState::Forward));
  slot("browser.reload", history("browser.reload", &browser::PanelState::Reload));
  slot("browser.screenshot", [this, panel](Ctx, std::string_view) -> Reply {
    auto png = panel->CaptureScreenshot();
    // A capture failure keeps the same field set as a success, with zero bytes and empty data and
    // path, so clients can read one shape.
    if (!png)
      return json{{"mime", "image/png"}, {"bytes", 0},  {"data_base64", ""},
                  {"path", ""},          {"ok", false}, {"error", ErrorText(png.error())}};
    // The name is the program's own, in the program's own folder: no caller picks where it goes.
    std::string path;
    // An empty capture still succeeds with zero bytes but writes no file.
    if (!png->empty()) {
      if (const std::string dir = ScreenshotFolder(core_.data_dir); !dir.empty()) {
        // The file name comes from wall-clock nanoseconds since the epoch, so successive captures
        // get distinct names in the owner-only folder.
        const int64_t nanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string file = (std::filesystem::path(dir) / fmt::format("kolu-browser-{}.png", nanos)).string();
        // A failed write leaves path empty while the reply still carries the image inline and
        // reports ok.
        if (atomicfile::WriteFilePreserve(file, *png, 0600)) path = file;
      }
    }
    return json{{"mime", "image/png"},
                {"bytes", png->size()},
                {"data_base64", base::Base64(*png)},
                {"path", path},
                {"ok", true}};
  });
  slot("browser.assert", [panel](Ctx c, std::string_view p) -> Reply {
    std::string script, text, kind_param;
    ParamBinder b(p);
    b.Str("script", script).Str("text", text).Str("kind", kind_param);
    // An explicit script wins; otherwise kind picks a one-step plan over the quoted text, with any
    // unknown or blank kind falling back to assert_text, and kind "value" passing the text twice.
    std::string plan_text = base::TrimSpaceCopy(script);
    if (plan_text.empty()) {
      std::string kind = base::TrimSpaceCopy(kind_param);
      const std::string q = base::Quote(text);
      if (kind == "url")
        plan_text = "assert_url " + q;
      else if (kind == "clean")
        plan_text = "assert_clean";
      else if (kind == "value")
        plan_text = "assert_value " + q + " " + q;
      else if (kind == "visible")
        plan_text = "assert_visible " + q;
      else
        plan_text = "assert_text " + q;
    }
    browser::RunPlan plan = browser::ParseBrowserRunPlan(plan_text);
    if (plan.Err) return json{{"ok", false}, {"passed", false}, {"kind", kind_param}, {"error", plan.Err->Message()}};
    // With neither script nor text, the plan is only parsed and echoed back as passed without
    // touching the page: kind "clean" with no text returns the assert_clean step unrun.
    if (base::IsBlank(script) && base::IsBlank(text)) {
      json steps = json::array();
      for (const auto& s : plan.Steps) steps.push_back(browser::ToJSON(s));
      return json{{"ok", true},          {"passed", true}, {"kind", kind_param},
                  {"script", plan_text}, {"steps", steps}, {"warnings", WarningsJSON(plan.Warnings)}};
    }
    browser::PlanOutcome out = browser::ExecuteRunPlan(c.stop, panel.get(), plan.Steps);
    return json{{"ok", true},
                {"passed", out.Passed},
                {"kind", kind_param},
                {"script", plan_text},
                {"steps", ListJSON(out.Results)},
                {"failedStep", out.FailedAction},
                {"error", out.FailedDetail},
                {"warnings", WarningsJSON(plan.Warnings)}};
  });
  slot("browser.wait_text", [panel](Ctx c, std::string_view p) -> Reply {
    std::string text;
    int64_t timeout_ms = 0;
    ParamBinder b(p);
    b.Str("text", text).Int("timeout_ms", timeout_ms);
    if (b.Failed() || base::IsBlank(text)) return Invalid("text is required");
    // Parsing the single wait_text step checks that the quoted text forms a valid plan; a parse
    // failure answers ok false without an error field.
    const std::string script = "wait_text " + base::Quote(text);
    browser::RunPlan plan = browser::ParseBrowserRunPlan(script);
    if (plan.Err || plan.Steps.empty()) return json{{"ok", false}, {"ready", false}, {"text", text}};
    // The wait uses a text= selector; an error from WaitFor still answers ok true with ready
    // false, so ready is true only when the text was actually seen.
    auto held = panel->WaitFor(c.stop, "text=" + text, WaitLimit(c, timeout_ms));
    return json{{"ok", true}, {"ready", held && *held}, {"text", text}, {"script", script}};
  });
  slot("browser.viewport.preset", [panel](Ctx, std::string_view p) -> Reply {
    std::string name;
    ParamBinder b(p);
    b.Str("name", name);
    if (b.Failed() || base::IsBlank(name)) return Invalid("name is required");
    // The name is trimmed and lowercased before parsing, and the reply takes the preset name,
    // width and height from the parsed step rather than from the caller's spelling.
    browser::RunPlan plan =
        browser::ParseBrowserRunPlan("viewport_preset " + base::ToLowerASCII(base::TrimSpace(name)));
    if (plan.Err) return json{{"ok", false}, {"preset", name}, {"error", plan.Err->Message()}};
    const auto& params = plan.Steps.front().Params;
    const int64_t w = browser::IntParam(&params.at("width")).first, h = browser::IntParam(&params.at("height")).first;
    panel->SetViewport(int(w), int(h));
    return json{{"ok", true}, {"preset", std::get<std::string>(params.at("preset"))}, {"width", w}, {"height", h}};
  });
  slot("browser.network.failures", [panel](Ctx c, std::string_view p) -> Reply {
    bool clear = false;
    ParamBinder(p).Bool("clear", clear);
    // A page loaded before the hooks existed gets them now; failing that, the record still answers.
    (void)panel->EvalJS(browser::NetworkScript(), ScriptLimit(c), c.stop);
    // The panel reads the page's own list itself: taken out with clear, else only looked at, so
    // asking twice never records an entry twice.
    auto failures = panel->NetworkFailures(clear);
    // The count is the size of the list returned, so with clear it is also how many entries were
    // removed.
    return json{{"ok", true}, {"failures", ListJSON(failures)}, {"count", failures.size()}};
  });

  extra("browser.snapshot", [panel](Ctx c, std::string_view) -> Reply {
    // Both the failure and success replies read the current URL, so the client learns which page
    // the snapshot refers to.
    auto html = panel->SnapshotDOM(c.stop);
    if (!html)
      return json{{"ok", false}, {"url", Shown(panel->CurrentURL())}, {"html", ""}, {"error", ErrorText(html.error())}};
    return json{{"ok", true}, {"url", Shown(panel->CurrentURL())}, {"html", *html}};
  });
  extra("browser.click", [panel](Ctx c, std::string_view p) -> Reply {
    std::string selector;
    ParamBinder b(p);
    b.Str("selector", selector);
    if (b.Failed() || base::IsBlank(selector)) return Invalid("selector is required");
    if (Status st = panel->Click(selector, c.stop); !st)
      return json{{"ok", false}, {"selector", selector}, {"error", ErrorText(st.error())}};
    return json{{"ok", true}, {"selector", selector}};
  });
  extra("browser.fill", [panel](Ctx c, std::string_view p) -> Reply {
    std::string selector, value, text;
    ParamBinder b(p);
    b.Str("selector", selector).Str("value", value).Str("text", text);
    if (b.Failed() || base::IsBlank(selector)) return Invalid("selector is required");
    // value is preferred and text is used only when value is empty, so with both empty the field
    // is filled with an empty string.
    const std::string& written = value.empty() ? text : value;
    if (Status st = panel->Fill(selector, written, c.stop); !st)
      return json{{"ok", false}, {"selector", selector}, {"error", ErrorText(st.error())}};
    return json{{"ok", true}, {"selector", selector}, {"value", written}};
  });
  extra("browser.console", [panel](Ctx, std::string_view p) -> Reply {
    bool clear = false;
    ParamBinder(p).Bool("clear", clear);
    // With clear the logs are taken out of the panel, so a second clearing call returns only
    // entries logged since; without it they are only read.
    auto entries = clear ? panel->TakeConsoleLogs() : panel->ConsoleLogs();
    return json{{"ok", true}, {"entries", ListJSON(entries)}, {"count", entries.size()}};
  });
  extra("browser.errors", [panel](Ctx, std::string_view p) -> Reply {
    bool clear = false;
    ParamBinder(p).Bool("clear", clear);
    auto errors = clear ? panel->TakeErrors() : panel->Errors();
    return json{{"ok", true}, {"errors", ListJSON(errors)}, {"count", errors.size()}};
  });
  extra("browser.wait", [panel](Ctx c, std::string_view p) -> Reply {
    std::string selector;
    int64_t timeout_ms = 0;
    ParamBinder(p).Str("selector", selector).Int("timeout_ms", timeout_ms);
    // A WaitFor error gives ok false with the scrubbed reason; otherwise ok and ready both carry
    // whether the selector was found within the limit.
    auto held = panel->WaitFor(c.stop, selector, WaitLimit(c, timeout_ms));
    if (!held) return json{{"ok", false}, {"ready", false}, {"selector", selector}, {"error", ErrorText(held.error())}};
    return json{{"ok", *held}, {"ready", *held}, {"selector", selector}};
  });
}

}  // namespace kolu::app
