// The agent's language-server and run-and-debug tools: thin adapters that
// check their arguments, call one bridge operation and wrap the answer.

#include <nlohmann/json.hpp>

#include "agentchat/store/containment.h"
#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/tool_args.h"
#include "base/text.h"

namespace kolu::agentchat {

namespace {

using nlohmann::json;

// Trims and lowercases, so "  Hover " becomes "hover"; an absent or blank action comes out empty.
std::string Action(const json& a) { return base::ToLowerASCII(base::TrimSpace(ArgText(a, "action"))); }

// Every debug bridge failure is reported as debug_failed, carrying the bridge's own message.
std::string DebugFailed(const Error& e) { return ToolError("debug_failed", e.Message()); }

}  // namespace

std::string Runner::LSPQuery(std::stop_token stop, const json& a) {
  // Holding a copy of the shared pointer keeps the bridge alive for this call even if LSP is
  // reassigned meanwhile.
  std::shared_ptr<LSPBridge> lsp = LSP;
  if (!lsp) return ToolError("not_attached", "no LSP bridge");
  const std::string action = Action(a);
  // Only emptiness is checked. The action names in the message are not enforced here and are left
  // to the bridge.
  if (action.empty())
    return ToolError("bad_args",
                     "action required (definition|references|hover|diagnostics|document_symbols|workspace_symbols)");
  std::string path = ArgText(a, "path");
  // The path is optional; an empty path reaches the bridge as is. A given path must resolve inside
  // Root() and is replaced by its absolute form.
  if (!path.empty()) {
    auto abs = ResolveInRoot(Root(), path);
    if (!abs) return ToolError("path_outside_workspace", abs.error().Message());
    path = *abs;
  }
  const int line = static_cast<int>(ArgInt(a, "line"));
  int column = static_cast<int>(ArgInt(a, "column"));
  // "col" is read whenever column comes out 0, including an explicit column of 0, for example
  // column 0 with col 7 gives 7.
  if (column == 0) column = static_cast<int>(ArgInt(a, "col"));
  auto value = lsp->Query(std::move(stop), action, path, line, column, ArgText(a, "query"));
  if (!value) return ToolError("lsp_failed", value.error().Message());
  return MustJSON({{"ok", true}, {"action", action}, {"result", std::move(*value)}});
}

std::string Runner::DebugTool(std::string_view name, const json& a) {
  // The ingest tool is handled before the Debug bridge is checked, so it works when only the
  // ingest bridge is attached.
  if (name == "kolu_debug_ingest") {
    std::shared_ptr<DebugIngestBridge> ingest = DebugIngest;
    if (!ingest) return ToolError("not_attached", "no debug ingest bridge");
    const std::string action = Action(a);
    if (action == "start") {
      auto url = ingest->Start(Root());
      if (!url) return DebugFailed(url.error());
      return MustJSON({{"ok", true}, {"url", *url}, {"status", ingest->Status()}});
    }
    if (action == "stop") {
      if (auto st = ingest->Stop(); !st) return DebugFailed(st.error());
      return MustJSON({{"ok", true}, {"stopped", true}});
    }
    if (action == "tail") {
      // A missing "lines" argument arrives as 0; what that means is left to the bridge.
      auto lines = ingest->Tail(static_cast<int>(ArgInt(a, "lines")));
      if (!lines) return DebugFailed(lines.error());
      // The count is taken before the lines are moved into the answer.
      const size_t count = lines->size();
      return MustJSON({{"ok", true}, {"lines", std::move(*lines)}, {"count", count}});
    }
    if (action == "clear") {
      if (auto st = ingest->Clear(); !st) return DebugFailed(st.error());
      return MustJSON({{"ok", true}, {"cleared", true}});
    }
    if (action == "status" || action.empty()) {
      json status = ingest->Status();
      // A non-object status is replaced so that "ok" can be added; a missing action is treated as
      // status.
      if (!status.is_object()) status = json::object();
      status["ok"] = true;
      return MustJSON(status);
    }
    return ToolError("bad_args", "action must be start, stop, tail, clear, or status");
  }

  // The remaining tools all need this bridge, so with no debug bridge even an unknown tool name
  // gets not_attached.
  std::shared_ptr<DebugBridge> debug = Debug;
  if (!debug) return ToolError("not_attached", "no debug bridge");
  if (name == "kolu_debug_list") {
    auto configs = debug->ListConfigs();
    if (!configs) return DebugFailed(configs.error());
    return MustJSON({{"ok", true}, {"configs", std::move(*configs)}});
  }
  if (name == "kolu_debug_run") {
    // The name is passed on even when empty.
    auto session = debug->Run(ArgText(a, "name"));
    if (!session) return DebugFailed(session.error());
    return MustJSON({{"ok", true}, {"session", std::move(*session)}});
  }
  if (name == "kolu_debug_control") {
    const std::string action = Action(a);
    if (action.empty())
      return ToolError("bad_args", "action required (continue|pause|step_over|step_into|step_out|restart|stop)");
    // Apart from emptiness, the action is not checked here; the bridge rejects unknown ones.
    auto result = debug->Control(action);
    if (!result) return DebugFailed(result.error());
    return MustJSON({{"ok", true}, {"action", action}, {"result", std::move(*result)}});
  }
  if (name == "kolu_debug_snapshot") {
    auto snapshot = debug->Snapshot();
    if (!snapshot) return DebugFailed(snapshot.error());
    return MustJSON({{"ok", true}, {"snapshot", std::move(*snapshot)}});
  }
  return ToolError("unknown_tool", "unknown tool");
}

}  // namespace kolu::agentchat
