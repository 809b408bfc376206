/*
 * Connects the editor's documents to language servers through an lsp::Manager. It announces files
 * shown in workspace panes and forwards their edits and saves. It gathers diagnostics and
 * server-down notices into the problems list, and runs navigation, hover, completion, rename, code
 * actions and formatting. Server calls run as perf::GoSafe tasks and return to the UI through
 * core_.ui.Post or RunOnUI. announced_ maps each path a server was told of to its root; it,
 * diags_, states_, hooked_ and closed_ are guarded by mu_. A headless core gets no manager, so
 * server work returns early.
 */
#include "app/editor/language_area.h"

#include <filesystem>

#include "agentchat/tools/trust.h"
#include "app/editor/editor_area.h"
#include "app/editor/language_features.h"
#include "app/path_identity.h"
#include "base/file_read.h"
#include "base/text.h"
#include "config/settings.h"
#include "editor/lsp/workspace_edit.h"
#include "editor/peek.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "ui/editor/code_editor.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {

namespace lsp = editor::lsp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long each kind of request waits. Navigation covers definition and references, edits cover
// rename and quick fix, format covers both format paths, and point covers hover, completion and
// peek.
constexpr auto kNavigateWait = 3s;
constexpr auto kEditWait = 4s;
constexpr auto kFormatWait = 500ms;
constexpr auto kPointWait = 1500ms;
// Files an edit may read or a server may be told of.
constexpr size_t kChangedFileRead = 2'000'000;

// Visits the split tree depth first and calls fn with each file surface's path in every pane. A
// node holding a pane is treated as a leaf, and its children are not visited.
template <class F>
void ForEachFileSurface(const model::SplitNode* node, F&& fn) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (const auto& s : node->Pane->Surfaces)
      if (s.Kind == model::kSurfaceFile && !s.FilePath.empty()) fn(s.FilePath);
    return;
  }
  ForEachFileSurface(node->First.get(), fn);
  ForEachFileSurface(node->Second.get(), fn);
}

// Normalisation is purely lexical, with no disk access and no link resolution, so "a/./b.cc" and
// "a/b.cc" compare equal.
std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

SymbolHit HitOf(const lsp::SymbolInfo& s) {
  return {.Name = s.Name,
          .Kind = s.Kind,
          .Container = s.Container,
          .Path = lsp::URIToPath(s.URI),
          .Line = s.Range.Start.Line + 1,
          .Column = s.Range.Start.Character + 1};
}

}  // namespace

// The workspace subscription exists even when headless. The manager, its trust check and the
// format-on-save hook exist only otherwise, which is why server methods first test manager_.
LanguageArea::LanguageArea(Deps deps) : core_(deps.core), editor_(deps.editor), deps_(std::move(deps)) {
  // Another workspace selected: its files' problems are the ones listed.
  unsub_ = core_.bus.Subscribe(eventbus::kWorkspacesChanged, [this](const eventbus::Event&) {
    // Both steps go through RunOnUI, so open-file syncing and the problems rebuild happen on the
    // UI thread.
    core_.ui.RunOnUI([this] {
      SyncOpenFiles();
      RefreshProblems();
    });
  });
  if (core_.headless) return;
  agentchat::WorkspaceTrust* trust = core_.trust;
  // With no trust store, every root counts as untrusted.
  manager_ = std::make_unique<lsp::Manager>(lsp::Manager::Options{
      .trusted = [trust](const std::string& root) { return trust != nullptr && trust->IsTrusted(root); },
      .on_diagnostics = [this](const std::string& path,
                               const std::vector<lsp::Diagnostic>& diags) { OnLSPDiagnostics(path, diags); },
      .on_state = [this](const lsp::ServerState& st) { OnServerState(st); }});
  // Each save passes the text through FormatOnSave, which may return the server-formatted text
  // instead.
  editor_.Documents().SetFormatOnSave([this](const editor::FormatContext& ctx, const std::string& path,
                                             const std::string& text) { return FormatOnSave(ctx, path, text); });
}

LanguageArea::~LanguageArea() { Close(); }

// Only the first call does the work: closed_ is set under the lock, and OnServerState,
// SyncOpenFiles and NoteEditorLSP also check it. The destructor calls Close as well.
void LanguageArea::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (unsub_) unsub_();
  unsub_ = nullptr;
  if (manager_) {
    // The hook is detached before the manager shuts down, so a later save no longer asks for
    // formatting.
    editor_.Documents().SetFormatOnSave(nullptr);
    manager_->Shutdown();
  }
}

void LanguageArea::Toast(std::string_view kind, std::string_view title, std::string_view body) const {
  core_.notices.Toast(kind, title, body);
}

// Picks the longest canonical workspace root containing the file, so a nested workspace wins. For
// /w/a/x.cc with roots /w and /w/a, the result is /w/a. With no match it falls back to the active
// root.
std::string LanguageArea::RootFor(const std::string& path) const {
  std::string best;
  const std::string canon = CanonicalPath(path);
  for (const auto& ws : core_.workspaces.List()) {
    if (ws.RootPath.empty()) continue;
    const std::string root = CanonicalPath(ws.RootPath);
    if (PathUnderDir(canon, root).second && root.size() > best.size()) best = root;
  }
  return best.empty() ? core_.roots.Active() : best;
}

// Null when there is no manager or it offers no client for the path and its root.
std::shared_ptr<lsp::Client> LanguageArea::ClientFor(const std::string& path) {
  if (!manager_) return nullptr;
  auto c = manager_->ClientFor(path, RootFor(path));
  return c ? *c : nullptr;
}

// Runs body on a background task with the path's client. When text is given it is flushed first,
// so the request sees the buffer's current contents. Nothing runs without a manager or a client.
void LanguageArea::WithClient(const std::string& path, std::string name,
                              std::function<void(const std::shared_ptr<lsp::Client>&)> body,
                              std::optional<std::string> text) {
  if (!manager_) return;
  perf::GoSafe(core_.tasks, std::move(name), nullptr, [this, path, body = std::move(body), text = std::move(text)] {
    auto client = ClientFor(path);
    if (!client) return;
    if (text) FlushChange(path, *text);
    body(client);
  });
}

// Only announced paths are flushed, and under the root they were announced with. Any other path is
// ignored.
void LanguageArea::FlushChange(const std::string& path, const std::string& text) {
  if (!manager_) return;
  std::string root;
  {
    std::lock_guard lock(mu_);
    auto it = announced_.find(path);
    if (it == announced_.end()) return;
    root = it->second;
  }
  (void)manager_->FlushChange(root, path, text);
}

// --- diagnostics ---

void LanguageArea::OnLSPDiagnostics(const std::string& reported, const std::vector<lsp::Diagnostic>& diags) {
  // Reports on paths that ValidDiagnosticPath rejects are dropped before any state changes.
  if (!ValidDiagnosticPath(reported)) return;
  const std::string path(base::TrimSpace(reported));
  auto items = ProblemItemsOf(path, diags);
  // Resolved here, on the reporting thread, so a rebuild of the list touches no disk.
  std::string canonical = items.empty() ? std::string() : CanonicalPath(path);
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (items.empty()) {
      // An empty report removes the file's entry instead of storing an empty one.
      diags_.erase(path);
    } else {
      diags_[path] = FileProblems{std::move(canonical), std::move(items)};
      // As many files as the servers' own caches keep; the one just reported stays.
      while (diags_.size() > lsp::kMaxCachedDiagnosticFiles) {
        // Evicts the smallest key but never the file just reported. With keys a, b, c over the
        // limit and a just reported, b goes.
        auto victim = diags_.begin();
        if (victim->first == path) ++victim;
        diags_.erase(victim);
      }
    }
    // problems_posted_ stays set until RefreshProblems clears it. Only the first report since the
    // last rebuild schedules another.
    post = !problems_posted_;
    problems_posted_ = true;
  }
  // The generation and the bus event advance on every accepted report, including empty ones.
  ++diag_generation_;
  core_.bus.Publish("diagnostics.changed", path);
  // A flood of reports rebuilds the list once per turn of the UI thread, not once per report.
  if (post) core_.ui.RunOnUI([this] { RefreshProblems(); });
}

void LanguageArea::OnServerState(const lsp::ServerState& st) {
  // Root and command are joined by a NUL byte, so each root and command pair has a single entry.
  const std::string key = st.root + std::string(1, '\0') + st.command;
  bool changed = false, tell = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ShownState& shown = states_[key];
    // Only a change of reason counts, so a repeated reason neither toasts nor rebuilds. A toast
    // needs a non-empty new reason.
    changed = shown.reason != st.reason;
    tell = changed && !st.reason.empty();
    shown.root = st.root.empty() ? std::string() : CanonicalPath(st.root);
    shown.reason = st.reason;
    // An empty reason means the server recovered, so its notice is dropped. Because changed was
    // already computed, the list is still rebuilt without the notice.
    if (st.reason.empty()) {
      states_.erase(key);
    } else {
      // Listed under a file the server is for, so choosing the row opens something useful.
      std::string where = st.root;
      for (const auto& [path, root] : announced_) {
        auto spec = lsp::ServerForExt(lsp::ExtensionOf(path));
        if (root == st.root && spec && spec->Command == st.command) {
          where = path;
          break;
        }
      }
      shown.notice = {.Path = where,
                      .Line = 1,
                      .Column = 1,
                      .Severity = "warning",
                      .Message = i18n::Tf("editor.lsp.serverDown", st.command, st.reason),
                      .Source = st.command};
    }
  }
  if (!changed) return;
  if (tell) {
    core_.ui.Post([this, command = st.command, reason = st.reason] {
      Toast("warning", i18n::Tf("editor.lsp.serverDownTitle", command), reason);
    });
  }
  // Runs for both a new failure and a recovery, since either changes the listed notices.
  core_.ui.RunOnUI([this] { RefreshProblems(); });
}

bool LanguageArea::ShownInWorkspace(const std::string& path, const std::string& selected_root,
                                    const std::vector<std::string>& roots) {
  // With no selected workspace root, every problem is shown.
  if (selected_root.empty()) return true;
  if (PathUnderDir(path, selected_root).second) return true;
  // A file of no workspace (the document center's) shows whichever is selected.
  for (const auto& r : roots)
    if (PathUnderDir(path, r).second) return false;
  return true;
}

// Workspace roots are canonicalised before taking the lock, so the lock covers only the copying.
// diags_ entries already carry their canonical path.
void LanguageArea::RefreshProblems() {
  std::string selected;
  std::vector<std::string> roots;
  if (auto ws = core_.workspaces.Selected()) selected = ws->RootPath.empty() ? "" : CanonicalPath(ws->RootPath);
  for (const auto& ws : core_.workspaces.List())
    if (!ws.RootPath.empty()) roots.push_back(CanonicalPath(ws.RootPath));
  std::vector<explorer::DiagnosticItem> shown;
  {
    std::lock_guard lock(mu_);
    // Clearing the flag lets the next diagnostics report schedule another rebuild.
    problems_posted_ = false;
    for (const auto& [p, file] : diags_) {
      if (!ShownInWorkspace(file.canonical, selected, roots)) continue;
      shown.insert(shown.end(), file.items.begin(), file.items.end());
      // The cap is checked per file after that file's items are added. Server notices are appended
      // after this loop.
      if (shown.size() >= explorer::kMaxProblems) break;
    }
    for (const auto& [key, st] : states_) {
      if (st.reason.empty() || !ShownInWorkspace(st.root, selected, roots)) continue;
      shown.push_back(st.notice);
    }
  }
  problems_.Set(shown);
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

// Lists the diagnostics of every workspace, unfiltered, and cuts the list to exactly kMaxProblems.
std::vector<explorer::DiagnosticItem> LanguageArea::ProblemItems() const {
  std::vector<explorer::DiagnosticItem> all;
  std::lock_guard lock(mu_);
  for (const auto& [p, file] : diags_) {
    all.insert(all.end(), file.items.begin(), file.items.end());
    if (all.size() >= explorer::kMaxProblems) break;
  }
  if (all.size() > explorer::kMaxProblems) all.resize(explorer::kMaxProblems);
  return all;
}

// Maps the manager's diagnostics for the path onto the buffer's current text as editor ranges.
// Returns empty when there is no manager, no buffer or no diagnostics.
std::vector<lsp::EditorDiagnostic> LanguageArea::EditorDiagnostics(const editor::DocumentPtr& doc) const {
  if (!manager_ || !doc || !doc->Buffer) return {};
  auto diags = manager_->DiagnosticsFor(doc->Path);
  if (diags.empty()) return {};
  return lsp::ToEditorDiagnostics(doc->Buffer->Text(), diags);
}

// --- documents ---

void LanguageArea::SyncOpenFiles() {
  if (!manager_) return;
  std::map<std::string, std::string> open;  // canonical path -> root
  for (const auto& ws : core_.workspaces.List()) {
    ForEachFileSurface(ws.RootSplit.get(), [&](const std::string& file) {
      if (!lsp::ServerForExt(lsp::ExtensionOf(file))) return;
      // emplace keeps the first workspace's root when the same file is shown in two workspaces.
      open.emplace(CanonicalPath(file), ws.RootPath.empty() ? core_.roots.Active() : ws.RootPath);
    });
  }
  std::vector<std::pair<std::string, std::string>> fresh, gone;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& [path, root] : open)
      if (!announced_.contains(path)) fresh.emplace_back(path, root);
    for (const auto& [path, root] : announced_)
      if (!open.contains(path)) gone.emplace_back(path, root);
    for (const auto& [path, root] : gone) announced_.erase(path);
    // Marked now, so a second change before the load ends opens nothing twice.
    for (const auto& [path, root] : fresh) announced_[path] = root;
  }
  for (const auto& [path, root] : fresh) {
    // The server starts (and initialises) while the document loads, not after.
    perf::GoSafe(core_.tasks, "lsp.start", nullptr, [this, path, root] { (void)manager_->ClientFor(path, root); });
    // NoteEditorLSP runs once the document has loaded. A failed load leaves the path in announced_
    // without a didOpen being sent.
    editor_.OpenDocument(path, [this, root](Result<editor::DocumentPtr> doc) {
      if (doc) NoteEditorLSP(*doc, root);
    });
  }
  // Uses the root the file was announced under, captured before it was erased.
  for (const auto& [path, root] : gone) {
    perf::GoSafe(core_.tasks, "lsp.didClose", nullptr, [this, path, root] { (void)manager_->DidClose(root, path); });
  }
}

// Records the document's root and sends didOpen with its current text. On the first call for a
// document it also chains didSave onto the document's OnSaved hook.
void LanguageArea::NoteEditorLSP(const editor::DocumentPtr& doc, const std::string& root) {
  if (!manager_ || !doc || !doc->Buffer || core_.headless) return;
  bool hooked = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    announced_[doc->Path] = root;
    // hooked is true when the document was already in hooked_, meaning its save hook is already
    // installed.
    hooked = !hooked_.insert(doc).second;
  }
  const std::string path = doc->Path;
  const std::string text = doc->Buffer->Text();
  // The version sent with didOpen is remembered, so SyncLSPChange does not resend the same text.
  doc->lastLSPVersion = doc->Buffer->Version();
  // A save tells the server; a hook set before keeps running first. Once per document.
  if (hooked) {
    perf::GoSafe(core_.tasks, "lsp.didOpen", nullptr,
                 [this, root, path, text] { (void)manager_->DidOpen(root, path, text); });
    return;
  }
  auto before = doc->OnSaved;
  // The earlier hook runs first. Then the saved text is sent on a task under the root captured
  // here.
  doc->OnSaved = [this, before, root](editor::Document& saved) {
    if (before) before(saved);
    std::string now = saved.Buffer ? saved.Buffer->Text() : std::string();
    perf::GoSafe(core_.tasks, "lsp.didSave", nullptr,
                 [this, root, path = saved.Path, now = std::move(now)] { (void)manager_->DidSave(root, path, now); });
  };
  perf::GoSafe(core_.tasks, "lsp.didOpen", nullptr,
               [this, root, path, text] { (void)manager_->DidOpen(root, path, text); });
}

// Queues the current snapshot only when its version differs from the last one sent and the
// document is announced. The stored version is updated before the announced check.
void LanguageArea::SyncLSPChange(const editor::DocumentPtr& doc) {
  if (!manager_ || !doc || !doc->Buffer) return;
  auto snap = doc->Buffer->Current();
  if (snap.Version() == doc->lastLSPVersion) return;
  doc->lastLSPVersion = snap.Version();
  std::string root;
  {
    std::lock_guard lock(mu_);
    auto it = announced_.find(doc->Path);
    if (it == announced_.end()) return;
    root = it->second;
  }
  manager_->QueueDidChange(root, doc->Path, snap.Text());
}

// For a file changed by other means, sends its whole text under its announced root. The open
// buffer is used when there is one; otherwise the file is read with the kChangedFileRead limit,
// and a failed read sends empty text.
void LanguageArea::NotifyFileChanged(const std::string& path_in) {
  if (!manager_) return;
  const std::string path = CanonicalPath(path_in);
  std::string root;
  {
    std::lock_guard lock(mu_);
    auto it = announced_.find(path);
    if (it == announced_.end()) return;
    root = it->second;
  }
  // The text is read inside the task, so a buffer edited after this call is sent as it stands when
  // the task runs.
  perf::GoSafe(core_.tasks, "lsp.didChange", nullptr, [this, root, path] {
    std::string text;
    if (auto doc = editor_.Documents().Get(path); doc && doc->Buffer)
      text = doc->Buffer->Text();
    else
      text = base::ReadRegularFile(path, kChangedFileRead).value_or("");
    (void)manager_->DidChange(root, path, text);
  });
}

// Returns the text unchanged when the setting is off, when headless, without a manager or client,
// on an invalid path, or when no edits arrive. The wait ends at the save's deadline or kFormatWait
// from now, whichever is first.
Result<std::string> LanguageArea::FormatOnSave(const editor::FormatContext& ctx, const std::string& path,
                                               const std::string& text) {
  const auto& s = core_.settings.Get().Editor;
  if (!s.FormatOnSave || core_.headless || !manager_ || !ValidDiagnosticPath(path)) return text;
  auto client = ClientFor(path);
  if (!client) return text;
  auto edits = client->Formatting(lsp::PathToURI(path), static_cast<int>(s.TabSize), s.InsertSpaces,
                                  {std::min(ctx.deadline, std::chrono::steady_clock::now() + kFormatWait), ctx.stop});
  if (!edits || edits->empty()) return text;
  return lsp::ApplyTextEdits(text, *edits);
}

// --- symbols ---

std::optional<std::vector<SymbolHit>> LanguageArea::DocumentSymbols(const std::string& path,
                                                                    std::chrono::milliseconds wait) {
  auto client = ClientFor(path);
  if (!client) return std::nullopt;
  const std::string uri = lsp::PathToURI(path);
  auto raw = client->DocumentSymbol(uri, lsp::Deadline::In(wait));
  if (!raw) return std::nullopt;
  std::vector<SymbolHit> out;
  for (const auto& s : lsp::FlattenSymbols(*raw, uri)) out.push_back(HitOf(s));
  return out;
}

// Asks each client that RunningClients returns, all against one shared deadline, so later clients
// get only the time left. nullopt only when none of them answered.
std::optional<std::vector<SymbolHit>> LanguageArea::WorkspaceSymbols(const std::string& root, const std::string& query,
                                                                     std::chrono::milliseconds wait) {
  if (!manager_) return std::nullopt;
  auto clients = manager_->RunningClients(root);
  if (clients.empty()) return std::nullopt;
  std::vector<SymbolHit> out;
  bool answered = false;
  const auto deadline = lsp::Deadline::In(wait);
  for (const auto& c : clients) {
    auto raw = c->WorkspaceSymbol(query, deadline);
    if (!raw) continue;
    answered = true;
    for (const auto& s : lsp::FlattenSymbols(*raw, "")) out.push_back(HitOf(s));
  }
  if (!answered) return std::nullopt;
  return out;
}

// --- language features ---

lsp::Position LanguageArea::DocPosition(const editor::DocumentPtr& doc) const {
  if (!doc) return {};
  if (!doc->Buffer) {
    std::lock_guard lock(doc->mu);
    return {doc->State.caret_line, doc->State.caret_column};
  }
  const std::string text = doc->Buffer->Text();
  // The widget's primary caret when the document has one, else the caret it was opened with
  // (a line and a byte column).
  size_t offset = 0;
  if (doc->Widget) {
    offset = doc->Widget->Primary().head;
  } else {
    std::lock_guard lock(doc->mu);
    // Adds the stored byte column to the line's start offset, with a negative column counted as 0.
    offset =
        lsp::UTF16Offset(text, doc->State.caret_line, 0) + static_cast<size_t>(std::max(doc->State.caret_column, 0));
  }
  return lsp::OffsetToPosition(text, offset);
}

void LanguageArea::GotoDefinition(const editor::DocumentPtr& doc, std::function<void(int, int)> move_caret) {
  GotoDefinitionAt(doc, DocPosition(doc), std::move(move_caret));
}

// Only the first location is used, converted to a one-based line and column.
void LanguageArea::GotoDefinitionAt(const editor::DocumentPtr& doc, lsp::Position pos,
                                    std::function<void(int, int)> move_caret) {
  if (!doc || !doc->Buffer) return;
  const std::string path = doc->Path;
  WithClient(
      path, "lsp.definition",
      [this, path, pos, move_caret](const std::shared_ptr<lsp::Client>& c) {
        auto defs = c->Definition(lsp::PathToURI(path), pos, lsp::Deadline::In(kNavigateWait));
        if (!defs || defs->empty()) return;
        const std::string target = lsp::URIToPath((*defs)[0].URI);
        const int line = (*defs)[0].Range.Start.Line + 1;
        const int col = (*defs)[0].Range.Start.Character + 1;
        core_.ui.Post([this, path, target, line, col, move_caret] {
          // A target in the same file, compared after lexical normalisation, moves the caret. Any
          // other target opens through open_location.
          if (Clean(target) == Clean(path)) {
            if (move_caret) move_caret(line, col);
          } else if (deps_.open_location) {
            deps_.open_location(target, line, col);
          }
        });
      },
      doc->Buffer->Text());
}

void LanguageArea::PeekDefinition(const editor::DocumentPtr& doc, std::function<void(editor::PeekPreview)> show) {
  if (!doc || !doc->Buffer) return;
  const std::string path = doc->Path;
  const std::string text = doc->Buffer->Text();
  const lsp::Position pos = DocPosition(doc);
  // Without an answer the peek shows the document's own text around the caret.
  editor::PeekPreview own = editor::BuildPeekPreview(path, text, pos.Line);
  // Either peek's "Open in Editor" opens its target as a tab of the selected workspace.
  own.OnOpen = deps_.open_location;
  if (!manager_) {
    if (!own.Text.empty() && show) show(std::move(own));
    return;
  }
  // The lambda is mutable so own can be moved out when no locations are found.
  perf::GoSafe(core_.tasks, "lsp.peek", nullptr, [this, path, text, pos, own, show]() mutable {
    std::vector<editor::PeekLocation> locs;
    if (auto c = ClientFor(path)) {
      FlushChange(path, text);
      auto defs = c->Definition(lsp::PathToURI(path), pos, lsp::Deadline::In(kPointWait));
      // A location's text comes, in order, from the sent text for the same file, an open buffer,
      // or a bounded disk read. Locations with no text or an empty excerpt are skipped.
      for (const auto& d : defs ? *defs : std::vector<lsp::Location>{}) {
        const std::string target = lsp::URIToPath(d.URI);
        std::optional<std::string> body;
        if (Clean(target) == Clean(path)) {
          body = text;
        } else if (auto open = editor_.Documents().Get(target); open && open->Buffer) {
          body = open->Buffer->Text();
        } else if (auto disk = base::ReadRegularFile(target, kChangedFileRead)) {
          body = std::move(*disk);
        }
        if (!body) continue;
        auto [excerpt, first] = editor::PeekWindow(*body, d.Range.Start.Line);
        if (excerpt.empty()) continue;
        locs.push_back({.Path = target,
                        .Line = d.Range.Start.Line,
                        .Col = d.Range.Start.Character,
                        .Text = std::move(excerpt),
                        .FirstLine = first});
      }
    }
    editor::PeekPreview peek;
    if (locs.empty()) {
      // With no definitions and no own text, nothing is shown.
      if (own.Text.empty()) return;
      peek = std::move(own);
    } else {
      peek.Open = true;
      peek.SetLocations(std::move(locs));
      peek.OnOpen = deps_.open_location;
    }
    core_.ui.Post([this, show, peek = std::move(peek)]() mutable {
      if (show) show(std::move(peek));
      core_.ui.Invalidate();
    });
  });
}

// The word under the caret titles the list, or the file name when the word is blank.
void LanguageArea::ShowReferences(const editor::DocumentPtr& doc,
                                  std::function<void(const std::string&, std::vector<lsp::Location>)> list) {
  if (!doc || !doc->Buffer) return;
  const std::string path = doc->Path;
  const lsp::Position pos = DocPosition(doc);
  std::string word = WordAt(doc->Buffer->Text(), pos.Line, pos.Character);
  if (base::IsBlank(word)) word = fs::path(path).filename().string();
  WithClient(
      path, "lsp.references",
      [this, path, pos, word, list](const std::shared_ptr<lsp::Client>& c) {
        auto refs = c->References(lsp::PathToURI(path), pos, true, lsp::Deadline::In(kNavigateWait));
        if (!refs || refs->empty()) return;
        core_.ui.Post([this, word, list, refs = std::move(*refs)]() mutable {
          // A single reference opens directly instead of being listed.
          if (refs.size() == 1) {
            if (deps_.open_location)
              deps_.open_location(lsp::URIToPath(refs[0].URI), refs[0].Range.Start.Line + 1,
                                  refs[0].Range.Start.Character + 1);
            return;
          }
          if (list) list(word, std::move(refs));
        });
      },
      doc->Buffer->Text());
}

// Previews are read from disk, not from open buffers, so unsaved edits do not appear in them.
std::vector<explorer::ReferenceItem> LanguageArea::ReferenceRows(const std::vector<lsp::Location>& locs) {
  std::vector<explorer::ReferenceItem> rows;
  for (const auto& l : locs) {
    explorer::ReferenceItem r;
    r.Path = lsp::URIToPath(l.URI);
    r.Line = l.Range.Start.Line + 1;
    r.Column = l.Range.Start.Character + 1;
    // The line itself, read from disk (bounded), as the row's preview.
    if (auto text = base::ReadRegularFile(r.Path, kChangedFileRead)) {
      // UTF16Offset with column 0 gives the line's start. The preview runs to the next newline or
      // the end of the text, then is trimmed.
      size_t at = lsp::UTF16Offset(*text, l.Range.Start.Line, 0);
      size_t end = text->find('\n', at);
      r.Preview = base::TrimSpaceCopy(
          std::string_view(*text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Names that are blank after trimming are ignored. A failure toasts either the error or that no
// edits came back.
void LanguageArea::RenameSymbolTo(const editor::DocumentPtr& doc, const std::string& new_name_in) {
  const std::string new_name(base::TrimSpace(new_name_in));
  if (new_name.empty() || !doc || !doc->Buffer) return;
  const std::string path = doc->Path;
  const lsp::Position pos = DocPosition(doc);
  if (!manager_) {
    Toast("warning", i18n::T("toast.actionFailed"), "LSP unavailable");
    return;
  }
  perf::GoSafe(core_.tasks, "lsp.rename", nullptr, [this, path, pos, new_name, text = doc->Buffer->Text()] {
    auto client = ClientFor(path);
    if (!client) {
      core_.ui.Post([this] { Toast("warning", i18n::T("toast.actionFailed"), "LSP unavailable"); });
      return;
    }
    FlushChange(path, text);
    auto raw = client->Rename(lsp::PathToURI(path), pos, new_name, lsp::Deadline::In(kEditWait));
    if (!raw || raw->empty()) {
      std::string why = raw ? "No rename edits returned" : raw.error().Message();
      core_.ui.Post([this, why] { Toast("warning", i18n::T("toast.actionFailed"), why); });
      return;
    }
    auto edit = lsp::ParseWorkspaceEdit(*raw);
    // An edit that fails to parse is dropped without a toast.
    if (!edit) return;
    core_.ui.Post([this, path, new_name, edit = std::move(*edit)] {
      // Applied as a code action of kind rename, whose title is the new name shown in the success
      // toast.
      lsp::CodeActionItem item{.Title = new_name, .Kind = "rename", .Edit = edit};
      ApplyCodeAction(path, item);
    });
  });
}

// Looks up announced_ by the canonical path, then by the path as given. Only then does it work the
// root out from the workspaces.
std::string LanguageArea::ServerRootOf(const std::string& path) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = announced_.find(CanonicalPath(path)); it != announced_.end()) return it->second;
    if (auto it = announced_.find(path); it != announced_.end()) return it->second;
  }
  return RootFor(path);
}

void LanguageArea::ApplyCodeAction(const std::string& origin_path, const lsp::CodeActionItem& item) {
  if (item.Edit.Empty()) return;
  // The edit may touch only the workspace of the document whose server sent it, whatever
  // files it names first.
  const std::string root = ServerRootOf(origin_path);
  auto out = lsp::ApplyWorkspaceEdit(root, item.Edit, &editor_.Documents());
  // The outcome is recorded before anything else, so FollowEditUndo can later act on it.
  undo_log_.Record(out, &editor_.Documents());
  // Files written on disk that are open without unsaved changes show their new text.
  for (const auto& p : out.result.EditedFiles) (void)editor_.Documents().ReloadIfUnmodified(p);
  // Open surfaces of renamed files are repointed before servers are told of the edited files.
  for (const auto& r : out.result.Renamed) editor_.RepathOpenSurfaces(r.OldPath, r.NewPath);
  for (const auto& p : out.result.EditedFiles) NotifyFileChanged(p);
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
  // A partly failed edit is still recorded, reloaded and announced above before its error is
  // toasted.
  if (!out.status) {
    Toast("error", i18n::T("toast.actionFailed"), out.status.error().Message());
    return;
  }
  if (item.Kind == "rename") Toast("success", i18n::Tf("toast.renamed", item.Title), "");
}

// Passes doc to the undo log's Follow. Files reported restored or rewritten are reloaded when
// unmodified and sent to their servers. Files reported kept are named in one warning, such as
// "a.cc, b.cc" for two.
void LanguageArea::FollowEditUndo(const editor::DocumentPtr& doc) {
  auto done = undo_log_.Follow(doc, &editor_.Documents());
  if (done.Empty()) return;
  for (const auto* list : {&done.restored, &done.rewritten}) {
    for (const auto& p : *list) {
      (void)editor_.Documents().ReloadIfUnmodified(p);
      NotifyFileChanged(p);
    }
  }
  if (!done.kept.empty()) {
    std::string names;
    for (const auto& p : done.kept) names += (names.empty() ? "" : ", ") + fs::path(p).filename().string();
    Toast("warning", i18n::Tf("editor.undo.filesKept", static_cast<int>(done.kept.size())), names);
  }
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

// Sends an empty range at the caret, together with the file's diagnostics, which the manager
// provides on the calling thread before the task starts.
void LanguageArea::QuickFix(const editor::DocumentPtr& doc,
                            std::function<void(std::vector<lsp::CodeActionItem>)> offer) {
  if (!doc || !doc->Buffer || !manager_) return;
  const std::string path = doc->Path;
  const lsp::Position pos = DocPosition(doc);
  auto diags = manager_->DiagnosticsFor(path);
  WithClient(
      path, "lsp.quickFix",
      [this, path, pos, diags, offer](const std::shared_ptr<lsp::Client>& c) {
        auto actions =
            c->CodeActionsWithDiagnostics(lsp::PathToURI(path), {pos, pos}, diags, lsp::Deadline::In(kEditWait));
        if (!actions || actions->empty()) return;
        core_.ui.Post([offer, actions = std::move(*actions)]() mutable {
          if (offer) offer(std::move(actions));
        });
      },
      doc->Buffer->Text());
}

void LanguageArea::FormatDocument(const editor::DocumentPtr& doc) {
  if (!doc || !doc->Buffer) return;
  const std::string path = doc->Path;
  const uint64_t version = doc->Buffer->Version();
  const auto& s = core_.settings.Get().Editor;
  // A tab size of 0 falls back to 4.
  const int tab = s.TabSize > 0 ? static_cast<int>(s.TabSize) : 4;
  const bool spaces = s.InsertSpaces;
  WithClient(
      path, "lsp.format",
      [this, doc, path, version, tab, spaces](const std::shared_ptr<lsp::Client>& c) {
        auto edits = c->Formatting(lsp::PathToURI(path), tab, spaces, lsp::Deadline::In(kFormatWait));
        if (!edits || edits->empty()) return;
        core_.ui.Post([this, doc, version, edits = std::move(*edits)] {
          // An answer for a text that changed meanwhile is dropped.
          if (!doc->Buffer || doc->Buffer->Version() != version) return;
          if (lsp::ApplyTextEditsToBuffer(doc->Buffer.get(), edits)) {
            doc->Sync();
            core_.ui.Invalidate();
          }
        });
      },
      doc->Buffer->Text());
}

// Joins the messages of each diagnostic covering offset, one per line, prefixed by their source.
// Both ends are inclusive, and an empty range covers one byte: a diagnostic at 10..10 matches
// offsets 10 and 11.
std::string LanguageArea::DiagnosticsAt(const editor::DocumentPtr& doc, size_t offset) const {
  std::string out;
  for (const auto& d : EditorDiagnostics(doc)) {
    if (offset < d.Start || offset > std::max(d.End, d.Start + 1)) continue;
    if (!out.empty()) out += "\n";
    out += d.Source.empty() ? d.Message : d.Source + ": " + d.Message;
  }
  return out;
}

// The card spans from offset to one byte past it, clamped to the text. Without a manager nothing
// is posted, not even the problems.
void LanguageArea::HoverAt(const editor::DocumentPtr& doc, size_t offset,
                           std::function<void(size_t, size_t, std::string)> show) {
  if (!doc || !doc->Buffer) return;
  const std::string path = doc->Path;
  const std::string text = doc->Buffer->Text();
  offset = std::min(offset, text.size());
  const lsp::Position pos = lsp::OffsetToPosition(text, offset);
  const size_t end = std::min(offset + 1, text.size());
  // The problems under the pointer come first in the card, and show without a server answer.
  const std::string problems = DiagnosticsAt(doc, offset);
  auto post = [this, offset, end, show](std::string card) {
    core_.ui.Post([this, offset, end, show, card = std::move(card)]() mutable {
      if (show) show(offset, end, std::move(card));
      core_.ui.Invalidate();
    });
  };
  if (!manager_) return;
  perf::GoSafe(core_.tasks, "lsp.hover", nullptr, [this, path, pos, text, problems, post] {
    std::string card = problems;
    if (auto c = ClientFor(path)) {
      FlushChange(path, text);
      auto hover = c->Hover(lsp::PathToURI(path), pos, lsp::Deadline::In(kPointWait));
      // Problems and hover text are separated by a blank line. A card left empty is not shown.
      if (hover && !hover->empty()) card = card.empty() ? *hover : card + "\n\n" + *hover;
    }
    if (!card.empty()) post(std::move(card));
  });
}

// The completion list replaces text from offset minus prefix_bytes, clamped at 0.
void LanguageArea::CompleteAt(const editor::DocumentPtr& doc, size_t offset, size_t prefix_bytes,
                              std::function<void(size_t, std::vector<lsp::CompletionEntry>)> show,
                              bool only_on_trigger) {
  if (!doc || !doc->Buffer) return;
  const std::string path = doc->Path;
  const std::string text = doc->Buffer->Text();
  offset = std::min(offset, text.size());
  const lsp::Position pos = lsp::OffsetToPosition(text, offset);
  const size_t start = offset >= prefix_bytes ? offset - prefix_bytes : 0;
  const char before = offset > 0 ? text[offset - 1] : '\0';
  WithClient(
      path, "lsp.completion",
      [this, path, pos, start, show, only_on_trigger, before](const std::shared_ptr<lsp::Client>& c) {
        // With only_on_trigger set, the request goes out only when the byte before the caret is
        // one of the client's trigger characters, as after "foo." when '.' is a trigger.
        if (only_on_trigger && (before == '\0' || c->CompletionTriggers().find(before) == std::string::npos)) return;
        auto items = c->Completion(lsp::PathToURI(path), pos, lsp::Deadline::In(kPointWait));
        if (!items || items->empty()) return;
        core_.ui.Post([this, start, show, items = std::move(*items)]() mutable {
          if (show) show(start, std::move(items));
          core_.ui.Invalidate();
        });
      },
      text);
}

}  // namespace kolu::app
