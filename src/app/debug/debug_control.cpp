// The debug methods of the control API over the selected workspace's
// run-and-debug manager. Continue, step, stop and restart are queued by the
// manager, so their answers describe the moment of the answer.

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/core/rpc_reply.h"
#include "app/debug/debug_area.h"
#include "base/text.h"
#include "base/unicode.h"
#include "debug/manager.h"
#include "sdk/model/model_state.h"
#include "sdk/server/server.h"

namespace kolu::app {

using nlohmann::json;

namespace {

using Reply = std::expected<json, sdk::wire::RpcError>;
using ManagerPtr = std::shared_ptr<debug::Manager>;
using Ctx = const sdk::wire::CallContext&;

// Returns the first value that is not blank, exactly as sent (not trimmed), or an empty string
// when all are blank; for example path "  " and file "a.c" give "a.c".
std::string FirstNonBlank(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values)
    if (!base::IsBlank(*v)) return *v;
  return {};
}

// A session counts as running while starting, running or paused; no session or any other state,
// such as stopped or failed, is false.
bool Running(const std::optional<debug::Session>& s) {
  return s &&
         (s->State == debug::kStateRunning || s->State == debug::kStatePaused || s->State == debug::kStateStarting);
}

std::string SessionID(const debug::DebugSnapshot& snap) { return snap.Session ? snap.Session->ID : std::string(); }

// The breakpoint file and line of a request: "path", else "file", as sent.
// A relative path names a file of the workspace, not of kolu's own folder.
struct BreakpointTarget {
  // After DecodeTarget, an absolute path or one under the workspace root; empty when the request
  // named no file.
  std::string file;
  // Callers treat zero or less as no line.
  int64_t line = 0;
  std::string condition, hit_condition, log_message;
};

// Reads "path" before "file". A path that, once trimmed, starts with neither '/' nor '~' is
// joined, trimmed, to the workspace root: with root /w, "src/a.c" becomes /w/src/a.c. Any other
// path is kept untrimmed, and a relative path stays relative when the root is empty.
BreakpointTarget DecodeTarget(std::string_view params, const debug::Manager& m) {
  std::string path, file, line;
  BreakpointTarget t;
  sdk::wire::ParamBinder b(params);  // a decoding failure goes on with what was read
  // The line is read raw and parsed by ParseFlexInt, not bound as a string.
  b.Str("path", path).Str("file", file).Raw("line", line);
  b.Str("condition", t.condition).Str("hit_condition", t.hit_condition).Str("log_message", t.log_message);
  t.file = FirstNonBlank({&path, &file});
  t.line = sdk::model::ParseFlexInt(line);
  if (!t.file.empty()) {
    std::string trimmed = base::TrimSpaceCopy(t.file);
    if (!trimmed.starts_with('/') && !trimmed.starts_with('~') && !m.WorkspaceRoot().empty())
      t.file = (std::filesystem::path(m.WorkspaceRoot()) / trimmed).string();
  }
  return t;
}

// Answers the same shape with or without a manager: a null manager gives an empty list and a count
// of 0.
json BreakpointList(const ManagerPtr& m) {
  json list = json::array();
  if (!m) return json{{"breakpoints", list}, {"count", 0}};
  for (const auto& bp : m->Breakpoints())
    list.push_back({{"id", bp.ID},
                    {"path", bp.File},
                    {"line", bp.Line},
                    {"enabled", bp.Enabled},
                    {"verified", bp.Verified},
                    {"condition", bp.Condition},
                    {"hit_condition", bp.HitCondition},
                    {"log_message", bp.LogMessage}});
  // The count is taken before the list is moved into the reply.
  const size_t count = list.size();
  return json{{"breakpoints", std::move(list)}, {"count", count}};
}

// Compares the stored File against the normalized request file, so a breakpoint matches only by
// its normalized path; returns a copy of the first match.
std::optional<debug::Breakpoint> BreakpointAt(const debug::Manager& m, const std::string& file, int64_t line) {
  const std::string want = debug::Manager::NormalizeFile(file);
  for (auto& bp : m.Breakpoints())
    if (bp.File == want && bp.Line == line) return bp;
  return std::nullopt;
}

// The session's state, "stopped" without one.
std::string StateOf(const ManagerPtr& m) {
  // A null manager reads a default snapshot, so both "no manager" and "no session" answer stopped,
  // as does an empty state.
  auto snap = m ? m->Snapshot() : debug::DebugSnapshot{};
  return snap.Session && !snap.Session->State.empty() ? snap.Session->State : std::string(debug::kStateStopped);
}

// The answer of start, stop and restart when no local workspace folder is selected.
Reply Unavailable() { return RpcFail(sdk::wire::kCodeInternalError, "debug unavailable"); }

}  // namespace

// slot puts a method into o.handlers, which is made first if absent, ignoring Set's result; extra
// writes ExtraHandlers by name, replacing any handler already there.
void DebugArea::RegisterControl(sdk::server::ServerOptions& o) {
  if (!o.handlers) o.handlers.emplace();
  auto slot = [&](std::string_view method, sdk::server::HandlerFunc f) { (void)o.handlers->Set(method, std::move(f)); };
  auto extra = [&](std::string name, sdk::server::HandlerFunc f) { o.ExtraHandlers[std::move(name)] = std::move(f); };

  // The preferred configuration is the first non-blank of name, id and config; it is passed on
  // even when empty. The snapshot is read just after RunSelected, so the answer shows the state at
  // that moment.
  slot("debug.start", [this](Ctx, std::string_view p) -> Reply {
    ManagerPtr m = Selected();
    if (!m) return Unavailable();
    std::string name, id, config;
    sdk::wire::ParamBinder b(p);
    b.Str("name", name).Str("id", id).Str("config", config);
    m->PreferConfig(FirstNonBlank({&name, &id, &config}));
    debug::LaunchConfig started = m->RunSelected();
    auto snap = m->Snapshot();
    return json{{"session_id", SessionID(snap)}, {"name", started.Name}, {"running", Running(snap.Session)}};
  });
  slot("debug.stop", [this](Ctx, std::string_view) -> Reply {
    ManagerPtr m = Selected();
    if (!m) return Unavailable();
    // The answer says running is false without reading the session's state; session_id may still
    // name the stopped session.
    m->Stop();
    return json{{"session_id", SessionID(m->Snapshot())}, {"running", false}};
  });
  extra("debug.restart", [this](Ctx, std::string_view) -> Reply {
    ManagerPtr m = Selected();
    if (!m) return Unavailable();
    m->Restart();
    auto snap = m->Snapshot();
    return json{
        {"ok", true}, {"session_id", SessionID(snap)}, {"running", Running(snap.Session)}, {"action", "restart"}};
  });
  extra("debug.status", [this](Ctx, std::string_view) -> Reply {
    ManagerPtr m = Selected();
    // With no selected manager, status answers a stopped state rather than an error, unlike start
    // and stop.
    if (!m) return json{{"running", false}, {"state", debug::kStateStopped}, {"session_id", ""}, {"breakpoints", 0}};
    auto snap = m->Snapshot();
    std::string state = snap.Session ? snap.Session->State : std::string();
    if (state.empty()) state = debug::kStateStopped;
    return json{{"session_id", SessionID(snap)},
                {"name", snap.Session ? snap.Session->Name : std::string()},
                {"state", state},
                {"running", Running(snap.Session)},
                {"breakpoints", snap.Breakpoints.size()},
                {"frames", snap.Stack.size()}};
  });
  // The controls answer whether they were taken and the session's state after them: a continue
  // or a step on a session that is not paused does nothing and says so.
  slot("debug.continue", [this](Ctx, std::string_view) -> Reply {
    ManagerPtr m = Selected();
    // Without a manager, ok is false and StateOf reports stopped.
    const bool ok = m && m->Continue();
    return json{{"ok", ok}, {"action", "continue"}, {"state", StateOf(m)}};
  });
  slot("debug.step", [this](Ctx, std::string_view p) -> Reply {
    std::string mode, kind, action, step, direction;
    sdk::wire::ParamBinder b(p);
    b.Str("mode", mode).Str("kind", kind).Str("action", action).Str("step", step).Str("direction", direction);
    // The first non-blank of the five keys, trimmed and lowercased: "in" or "into" steps into,
    // "out" steps out, and anything else, empty included, steps over; for example {"direction":"
    // In "} steps into.
    const std::string k =
        base::LowerUnicode(base::TrimSpaceCopy(FirstNonBlank({&mode, &kind, &action, &step, &direction})));
    const std::string which = (k == "in" || k == "into") ? "into" : k == "out" ? "out" : "over";
    ManagerPtr m = Selected();
    bool ok = false;
    if (m) ok = which == "into" ? m->StepInto() : which == "out" ? m->StepOut() : m->StepOver();
    return json{{"ok", ok}, {"action", which}, {"step", which}, {"state", StateOf(m)}};
  });
  slot("debug.configs", [this](Ctx, std::string_view) -> Reply {
    json list = json::array();
    ManagerPtr m = Selected();
    // Loads the configurations on this call's thread before listing them, so the first call does
    // not find an empty list.
    if (m) m->EnsureLoaded();
    if (m)
      for (const auto& c : m->Configs())
        list.push_back(
            {{"id", c.ID}, {"name", c.Name}, {"type", c.Type}, {"request", c.Request}, {"program", c.Program}});
    return json{{"configs", std::move(list)}};
  });
  slot("debug.snapshot", [this](Ctx, std::string_view) -> Reply {
    ManagerPtr m = Selected();
    if (!m)
      return json{{"text", ""},
                  {"active", ""},
                  {"state", ""},
                  {"sessions", json::array()},
                  {"breakpoints", json::array()},
                  {"console", json::array()}};
    auto snap = m->Snapshot();
    json bps = json::array();
    for (const auto& bp : snap.Breakpoints)
      bps.push_back({{"id", bp.ID}, {"path", bp.File}, {"line", bp.Line}, {"enabled", bp.Enabled}});
    json console = json::array();
    for (const auto& line : m->ConsoleSnapshot()) console.push_back({{"category", line.Category}, {"text", line.Text}});
    return json{{"text", m->FormatDebugSnapshotForChat()},
                {"active", SessionID(snap)},
                {"state", snap.Session ? snap.Session->State : std::string()},
                {"sessions", json::array()},
                {"breakpoints", std::move(bps)},
                {"console", std::move(console)}};
  });

  auto list = [this](Ctx, std::string_view) -> Reply { return BreakpointList(Selected()); };
  // Without a file and a positive line the call changes nothing and only answers the list.
  auto toggle = [this](Ctx, std::string_view p) -> Reply {
    ManagerPtr m = Selected();
    if (m) {
      BreakpointTarget t = DecodeTarget(p, *m);
      if (!t.file.empty() && t.line > 0) m->ToggleBreakpoint(t.file, t.line);
    }
    return BreakpointList(m);
  };
  // Never removes a breakpoint: it toggles only when none exists at that place, then looks it up
  // again for its ID. Details are written only when at least one of them is given.
  auto set = [this](Ctx, std::string_view p) -> Reply {
    ManagerPtr m = Selected();
    if (m) {
      BreakpointTarget t = DecodeTarget(p, *m);
      if (!t.file.empty() && t.line > 0) {
        auto bp = BreakpointAt(*m, t.file, t.line);
        if (!bp) {
          m->ToggleBreakpoint(t.file, t.line);
          bp = BreakpointAt(*m, t.file, t.line);
        }
        if (bp && (!t.condition.empty() || !t.hit_condition.empty() || !t.log_message.empty()))
          m->SetBreakpointDetails(bp->ID, t.condition, t.hit_condition, t.log_message);
      }
    }
    return BreakpointList(m);
  };
  // With no file, every breakpoint goes; with a file and no positive line, all of that file's go.
  // Matches are collected before any toggle, so the loop reads one listing.
  auto clear = [this](Ctx, std::string_view p) -> Reply {
    ManagerPtr m = Selected();
    if (m) {
      BreakpointTarget t = DecodeTarget(p, *m);
      const std::string want = debug::Manager::NormalizeFile(t.file);
      std::vector<debug::Breakpoint> gone;
      for (auto& bp : m->Breakpoints())
        if (t.file.empty() || (bp.File == want && (t.line <= 0 || bp.Line == t.line))) gone.push_back(bp);
      for (const auto& bp : gone) m->ToggleBreakpoint(bp.File, bp.Line);
    }
    return BreakpointList(m);
  };
  // The plain method toggles; the same handler also serves under its explicit name.
  slot("debug.breakpoints", toggle);
  extra("debug.breakpoints.toggle", toggle);
  extra("debug.breakpoints.list", list);
  extra("debug.breakpoints.set", set);
  extra("debug.breakpoints.clear", clear);
}

}  // namespace kolu::app
