/*
 * Turns the agent's recorded file changes into the chat pane's inline diff cards and
 * generated-file chips. All shared data sits in `AgentParityState` behind its mutex. Changes are
 * keyed per tab by message id, with `""` holding loose changes that have no message. Accept or
 * reject decisions are keyed by message and recorded path, and parsed cards are cached under
 * `DiffCacheKey`. Recording an edit clears that file's decision for its message, and a decision is
 * applied to every message's entry of the file. Enrichment copies a tab's data under the lock,
 * then fills each pane message. Loose changes go on the last assistant answer only when it has no
 * diffs of its own.
 */
#include "app/agent/inline_diffs.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "agentchat/store/store.h"
#include "agentchat/tools/diff.h"
#include "app/agent/agent_area.h"
#include "app/agent/file_changes.h"
#include "app/agent/state.h"
#include "app/path_identity.h"
#include "base/text.h"
#include "i18n/i18n.h"

namespace kolu::app {

namespace fs = std::filesystem;
using ui::agentchat::DiffHunk;
using ui::agentchat::DiffLine;
using ui::agentchat::GeneratedFile;
using ui::agentchat::InlineDiff;

// Lines before the first `@@` header, such as the `---`/`+++` file lines, are ignored because no
// hunk is open yet. Inside a hunk, only lines starting with `+`, `-` or a space are kept.
std::vector<DiffHunk> ParseUnifiedDiffHunks(std::string_view diff) {
  std::vector<DiffHunk> out;
  if (base::TrimSpace(diff).empty()) return out;
  std::string text;
  text.reserve(diff.size());
  for (size_t i = 0; i < diff.size(); ++i) {
    // Drops the `\r` of each CRLF pair so every line ends at a plain newline.
    if (diff[i] == '\r' && i + 1 < diff.size() && diff[i + 1] == '\n') continue;
    text.push_back(diff[i]);
  }
  std::optional<DiffHunk> open;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("@@")) {
      if (open) out.push_back(std::move(*open));
      // The hunk's index is the number already closed, so hunks are numbered 0, 1, … in diff
      // order.
      open = DiffHunk{static_cast<int64_t>(out.size()), std::string(line), {}};
    } else if (open && !line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ')) {
      // The sign is kept as a one-character string, and the line text without it.
      open->Lines.push_back(DiffLine{std::string(1, line[0]), std::string(line.substr(1))});
    }
    // A final line without a newline is still handled before the loop ends.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The last hunk is kept only when it holds at least one line.
  if (open && !open->Lines.empty()) out.push_back(std::move(*open));
  return out;
}

// The key joins the path, the diff's length and its first 64 characters. For example, path "a"
// with a 200-character diff gives "a|200|" followed by those 64 characters.
std::string DiffCacheKey(const agentchat::FileChange& change) {
  return change.Path + "|" + std::to_string(change.Diff.size()) + "|" + change.Diff.substr(0, 64);
}

std::vector<GeneratedFile> ProjectChangesToInline(const std::string& root,
                                                  const std::vector<agentchat::FileChange>& changes) {
  (void)root;  // chips keep the path as recorded
  std::vector<GeneratedFile> out;
  // Chips are made only for files the agent created (`Existed` false), labelled with the file
  // name.
  for (const auto& c : changes)
    if (!c.Existed) out.push_back(GeneratedFile{c.Path, fs::path(c.Path).filename().string()});
  return out;
}

namespace {

// The path shown on a card: relative to the workspace when it lies inside it.
std::string DisplayPath(const std::string& root, const std::string& path) {
  // Relative paths, and any path when the root is blank, are shown as recorded. An absolute path
  // outside the root also stays as it is.
  if (root.empty() || !fs::path(path).is_absolute()) return path;
  std::string rel = RelativeInside(path, root);
  return rel.empty() ? path : rel;
}

}  // namespace

void RecordMessageFileChange(AgentParityState& state, const std::string& tab_id, const agentchat::FileChange& change) {
  // A blank tab id records nothing.
  if (tab_id.empty()) return;
  std::lock_guard lock(state.mu);
  // The runner reports absolute paths: no root is needed to tell two files apart.
  const agentchat::FileChange filed = UpsertFileChange(state.msgChanges[tab_id][change.MessageID], {}, change);
  // A new edit of a decided file is undecided again.
  if (auto it = state.decisions.find(tab_id); it != state.decisions.end())
    it->second.erase({change.MessageID, filed.Path});
}

// Marks the file's entry in every message of the tab, matching by `SameAgentPath` under root. Each
// decision is keyed by the entry's recorded path so that `EnrichPaneMessages` finds it.
void DecideMessageFileChanges(AgentParityState& state, const std::string& root, const std::string& tab_id,
                              const std::string& path, const std::string& decision) {
  if (tab_id.empty()) return;
  std::lock_guard lock(state.mu);
  auto it = state.msgChanges.find(tab_id);
  if (it == state.msgChanges.end()) return;
  for (const auto& [message, list] : it->second)
    for (const auto& c : list)
      if (SameAgentPath(root, c.Path, path)) state.decisions[tab_id][{message, c.Path}] = decision;
}

// Returns a copy, so callers can set `Decision` on it without touching the cache. The lock is
// released while parsing, and if two callers parse the same key, `emplace` keeps the first entry.
// A diff with no hunks caches an empty list.
std::vector<InlineDiff> CachedInlineDiff(AgentParityState& state, const std::string& root,
                                         const agentchat::FileChange& change) {
  const std::string key = DiffCacheKey(change);
  {
    std::lock_guard lock(state.mu);
    if (auto it = state.diffCache.find(key); it != state.diffCache.end()) return it->second;
  }
  std::vector<InlineDiff> entry;
  auto hunks = ParseUnifiedDiffHunks(change.Diff);
  if (!hunks.empty()) entry.push_back(InlineDiff{DisplayPath(root, change.Path), std::move(hunks)});
  std::lock_guard lock(state.mu);
  return state.diffCache.emplace(key, std::move(entry)).first->second;
}

void EnrichPaneMessages(AgentParityState& state, const std::string& root, const std::string& tab_id,
                        const agentchat::Conversation& conversation,
                        std::vector<ui::agentchat::MessageItem>& messages) {
  if (tab_id.empty()) return;
  // Reasoning text is taken from the stored conversation by message id.
  std::map<std::string, std::string> reasoning;
  for (const auto& m : conversation.Messages)
    if (!m.Reasoning.empty()) reasoning[m.ID] = m.Reasoning;
  std::map<std::string, std::vector<agentchat::FileChange>> changes;
  std::map<std::pair<std::string, std::string>, std::string> decided;
  std::map<std::string, std::string> cut;
  {
    // The tab's interruptions, changes and decisions are copied under one lock, so the filling
    // below runs without it. Only `CachedInlineDiff` takes the lock again, briefly.
    std::lock_guard lock(state.mu);
    if (auto it = state.interruptions.find(tab_id); it != state.interruptions.end()) cut = it->second;
    if (auto it = state.msgChanges.find(tab_id); it != state.msgChanges.end()) changes = it->second;
    if (auto it = state.decisions.find(tab_id); it != state.decisions.end()) decided = it->second;
  }
  auto fill_from = [&](ui::agentchat::MessageItem& item, const std::string& message,
                       const std::vector<agentchat::FileChange>& list) {
    // Cleared first, so enriching the same items again does not duplicate cards or chips.
    item.Diffs.clear();
    item.Files.clear();
    for (const auto& c : list) {
      auto d = decided.find({message, c.Path});
      const std::string decision = d == decided.end() ? std::string() : d->second;
      for (auto& diff : CachedInlineDiff(state, root, c)) {
        diff.Decision = decision;
        item.Diffs.push_back(std::move(diff));
      }
      if (!c.Existed) item.Files.push_back(GeneratedFile{c.Path, fs::path(c.Path).filename().string(), decision});
    }
  };
  auto fill = [&](ui::agentchat::MessageItem& item, const std::vector<agentchat::FileChange>& list) {
    fill_from(item, item.ID, list);
  };
  ui::agentchat::MessageItem* last_answer = nullptr;
  for (auto& item : messages) {
    if (auto it = reasoning.find(item.ID); it != reasoning.end()) item.Reasoning = it->second;
    // The interruption reason is appended only to failed messages whose recorded reason is not
    // blank, after the localized label and a separator.
    if (auto it = cut.find(item.ID); it != cut.end() && item.Failed && !it->second.empty())
      item.Error = i18n::T("chat.interrupted") + " \xC2\xB7 " + it->second;
    // Ends the loop pointing at the last assistant item, if there is one.
    if (item.Role == "assistant") last_answer = &item;
    if (auto it = changes.find(item.ID); it != changes.end() && !it->second.empty()) fill(item, it->second);
  }
  auto loose = changes.find("");
  // Loose changes (message `""`) fill the last answer only when it has no diffs of its own. Their
  // decisions are looked up under the `""` message.
  if (last_answer && loose != changes.end() && !loose->second.empty() && last_answer->Diffs.empty())
    fill_from(*last_answer, "", loose->second);
}

// ---------------------------------------------------------------------------
// The agent area's side

void AgentArea::RecordMessageFileChange(const std::string& tab_id, const agentchat::FileChange& change) {
  // Forwards to the free function with the area's parity state.
  app::RecordMessageFileChange(*parity_, tab_id, change);
}

void AgentArea::ProjectConversationEnrichments(const std::string& tab_id) {
  // Needs a pane, a store and a tab. A conversation the store does not return leaves the pane as
  // it is.
  if (!agent_ui_ || !core_.agent_store || tab_id.empty()) return;
  auto conv = core_.agent_store->Get(tab_id);
  if (!conv) return;
  ProjectConversationEnrichmentsWith(tab_id, *conv);
}

void AgentArea::ProjectConversationEnrichmentsWith(const std::string& tab_id,
                                                   const agentchat::Conversation& conversation) {
  if (!agent_ui_ || tab_id.empty()) return;
  // The workspace root used for display paths and path matching is the area's last root.
  EnrichPaneMessages(*parity_, core_.roots.Last(), tab_id, conversation, agent_ui_->Messages);
  // A rejected hunk changes a diff in place, which the transcript's quick key does not see:
  // the next frame compares the messages in full.
  agent_ui_->timelineCacheFP = 0;
}

}  // namespace kolu::app
