/*
 * Connects the agent's language-server, run-and-debug and log-collector tools to the workbench.
 * LanguageBridge::Query routes a named action. Diagnostics come from a server's published list or
 * the Problems list. Every other action needs a running server and a deadline built from
 * kQueryWait and the caller's stop token, plus an Opened guard that gives the server the file's
 * text for the length of the question. Answers become JSON with 1-based positions or pass on in
 * the server's own shape. DebugBridge drives the selected workspace's debug manager and reports
 * its status. DebugIngest forwards each call to the ingest server it owns, and the three factory
 * functions at the end hand out these otherwise unreachable classes.
 */
#include "app/agent/workbench_bridges.h"

#include <nlohmann/json.hpp>

#include "app/agent/file_changes.h"
#include "app/debug/debug_area.h"
#include "app/editor/language_area.h"
#include "app/editor/language_features.h"
#include "base/file_read.h"
#include "base/text.h"
#include "debug/ingest_server.h"
#include "debug/launch_config.h"
#include "debug/manager.h"
#include "editor/document.h"
#include "editor/lsp/uri.h"

namespace kolu::app {
namespace {

namespace lsp = editor::lsp;
using nlohmann::json;
using namespace std::chrono_literals;

// A tool's question waits this long for its server (a first answer builds the file's index).
constexpr auto kQueryWait = 15s;
// The most bytes read from disk for a file that no editor holds, when Opened sends that file to
// its server.
constexpr size_t kQueryRead = 4'000'000;

json LocationsJSON(const std::vector<lsp::Location>& locs) {
  json out = json::array();
  for (const auto& l : locs)
    out.push_back(
        {{"path", lsp::URIToPath(l.URI)}, {"line", l.Range.Start.Line + 1}, {"column", l.Range.Start.Character + 1}});
  return out;
}

// One problem in the shape shared by server diagnostics and Problems items, so the tool sees a
// single format whichever source answered.
json ProblemJSON(const std::string& path, int line, int column, const std::string& severity, const std::string& message,
                 const std::string& source) {
  return {{"path", path},         {"line", line},       {"column", column},
          {"severity", severity}, {"message", message}, {"source", source}};
}

// A server's raw answer, as JSON where it parses.
json Raw(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing, and the
  // answer is then passed on as a JSON string holding the raw text.
  json v = json::parse(text, nullptr, false);
  return v.is_discarded() ? json(text) : v;
}

class LanguageBridge final : public agentchat::LSPBridge, public agentchat::LSPFileNotifier {
 public:
  explicit LanguageBridge(LanguageBridgeDeps deps) : deps_(std::move(deps)) {}

  Result<json> Query(std::stop_token stop, const std::string& action, const std::string& path, int line, int column,
                     const std::string& query) override {
    lsp::Manager* servers = deps_.language.Servers();
    // Checked before the manager and path tests, because diagnostics can still answer from the
    // Problems list with no server and no path.
    if (action == "diagnostics") return Diagnostics(servers, path);
    if (servers == nullptr) return Fail("lsp manager unavailable");
    if (path.empty() && action != "workspace_symbols") return Fail("path required for " + action);
    // The wait ends after kQueryWait, or sooner when the tool's stop token fires.
    const lsp::Deadline deadline{std::chrono::steady_clock::now() + kQueryWait, stop};
    // An empty path reaching here can only mean workspace_symbols, which asks every running server
    // of the active root; with a path, that action asks only the file's own client further down.
    if (path.empty()) return WorkspaceSymbols(*servers, query, deadline);
    auto client = deps_.language.ClientFor(path);
    if (!client) return Fail("no lsp client for " + path + ": no language server runs for this file");
    const std::string uri = lsp::PathToURI(path);
    const lsp::Position pos{line > 0 ? line - 1 : 0, column > 0 ? column - 1 : 0};
    // A file no editor holds is opened with its server for the question, then closed.
    Opened opened(*this, *servers, path);
    if (action == "hover") {
      auto text = client->Hover(uri, pos, deadline);
      // A client error passes to the caller unchanged.
      if (!text) return std::unexpected(text.error());
      return json(*text);
    }
    if (action == "definition") {
      auto defs = client->Definition(uri, pos, deadline);
      if (!defs) return std::unexpected(defs.error());
      return LocationsJSON(*defs);
    }
    if (action == "references") {
      auto refs = client->References(uri, pos, true, deadline);
      if (!refs) return std::unexpected(refs.error());
      return LocationsJSON(*refs);
    }
    if (action == "document_symbols") {
      auto raw = client->DocumentSymbol(uri, deadline);
      if (!raw) return std::unexpected(raw.error());
      // Document symbols keep the server's own structure rather than being reshaped like
      // locations.
      return Raw(*raw);
    }
    if (action == "workspace_symbols") {
      auto raw = client->WorkspaceSymbol(query, deadline);
      if (!raw) return std::unexpected(raw.error());
      return Raw(*raw);
    }
    // Reached for an action that no branch matches; the file was still announced, and Opened
    // closes it on return.
    return Fail("unknown lsp action " + base::Quote(action));
  }

  // Empty paths and cancelled tool calls are ignored; otherwise the language area passes the
  // change on to its servers.
  void NotifyFileChanged(std::stop_token stop, const std::string& path) override {
    if (path.empty() || stop.stop_requested()) return;
    deps_.language.NotifyFileChanged(path);
  }

 private:
  // Sends the server the file's text for one question: an editor's document is the
  // language area's to announce (its unsent change goes first); any other file is
  // opened from disk and closed again afterwards.
  class Opened {
   public:
    // The server root is looked up once, so DidOpen and DidClose go to the same server.
    Opened(LanguageBridge& b, lsp::Manager& servers, const std::string& path)
        : b_(b), servers_(servers), path_(path), root_(b.deps_.language.ServerRootOf(path)) {
      // For an editor document, only its current text is flushed; opened_ stays false so the
      // destructor never closes a file the editor owns. The flush result is ignored.
      if (editor::DocumentPtr doc = b_.Document(path); doc && doc->Buffer) {
        (void)servers_.FlushChange(root_, path_, doc->Buffer->Text());
        return;
      }
      auto text = base::ReadRegularFile(path_, kQueryRead);
      // opened_ is true only when both the read and DidOpen succeeded, so a failed read or open
      // leaves nothing to close.
      opened_ = text && servers_.DidOpen(root_, path_, *text).has_value();
    }
    ~Opened() {
      // A tab opened on the file meanwhile keeps it open.
      if (opened_ && !b_.Document(path_)) (void)servers_.DidClose(root_, path_);
    }
    // Copies are deleted because two guards for one open would each send DidClose.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

   private:
    LanguageBridge& b_;
    lsp::Manager& servers_;
    std::string path_;
    std::string root_;
    bool opened_ = false;
  };

  // Without an editor manager, every file counts as not open in an editor.
  editor::DocumentPtr Document(const std::string& path) const {
    return deps_.documents != nullptr ? deps_.documents->Get(path) : nullptr;
  }

  // Empty when no root callback was given.
  std::string Root() const { return deps_.active_root ? deps_.active_root() : std::string(); }

  // The server's published list for the file, else the Problems list (all of it without a path).
  Result<json> Diagnostics(lsp::Manager* servers, const std::string& path) const {
    json out = json::array();
    if (servers != nullptr && !path.empty()) {
      for (const auto& d : servers->DiagnosticsFor(path))
        out.push_back(
            ProblemJSON(path, d.StartLine + 1, d.StartChar + 1, ProblemSeverity(d.Severity), d.Message, d.Source));
      // A non-empty server list is returned as it is; an empty one falls through to the Problems
      // list, whose items keep their own line and column.
      if (!out.empty()) return out;
    }
    const std::string root = Root();
    // With no path, every Problems item is returned; with a path, only items that SameAgentPath
    // matches under the active root.
    for (const auto& p : deps_.language.ProblemItems())
      if (path.empty() || SameAgentPath(root, p.Path, path))
        out.push_back(ProblemJSON(p.Path, p.Line, p.Column, p.Severity, p.Message, p.Source));
    return out;
  }

  // Every running server of the active workspace is asked; their lists are joined.
  Result<json> WorkspaceSymbols(lsp::Manager& servers, const std::string& query, const lsp::Deadline& deadline) {
    const std::string root = Root();
    auto clients = servers.RunningClients(root);
    if (clients.empty()) return Fail("no lsp client for " + root + ": no language server runs in this workspace");
    json out = json::array();
    // One failing server does not sink the query. The last error is returned only when no server
    // answered: with two servers, one timing out and one returning [], the result is [] with no
    // error. Answers that are not arrays are dropped.
    std::optional<Error> last;
    bool answered = false;
    for (const auto& c : clients) {
      auto raw = c->WorkspaceSymbol(query, deadline);
      if (!raw) {
        last = raw.error();
        continue;
      }
      answered = true;
      json v = Raw(*raw);
      if (v.is_array())
        for (auto& s : v) out.push_back(std::move(s));
    }
    if (!answered && last) return std::unexpected(*last);
    return out;
  }

  LanguageBridgeDeps deps_;
};

json ConfigJSON(const debug::LaunchConfig& c) {
  return {{"name", c.Name}, {"type", c.Type}, {"request", c.Request}, {"program", c.Program}, {"cwd", c.Cwd}};
}

json FramesJSON(const std::vector<debug::StackFrame>& frames) {
  json out = json::array();
  for (const auto& f : frames)
    out.push_back({{"id", f.ID}, {"name", f.Name}, {"file", f.File}, {"line", f.Line}, {"column", f.Column}});
  return out;
}

// Recurses into children; a leaf variable has no "children" key at all.
json VariablesJSON(const std::vector<debug::Variable>& vars) {
  json out = json::array();
  for (const auto& v : vars) {
    json item = {{"name", v.Name}, {"value", v.Value}, {"type", v.Type}};
    if (!v.Children.empty()) item["children"] = VariablesJSON(v.Children);
    out.push_back(std::move(item));
  }
  return out;
}

class DebugBridge final : public agentchat::DebugBridge {
 public:
  explicit DebugBridge(DebugArea& area) : area_(area) {}

  Result<json> ListConfigs() override {
    auto m = Loaded();
    if (!m) return std::unexpected(m.error());
    json out = json::array();
    for (const auto& c : (*m)->Configs()) out.push_back(ConfigJSON(c));
    return out;
  }

  // A blank name runs the current selection; any other name is trimmed and selected first, so the
  // selection stays changed afterwards. The status is read after the run starts.
  Result<json> Run(const std::string& name) override {
    auto m = Loaded();
    if (!m) return std::unexpected(m.error());
    if (!base::IsBlank(name)) (*m)->SetSelectedName(base::TrimSpaceCopy(name));
    const debug::LaunchConfig started = (*m)->RunSelected();
    return json{{"name", started.Name},
                {"type", started.Type},
                {"program", started.Program},
                {"status", (*m)->Snapshot().StatusMessage}};
  }

  Result<json> Control(const std::string& action) override {
    using Op = void (*)(debug::Manager&);
    // Built once and shared by every instance; two spellings can map to one operation, such as
    // "next" and "step_over". The manager calls' results are discarded, so the tool learns the
    // outcome only from the status message. std::less<> lets the lookup take any string-like key.
    static const std::map<std::string, Op, std::less<>> kOps = {
        {"continue", [](debug::Manager& m) { (void)m.Continue(); }},
        {"pause", [](debug::Manager& m) { (void)m.Pause(); }},
        {"next", [](debug::Manager& m) { (void)m.StepOver(); }},
        {"step_over", [](debug::Manager& m) { (void)m.StepOver(); }},
        {"stepin", [](debug::Manager& m) { (void)m.StepInto(); }},
        {"step_into", [](debug::Manager& m) { (void)m.StepInto(); }},
        {"stepout", [](debug::Manager& m) { (void)m.StepOut(); }},
        {"step_out", [](debug::Manager& m) { (void)m.StepOut(); }},
        {"restart", [](debug::Manager& m) { m.Restart(); }},
        {"stop", [](debug::Manager& m) { (void)m.Stop(); }},
    };
    // Unlike Run and ListConfigs, control uses the manager without loading configurations.
    auto m = area_.Selected();
    if (!m) return Fail("run & debug unavailable");
    auto op = kOps.find(action);
    if (op == kOps.end()) return Fail("unknown debug action " + base::Quote(action));
    op->second(*m);
    return json{{"action", action}, {"status", m->Snapshot().StatusMessage}};
  }

  Result<json> Snapshot() override {
    auto m = area_.Selected();
    if (!m) return Fail("run & debug unavailable");
    const debug::DebugSnapshot s = m->Snapshot();
    // Stays null when there is no session; "active" reports the same fact as a boolean.
    json session = nullptr;
    if (s.Session)
      session = {{"id", s.Session->ID},
                 {"name", s.Session->Name},
                 {"state", s.Session->State},
                 {"pid", s.Session->PID},
                 {"stoppedFile", s.Session->StoppedFile},
                 {"stoppedLine", s.Session->StoppedLine}};
    json watches = json::array();
    for (const auto& w : s.Watches)
      watches.push_back({{"expression", w.Expression}, {"result", w.Result}, {"error", w.Error}});
    json console = json::array();
    for (const auto& c : s.Console) console.push_back({{"category", c.Category}, {"text", c.Text}});
    return json{{"active", s.Session.has_value()},
                {"session", std::move(session)},
                {"frames", FramesJSON(s.Stack)},
                {"vars", VariablesJSON(s.Variables)},
                {"watches", std::move(watches)},
                {"console", std::move(console)},
                {"markdown", m->FormatDebugSnapshotForChat()}};
  }

 private:
  // The selected workspace's manager with its configurations read.
  Result<std::shared_ptr<debug::Manager>> Loaded() {
    auto m = area_.Selected();
    if (!m) return Fail("run & debug unavailable");
    // Reloads only while the list is empty, so a workspace with no configurations reloads on every
    // call. A failed reload is ignored and leaves the list empty.
    if (m->Configs().empty()) (void)m->Reload();
    return m;
  }

  DebugArea& area_;
};

class DebugIngest final : public agentchat::DebugIngestBridge {
 public:
  // Each method forwards unchanged to the owned server.
  kolu::Status Clear() override { return server_.Clear(); }
  Result<std::string> Start(const std::string& root) override { return server_.Start(root); }
  json Status() override { return server_.StatusInfo(); }
  kolu::Status Stop() override { return server_.Stop(); }
  Result<std::vector<std::string>> Tail(int lines) override { return server_.Tail(lines); }

 private:
  debug::NDJSONIngestServer server_;
};

}  // namespace

std::shared_ptr<agentchat::LSPBridge> NewAgentLSPBridge(LanguageBridgeDeps deps) {
  return std::make_shared<LanguageBridge>(std::move(deps));
}

// The bridge holds only a reference, so the debug area must outlive it.
std::shared_ptr<agentchat::DebugBridge> NewAgentDebugBridge(DebugArea& debug) {
  return std::make_shared<DebugBridge>(debug);
}

// Each call creates a new collector with its own ingest server.
std::shared_ptr<agentchat::DebugIngestBridge> NewAgentDebugIngest() { return std::make_shared<DebugIngest>(); }

}  // namespace kolu::app
