/*
 * Answers the agent's language queries for a file and turns the results into JSON arrays or
 * objects. Query takes "diagnostics" from the server manager's stored list, "symbols" from the
 * area's document or workspace search, and sends definition, references and hover as one request
 * on the file's client with a deadline of three seconds joined to the caller's stop token.
 * Positions arrive and leave 1-based while the servers use 0-based ones. A tool's notice that a
 * file changed on disk is passed to the area.
 */
#include "app/editor/language_bridge.h"

#include <nlohmann/json.hpp>

#include "app/editor/language_area.h"
#include "app/editor/language_features.h"
#include "base/file_read.h"
#include "editor/lsp/uri.h"

namespace kolu::app {
namespace {

namespace lsp = editor::lsp;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kBridgeWait = 3s;
constexpr size_t kBridgeRead = 2'000'000;

json LocationsJSON(const std::vector<lsp::Location>& locs) {
  json out = json::array();
  for (const auto& l : locs)
    out.push_back(
        {{"path", lsp::URIToPath(l.URI)}, {"line", l.Range.Start.Line + 1}, {"column", l.Range.Start.Character + 1}});
  return out;
}

class Bridge final : public agentchat::LSPBridge, public agentchat::LSPFileNotifier {
 public:
  explicit Bridge(LanguageArea& area) : area_(area) {}

  Result<json> Query(std::stop_token stop, const std::string& action, const std::string& path, int line, int column,
                     const std::string& query) override {
    lsp::Manager* servers = area_.Servers();
    // A headless program has no manager, so every action fails here.
    if (servers == nullptr) return Fail("lsp manager unavailable");
    if (action == "diagnostics") {
      json out = json::array();
      for (const auto& d : servers->DiagnosticsFor(path))
        out.push_back({{"severity", ProblemSeverity(d.Severity)},
                       {"line", d.StartLine + 1},
                       {"column", d.StartChar + 1},
                       {"message", d.Message},
                       {"source", d.Source}});
      return out;
    }
    if (action == "symbols") {
      // A path, or an empty query, asks for that file's symbols; only a query without a path
      // searches every workspace, with an empty root.
      auto hits = query.empty() || !path.empty() ? area_.DocumentSymbols(path, kBridgeWait)
                                                 : area_.WorkspaceSymbols("", query, kBridgeWait);
      if (!hits) return Fail("lsp: no language server answered");
      json out = json::array();
      for (const auto& h : *hits)
        out.push_back({{"name", h.Name}, {"kind", h.Kind}, {"path", h.Path}, {"line", h.Line}, {"column", h.Column}});
      return out;
    }
    auto client = area_.ClientFor(path);
    if (!client) return Fail("lsp: no language server for " + path);
    const std::string uri = lsp::PathToURI(path);
    const lsp::Position pos{std::max(line - 1, 0), std::max(column - 1, 0)};
    const auto deadline = lsp::Deadline{std::chrono::steady_clock::now() + kBridgeWait, stop};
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
    if (action == "hover") {
      auto text = client->Hover(uri, pos, deadline);
      if (!text) return std::unexpected(text.error());
      return json{{"text", *text}};
    }
    return Fail("lsp: unknown action " + action);
  }

  void NotifyFileChanged(std::stop_token, const std::string& path) override { area_.NotifyFileChanged(path); }

 private:
  LanguageArea& area_;
};

}  // namespace

// The bridge keeps a reference to the area, and also serves as its LSPFileNotifier.
std::shared_ptr<agentchat::LSPBridge> NewLanguageBridge(LanguageArea& area) { return std::make_shared<Bridge>(area); }

}  // namespace kolu::app
