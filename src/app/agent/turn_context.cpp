#include "app/agent/turn_context.h"

#include <chrono>
#include <filesystem>

#include "base/file_read.h"
#include "base/text.h"
#include "git/service.h"
#include "model/model.h"
#include "workspace/split.h"

namespace kolu::app {

namespace {

constexpr size_t kGitOutputCap = 64 * 1024;
constexpr auto kGitTimeout = std::chrono::seconds(3);
constexpr size_t kExcerptReadCap = 512 * 1024;

bool Inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  const std::filesystem::path rel =
      std::filesystem::path(path).lexically_normal().lexically_relative(std::filesystem::path(root).lexically_normal());
  const std::string r = rel.generic_string();
  return !rel.empty() && r != ".." && !r.starts_with("../");
}

}  // namespace

agentchat::context::OperatorView OperatorViewOf(const model::Workspace& ws) {
  agentchat::context::OperatorView v;
  for (const model::Pane* p : workspace::AllPanes(ws.RootSplit.get())) {
    for (const auto& s : p->Surfaces) {
      if (s.Kind == model::kSurfaceTerminal) {
        ++v.Terminals;
        if (!base::IsBlank(s.CLITool)) v.ActiveCLIs.push_back(base::TrimSpaceCopy(s.CLITool));
      } else if (s.Kind == model::kSurfaceBrowser) {
        ++v.Browsers;
      } else if (!s.FilePath.empty()) {
        ++v.Editors;
        if (s.Modified) ++v.UnsavedEditors;
      }
    }
  }
  return v;
}

std::string ActiveFileOf(const model::Workspace& ws, const std::string& root) {
  std::string path;
  const auto panes = workspace::AllPanes(ws.RootSplit.get());
  const model::Pane* pane = workspace::FindPane(ws.RootSplit.get(), ws.FocusedPaneID);
  if (!pane && !panes.empty()) pane = panes.front();
  if (pane) {
    for (const auto& s : pane->Surfaces)
      if (s.ID == pane->ActiveSurfaceID && !s.FilePath.empty()) path = s.FilePath;
    for (const auto& s : pane->Surfaces)
      if (path.empty() && !s.FilePath.empty()) path = s.FilePath;
  }
  return Inside(root, path) ? path : std::string();
}

RepoContext QueryRepoContext(std::stop_token stop, const std::string& root) {
  RepoContext g;
  if (root.empty()) return g;
  // Through the git door: a repository's fsmonitor or hooks never run for the context block.
  const git::Service svc = git::Service::New(root);
  auto out = svc.Run(git::Context{std::move(stop), std::nullopt},
                     {"-c", "core.quotePath=false", "status", "--short", "--branch"}, kGitTimeout);
  if (!out) return g;
  if (out->size() > kGitOutputCap) out->resize(kGitOutputCap);
  g.Summary = base::TrimSpaceCopy(*out);
  bool first = true;
  for (std::string_view line : base::SplitLines(g.Summary)) {
    if (first && line.starts_with("## ")) {
      std::string head(line.substr(3));
      if (head.starts_with("No commits yet on ")) head = head.substr(18);
      if (size_t dots = head.find("..."); dots != std::string::npos) head.resize(dots);
      if (size_t space = head.find(' '); space != std::string::npos) head.resize(space);
      g.Branch = head;
    } else if (!base::IsBlank(line)) {
      g.Dirty = true;
    }
    first = false;
  }
  return g;
}

std::string ActiveFileExcerpt(const std::string& path, int64_t line) {
  if (path.empty()) return {};
  auto content = base::ReadRegularFile(path, kExcerptReadCap);
  if (!content) return {};
  return agentchat::context::FormatActiveFileExcerpt(*content, line);
}

}  // namespace kolu::app
