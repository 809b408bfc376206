/*
 * Links the developer tools through the event bus and the source control panel. Wire subscribes to
 * terminal activity, which keeps each tab's folder in the workspace model, and to workspace
 * changes, which make the explorer outline follow the selected workspace; it also installs
 * GitCommitEnhancer on the panel. The outline stamp (path and buffer version) is shared under mu_,
 * so a frame only outlines a document again when it changed. The commit enhancer reads the chat's
 * model choice on the UI thread, then streams an answer on its own thread under a time limit and
 * cleans it with CleanCommitMessage, falling back to the draft. Close ends both subscriptions and
 * runs from the destructor.
 */
#include "app/devtools/devtools_area.h"

#include "app/options.h"

#include <condition_variable>
#include <filesystem>
#include <optional>

#include "agentchat/providers/wire.h"
#include "base/text.h"
#include "editor/document.h"
#include "eventbus/eventbus.h"
#include "explorer/state.h"
#include "git/service.h"
#include "git/source_control.h"
#include "terminal/session.h"
#include "ui/agentchat/state.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {

namespace {

// Diffs longer than this are cut before they go to the model, and a note is added after the cut.
constexpr size_t kMaxDiffBytes = 8000;
// The longest wait for a commit message; the caller's deadline can make it shorter.
constexpr auto kCommitMessageLimit = std::chrono::seconds(10);
// How long ReadModelChoice waits for the UI thread before giving up with an empty choice.
constexpr auto kChatReadWait = std::chrono::seconds(2);

constexpr const char* kCommitSystemPrompt =
    "Write a concise Conventional Commit message for the given git diff. Return ONLY the commit message text (no "
    "markdown fences, no commentary). Keep the subject line under 50 characters in imperative mood.";

// Drops every trailing character found in chars, whether or not they match each other: for example
// "ab\"'" with the quote set gives "ab".
std::string_view TrimEnd(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The path as the composer shows it: below the root and relative to it, else unchanged.
std::string ShownPath(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return path;
  std::error_code ec;
  // lexically_relative works on the text only, without touching the file system: root /p and path
  // /p/src/a.cpp give src/a.cpp.
  const auto rel = std::filesystem::path(path).lexically_relative(root);
  const std::string text = rel.generic_string();
  // A path equal to root gives "." and one outside it starts with "..", so both keep the full
  // path; an empty result, as for a relative path against an absolute root, keeps it too.
  if (ec || text.empty() || text == "." || text.starts_with("..")) return path;
  return text;
}

}  // namespace

std::string CleanCommitMessage(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  std::string out(t);
  // Only an answer that begins with a fence is unwrapped: its first line, the fence with its tag,
  // is dropped, and the last line too when it is a closing fence.
  if (t.starts_with("```")) {
    auto lines = base::SplitLines(t);
    // A lone fence line has nothing inside it; it is left to the quote stripping below, which
    // removes its backquotes and leaves an empty message.
    if (lines.size() > 1) {
      lines.erase(lines.begin());
      if (!lines.empty() && base::TrimSpace(lines.back()).starts_with("```")) lines.pop_back();
      std::string joined;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
      }
      out = base::TrimSpaceCopy(joined);
    }
  }
  std::string_view v = out;
  constexpr std::string_view kQuotes = "`\"'";
  while (!v.empty() && kQuotes.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  v = TrimEnd(v, kQuotes);
  return base::TrimSpaceCopy(v);
}

std::string ComposerWithAppended(std::string_view draft, std::string_view text) {
  // Only trailing blanks go. An all-blank draft becomes empty and gets no separator, so an empty
  // draft with text x gives "x\n".
  const std::string_view kept = TrimEnd(draft, " \t\r\n");
  std::string out(kept);
  if (!out.empty()) out += "\n\n";
  out += text;
  out += '\n';
  return out;
}

std::string CodeBlock(std::string_view shown_path, std::string_view code) {
  std::string tag;
  const std::string name = std::filesystem::path(std::string(shown_path)).filename().string();
  // The tag is the lowercased extension of the file name: Main.CPP gives cpp, while Makefile has
  // no dot and leaves the fence bare.
  if (auto dot = name.rfind('.'); dot != std::string::npos) tag = base::ToLowerASCII(name.substr(dot + 1));
  std::string out;
  // Without a path there is no heading line, only the fence.
  if (!shown_path.empty()) out += "`" + std::string(shown_path) + "`\n";
  out += "```" + tag + "\n";
  out += code;
  out += "\n```";
  return out;
}

// core_ is bound from deps_ after the move, which needs deps_ to be declared before core_.
DevToolsArea::DevToolsArea(Deps deps) : deps_(std::move(deps)), core_(deps_.core) {}

// Unsubscribes, so no bus callback can still reach this object once it is gone.
DevToolsArea::~DevToolsArea() { Close(); }

void DevToolsArea::Close() {
  // std::exchange empties each member first, so a second Close finds null and does nothing.
  if (auto unsub = std::exchange(unsub_, nullptr)) unsub();
  if (auto unsub = std::exchange(unsub_workspaces_, nullptr)) unsub();
}

void DevToolsArea::Wire(git::SourceControl* scm) {
  if (scm != nullptr) {
    // The enhancer captures this, so it must not be called after this object is destroyed.
    auto enhancer = [this](const git::Context& ctx, const std::string& repo, const std::string& draft,
                           const std::string& diff) { return GitCommitEnhancer(ctx, repo, draft, diff); };
    // The default serves services set later; a current service keeps an enhancer it already has,
    // and one without gets this one and is handed back to the panel.
    scm->DefaultEnhancer = enhancer;
    if (auto svc = scm->CurrentService(); svc && !svc->Enhancer) {
      svc->Enhancer = enhancer;
      scm->SetService(std::move(svc));
    }
  }
  unsub_ = core_.bus.Subscribe(eventbus::kTerminalActivity, [this](const eventbus::Event& e) {
    const auto* a = std::any_cast<terminal::Activity>(&e.Payload);
    // Payloads that are not terminal::Activity, or that lack a surface or a non-blank folder, are
    // ignored.
    if (a == nullptr || a->SurfaceID.empty() || base::IsBlank(a->WorkingDir)) return;
    // The fields are copied into the lambda because it may run later on the UI thread, after the
    // event is gone.
    auto sync = [this, ws = a->WorkspaceID, pane = a->PaneID, surface = a->SurfaceID, dir = a->WorkingDir] {
      SyncTerminalSurfaceDir(ws, pane, surface, dir);
    };
    // With a window, the model update is posted to the UI thread; without one, it runs at once on
    // the publishing thread.
    if (core_.ui.HasWindow())
      core_.ui.Post(std::move(sync));
    else
      sync();
  });
  // Another workspace selected: the outline follows it as the Problems list does.
  if (auto sel = core_.workspaces.Selected()) selected_workspace_ = sel->ID;
  unsub_workspaces_ = core_.bus.Subscribe(eventbus::kWorkspacesChanged, [this](const eventbus::Event&) {
    core_.ui.RunOnUI([this] {
      auto sel = core_.workspaces.Selected();
      std::string id = sel ? sel->ID : std::string();
      // Change events that keep the same selection, such as a tab's folder update, do nothing
      // here.
      if (id == selected_workspace_) return;
      selected_workspace_ = std::move(id);
      FollowSelectedWorkspace();
    });
  });
}

void DevToolsArea::FollowSelectedWorkspace() {
  // With an active document, its outline is redone with force, because its stamp may still match
  // from before the switch.
  if (auto doc = deps_.active_document ? deps_.active_document() : nullptr) {
    SyncExplorerOutline(*doc, true);
    return;
  }
  explorer::State* ex = deps_.explorer ? deps_.explorer() : nullptr;
  {
    // Clearing the stamp makes the next SyncExplorerOutline outline again, whatever document it
    // gets.
    std::lock_guard lock(mu_);
    outline_path_.clear();
    outline_version_ = 0;
  }
  // The explorer is only cleared when it shows an outline.
  if (ex != nullptr && !ex->OutlinePath().empty()) ex->ClearOutline();
}

void DevToolsArea::SyncTerminalSurfaceDir(std::string workspace_id, std::string pane_id, const std::string& surface_id,
                                          const std::string& folder_in) {
  const std::string folder = base::TrimSpaceCopy(folder_in);
  if (surface_id.empty() || folder.empty()) return;
  // Without a workspace ID, the workspaces are searched in list order; the first pane holding the
  // surface gives both IDs, and a surface found nowhere ends the call.
  if (workspace_id.empty()) {
    for (const auto& ws : core_.workspaces.List()) {
      for (const model::Pane* p : workspace::AllPanes(ws.RootSplit.get()))
        for (const auto& s : p->Surfaces)
          if (s.ID == surface_id && workspace_id.empty()) {
            workspace_id = ws.ID;
            pane_id = p->ID;
          }
      if (!workspace_id.empty()) break;
    }
    if (workspace_id.empty()) return;
  }
  auto ws = core_.workspaces.Get(workspace_id);
  if (!ws) return;
  const model::Surface* found = nullptr;
  for (const model::Pane* p : workspace::AllPanes(ws->RootSplit.get()))
    for (const auto& s : p->Surfaces)
      if (s.ID == surface_id && found == nullptr) found = &s;
  // A shell that reports the same folder again changes nothing (and saves nothing).
  if (found == nullptr || found->WorkingDir == folder) return;
  // Only the first surface with this ID gets the folder; the lambda returns right after.
  core_.workspaces.UpdateMetadata(workspace_id, [&](model::Workspace& w) {
    for (model::Pane* p : workspace::AllPanes(w.RootSplit.get()))
      for (auto& s : p->Surfaces)
        if (s.ID == surface_id) {
          s.WorkingDir = folder;
          return;
        }
  });
}

void DevToolsArea::AppendToAgentComposer(const std::string& text) {
  const std::string t = base::TrimSpaceCopy(text);
  ui::agentchat::PaneState* pane = deps_.chat_pane ? deps_.chat_pane() : nullptr;
  // Blank text or a missing chat pane leave the composer untouched and the chat hidden.
  if (t.empty() || pane == nullptr) return;
  pane->ComposerText = ComposerWithAppended(pane->ComposerText, t);
  if (deps_.show_chat) deps_.show_chat();
  // Asks for a redraw, so the new composer text shows.
  core_.ui.Invalidate();
}

void DevToolsArea::AppendCodeToAgentComposer(const std::string& path, const std::string& code) {
  const std::string c = base::TrimSpaceCopy(code);
  // The code is trimmed at both ends; all-blank code sends nothing.
  if (c.empty()) return;
  // Without a root callback, the root is empty and the path is shown as given.
  AppendToAgentComposer(CodeBlock(ShownPath(deps_.root ? deps_.root() : std::string(), path), c));
}

void DevToolsArea::SyncExplorerOutline(const editor::Document& doc, bool force) {
  explorer::State* ex = deps_.explorer ? deps_.explorer() : nullptr;
  if (ex == nullptr) return;
  std::string path;
  std::shared_ptr<ui::textbuffer::Buffer> buffer;
  {
    // The path and buffer are taken under the document's lock; the text is then read from the
    // buffer's current snapshot outside it.
    std::lock_guard lock(doc.mu);
    if (doc.IsImage) return;
    path = doc.Path;
    buffer = doc.Buffer;
  }
  if (!buffer || base::IsBlank(path)) return;
  const auto snap = buffer->Current();
  {
    std::lock_guard lock(mu_);
    // Skips when the same path and version were outlined and the explorer still shows that path;
    // the last check lets the active document take the outline back after another file was
    // outlined.
    if (!force && outline_path_ == path && outline_version_ == snap.Version() && ex->OutlinePath() == path) return;
    outline_path_ = path;
    outline_version_ = snap.Version();
  }
  // The outlining runs after mu_ is released, so the stamp's lock is not held while the outline is
  // built.
  ex->OutlineText(path, snap.Text());
}

DevToolsArea::ModelChoice DevToolsArea::ReadModelChoice() {
  auto read = [this] {
    ModelChoice c;
    if (deps_.provider) c.provider = deps_.provider();
    if (ui::agentchat::PaneState* pane = deps_.chat_pane ? deps_.chat_pane() : nullptr) {
      c.has_pane = true;
      c.model = pane->ModelID;
      c.provider_name = pane->ProviderName;
    }
    return c;
  };
  // Without a window no UI thread runs, and nothing else writes the chat's state.
  if (!core_.ui.HasWindow()) return read();
  // The box is shared, so a task that runs after the wait has timed out still writes to live
  // memory.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ModelChoice> value;
  };
  auto box = std::make_shared<Box>();
  core_.ui.Post([box, read] {
    auto v = read();
    {
      std::lock_guard lock(box->mu);
      box->value = std::move(v);
    }
    box->cv.notify_all();
  });
  std::unique_lock lock(box->mu);
  // On a timeout the choice stays empty, so the enhancer finds no provider and returns the draft.
  box->cv.wait_for(lock, kChatReadWait, [&] { return box->value.has_value(); });
  return box->value.value_or(ModelChoice{});
}

Result<std::string> DevToolsArea::GitCommitEnhancer(const git::Context& ctx, const std::string&,
                                                    const std::string& draft, const std::string& diff_in) {
  // With a blank diff there is nothing to describe: the draft comes back without a model call.
  if (base::IsBlank(diff_in)) return draft;
  // A headless app uses a model only when its options give an agent provider.
  if (core_.headless && !core_.options.AgentProvider) return draft;
  ModelChoice choice = ReadModelChoice();
  auto provider = choice.provider;
  if (!provider) return draft;
  std::string diff = diff_in;
  // For example, a 9000-byte diff keeps its first 8000 bytes, followed by the truncation note.
  if (diff.size() > kMaxDiffBytes) diff = diff.substr(0, kMaxDiffBytes) + "\n... (diff truncated)";
  const std::string name = base::ToLowerASCII(base::TrimSpace(choice.provider_name));
  agentchat::providers::ChatRequest req;
  req.Model = base::IsBlank(choice.model) ? "auto" : choice.model;
  // The provider name is compared trimmed and lowercased, so " Official" counts as official.
  req.Official = !choice.has_pane || name.empty() || name == "official" || name == "brisel";
  req.MaxTokens = 256;
  agentchat::providers::ChatMessage system, user;
  system.Role = "system";
  system.Content = kCommitSystemPrompt;
  user.Role = "user";
  user.Content = "Diff:\n" + diff + "\n\nFallback summary:\n" + draft;
  req.Messages = {std::move(system), std::move(user)};
  // Ends with the caller's context or after the limit, whichever comes first.
  std::stop_source stop;
  // A stop on the caller's context is forwarded into the local source, which also ends the stream
  // when the limit passes.
  std::stop_callback follow(ctx.stop, [&] { stop.request_stop(); });
  std::mutex m;
  std::condition_variable_any cv;
  bool finished = false;
  std::string text;
  Status st;
  // The stream runs on its own thread so this one can wait with a deadline; text, status and
  // finished are shared under m.
  std::jthread run([&] {
    Status r = provider->Stream(stop.get_token(), req, [&](agentchat::providers::StreamDelta d) {
      std::lock_guard lock(m);
      text += d.Text;
    });
    std::lock_guard lock(m);
    st = std::move(r);
    finished = true;
    cv.notify_all();
  });
  auto limit = std::chrono::steady_clock::now() + kCommitMessageLimit;
  // The earlier of the ten-second limit and the context's deadline.
  if (ctx.deadline) limit = std::min(limit, *ctx.deadline);
  {
    std::unique_lock lock(m);
    cv.wait_until(lock, limit, [&] { return finished; });
  }
  // Stops a stream still running, then joins, so the locals the thread captured by reference stay
  // alive until it ends.
  stop.request_stop();
  run.join();
  // A failed stream returns the draft even if part of an answer arrived; an answer that cleans to
  // nothing, such as "``", does too.
  if (!st) return draft;
  std::string cleaned = CleanCommitMessage(text);
  return cleaned.empty() ? draft : cleaned;
}

}  // namespace kolu::app
