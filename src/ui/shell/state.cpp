/*
 * Holds the shell's view state in State. NewState sets the defaults, and Ensure repairs empty or
 * invalid fields; most mutators call Ensure before changing anything. The sidebar, detail, zen and
 * palette toggles save and restore visibility flags so that one toggle undoes another. Split
 * memory runs in three steps: PercentPtr hands the divider a shared percentage, NoteSplitRatio
 * compares it each frame and reports drags, and PruneSplitState drops splits no longer alive.
 * Toasts live under toastMu, and the confirm dialog keeps one pending callback.
 */
#include "ui/shell/state.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/keys.h"

namespace kolu::ui::shell {
namespace {

// Every count and flag is zero or false. Ensure compares the sidebar settings with this to spot
// settings that were never filled in.
config::SidebarSettings ZeroSidebar() {
  return config::SidebarSettings{0, 0, 0, false, false, false, false, false, false, false, false, false, false, ""};
}

config::SidebarSettings DefaultSidebar() { return config::Defaults().Sidebar; }

}  // namespace

std::vector<model::ActivityBarItem> DefaultActivityOrder() {
  return {model::kActivityBarItems.begin(), model::kActivityBarItems.end()};
}

// The workspaces item maps to the app-connections selection. Agent chat has no selection of its
// own because it toggles a separate panel. An unknown item yields an empty string, which
// SelectActivity ignores.
std::string ActivitySelection(std::string_view item) {
  if (item == model::kActivityWorkspaces) return std::string(model::kSidebarAppConnections);
  if (item == model::kActivityAgentChat) return {};
  for (auto known : model::kActivityBarItems) {
    if (known == item) return std::string(item);
  }
  return {};
}

std::unique_ptr<State> NewState() {
  auto s = std::make_unique<State>();
  s->Dark = true;
  s->PaletteName = "monochrome";
  s->ActivityBarVisible = true;
  s->SidebarVisible = true;
  s->SidebarWidth = kDefaultSidebarWidth;
  s->DetailWidth = kDefaultDetailWidth;
  s->AgentChatWidth = kDefaultAgentChatWidth;
  s->Selection = model::kSidebarTabs;
  s->LastDetailSelection = model::kSidebarFiles;
  s->ExtensionRailPolicy = "curated";
  s->WorkspaceHostScope = "all";
  s->SidebarCfg = DefaultSidebar();
  // SidebarCfg already holds the defaults, so Ensure is told not to replace it.
  s->sidebarReady = true;
  s->ActivityOrder = DefaultActivityOrder();
  return s;
}

std::string_view CurrentSelection(const State& s) {
  return s.Selection.empty() ? model::kSidebarTabs : std::string_view(s.Selection);
}

// Running this twice changes nothing further. An extension rail policy other than "all" or
// "collapsed" becomes "curated". The host scope comes from the state itself, then from the sidebar
// settings, then falls back to "all".
void Ensure(State& s) {
  if (!s.WindowActiveSet) s.WindowActive = true;
  if (s.AppVersion.empty()) s.AppVersion = kDefaultAppVersion;
  if (!s.ActivityOrder) s.ActivityOrder = DefaultActivityOrder();
  std::string policy = NormalizedKey(s.ExtensionRailPolicy);
  s.ExtensionRailPolicy = policy == "all" || policy == "collapsed" ? policy : "curated";
  std::string scope = NormalizedKey(s.WorkspaceHostScope);
  if (!IsHostScope(scope)) {
    scope = NormalizedKey(s.SidebarCfg.HostScope);
    if (!IsHostScope(scope)) scope = "all";
  }
  s.WorkspaceHostScope = scope;
  // The all-zero check runs only once per State. After it, sidebar settings that become zero are
  // no longer replaced with defaults.
  if (!s.sidebarReady) {
    if (s.SidebarCfg == ZeroSidebar()) s.SidebarCfg = DefaultSidebar();
    s.sidebarReady = true;
  }
  if (s.SidebarWidth <= 0) s.SidebarWidth = kDefaultSidebarWidth;
  if (s.DetailWidth <= 0) s.DetailWidth = kDefaultDetailWidth;
  if (s.AgentChatWidth <= 0) s.AgentChatWidth = kDefaultAgentChatWidth;
  if (s.Selection.empty()) s.Selection = model::kSidebarTabs;
  if (s.CommandPaletteMode.empty()) s.CommandPaletteMode = "workspace";
}

float TextSize(const State* s, float size) {
  // Returns the size unchanged when there is no state, when the size is not positive, or when the
  // font size is missing or invalid.
  if (s == nullptr || size <= 0 || !std::isfinite(s->UIFontSize) || s->UIFontSize <= 0) return size;
  // Scales relative to a 13-point base, clamped to between 0.75 and 2. A font size of 19.5 turns
  // 12 into 18. A font size of 39 gives a factor of 3, which is clamped to 2.
  float factor = std::clamp(s->UIFontSize / 13.0f, 0.75f, 2.0f);
  return size * factor;
}

void SelectActivity(State& s, std::string_view item) {
  Ensure(s);
  if (item == model::kActivityAgentChat) {
    s.AgentChatVisible = !s.AgentChatVisible;
    return;
  }
  std::string sel = ActivitySelection(item);
  if (sel.empty()) return;
  bool uses = model::UsesDetailSidebar(sel);
  // Choosing the activity that already fills an open detail panel collapses that panel instead of
  // re-selecting it.
  if (s.SidebarVisible && CurrentSelection(s) == sel && uses && s.DetailVisible) {
    CollapseDetail(s);
    return;
  }
  s.SidebarVisible = true;
  if (uses) {
    s.DetailVisible = true;
    s.LastDetailSelection = sel;
  }
  s.Selection = sel;
}

void CollapseDetail(State& s) {
  Ensure(s);
  if (model::UsesDetailSidebar(CurrentSelection(s))) {
    // Remembers the detail selection so RevealDetail can bring it back. The main selection falls
    // back to tabs.
    s.LastDetailSelection = std::string(CurrentSelection(s));
    s.Selection = model::kSidebarTabs;
  }
  s.DetailVisible = false;
}

void RevealDetail(State& s) {
  Ensure(s);
  // Uses the remembered selection only if it still belongs to the detail panel; otherwise it shows
  // files.
  std::string sel =
      model::UsesDetailSidebar(s.LastDetailSelection) ? s.LastDetailSelection : std::string(model::kSidebarFiles);
  s.DetailVisible = true;
  s.LastDetailSelection = sel;
  s.Selection = sel;
}

void ToggleDetail(State& s) {
  // In zen mode this always reveals, even when the detail panel is already marked visible.
  if (!s.ZenMode && s.DetailVisible && model::UsesDetailSidebar(CurrentSelection(s))) {
    CollapseDetail(s);
  } else {
    RevealDetail(s);
  }
}

void ToggleLeftChrome(State* s) {
  if (s == nullptr) return;
  Ensure(*s);
  // Hiding records both flags first. Showing restores them, or shows just the sidebar when neither
  // had been visible.
  if (s->SidebarVisible || s->DetailVisible) {
    s->leftChromePrevSidebarVisible = s->SidebarVisible;
    s->leftChromePrevDetailVisible = s->DetailVisible;
    s->SidebarVisible = false;
    s->DetailVisible = false;
    return;
  }
  if (s->leftChromePrevSidebarVisible || s->leftChromePrevDetailVisible) {
    s->SidebarVisible = s->leftChromePrevSidebarVisible;
    s->DetailVisible = s->leftChromePrevDetailVisible;
  } else {
    s->SidebarVisible = true;
  }
}

void ToggleAgentChat(State* s) {
  if (s != nullptr) s->AgentChatVisible = !s->AgentChatVisible;
}

void EnterZen(State* s) {
  if (s == nullptr) return;
  Ensure(*s);
  // A second call while already in zen keeps the visibility saved on entry rather than overwriting
  // it.
  if (s->ZenMode) return;
  s->zenPrevActivityBar = s->ActivityBarVisible;
  s->zenPrevSidebar = s->SidebarVisible;
  s->zenPrevDetail = s->DetailVisible;
  s->zenPrevAgentChat = s->AgentChatVisible;
  s->zenSaved = true;
  s->ZenMode = true;
}

void ExitZen(State* s) {
  if (s == nullptr) return;
  Ensure(*s);
  s->ZenMode = false;
  // Restores only when EnterZen saved something, then clears the saved mark so a later exit cannot
  // restore stale flags.
  if (!s->zenSaved) return;
  s->ActivityBarVisible = s->zenPrevActivityBar;
  s->SidebarVisible = s->zenPrevSidebar;
  s->DetailVisible = s->zenPrevDetail;
  s->AgentChatVisible = s->zenPrevAgentChat;
  s->zenSaved = false;
}

void ToggleZen(State* s) {
  if (s == nullptr) return;
  if (s->ZenMode) {
    ExitZen(s);
  } else {
    EnterZen(s);
  }
}

void OpenPalette(State& s, std::string_view mode) {
  Ensure(s);
  // Any mode other than "commands" opens the workspace palette. Reopening the same mode while the
  // palette is open keeps the query and the highlighted index.
  std::string m = mode == "commands" ? "commands" : "workspace";
  if (!s.CommandPaletteOpen || s.CommandPaletteMode != m) {
    s.CommandPaletteQuery.clear();
    s.CommandPaletteIndex = 0;
    s.paletteQuerySeen.clear();
  }
  s.CommandPaletteOpen = true;
  s.CommandPaletteMode = m;
  s.paletteFocus = true;
  s.paletteFromPrefix = false;
}

void ClosePalette(State& s) {
  s.CommandPaletteOpen = false;
  s.CommandPaletteQuery.clear();
  s.CommandPaletteIndex = 0;
  s.paletteQuerySeen.clear();
  s.paletteFromPrefix = false;
}

void RecordCommandMRU(State* s, std::string_view command_id) {
  if (s == nullptr || base::TrimSpace(command_id).empty()) return;
  Ensure(*s);
  // Each use gets the next value of a rising sequence, so a higher stamp means a more recent use.
  // Blank IDs are ignored.
  s->CommandMRU[std::string(command_id)] = ++s->commandMRUSeq;
  if (s->CommandMRU.size() <= kMaxCommandMRU) return;
  std::vector<std::pair<int64_t, std::string>> by_stamp;
  by_stamp.reserve(s->CommandMRU.size());
  for (const auto& [id, stamp] : s->CommandMRU) by_stamp.emplace_back(stamp, id);
  std::sort(by_stamp.begin(), by_stamp.end());
  // Sorting by stamp puts the oldest entries first. They are erased until the map is back at
  // kMaxCommandMRU, so one entry over the limit loses its least recent command.
  for (size_t i = 0; s->CommandMRU.size() > kMaxCommandMRU; ++i) s->CommandMRU.erase(by_stamp[i].second);
}

// ---------------------------------------------------------------------------
// Split-ratio memory

std::shared_ptr<float> PercentPtr(State& s, const model::SplitNode& node) {
  float ratio = node.Ratio;
  // Non-finite ratios and ratios outside 0.1 to 0.9 draw as 0.5. For example, 0.95 becomes 50
  // percent.
  if (!std::isfinite(ratio) || ratio < 0.1f || ratio > 0.9f) ratio = 0.5f;
  std::string key = node.ID.empty() ? "split" : node.ID;
  if (auto it = s.splitPct.find(key); it != s.splitPct.end()) {
    auto model_it = s.splitModelRatio.find(key);
    // The shared value is overwritten only when the model's ratio moved more than 0.002 from the
    // last one recorded. A drag, which changes only the shared value, therefore survives frames
    // where the model holds still.
    if (model_it != s.splitModelRatio.end() && std::fabs(model_it->second - ratio) > 0.002f) {
      *it->second = ratio * 100;
      model_it->second = ratio;
      if (s.splitSeen) {
        std::string suffix = "/" + key;
        // Seen entries end in "/" plus the split ID, one per workspace. Updating them keeps
        // NoteSplitRatio from reporting the model's own change back as a drag.
        for (auto& [seen_key, seen] : *s.splitSeen) {
          if (seen_key.size() >= suffix.size() && seen_key.ends_with(suffix)) seen = ratio;
        }
      }
    }
    return it->second;
  }
  // A first sighting stores the ratio as a percentage, so 0.3 becomes 30. The key is the node ID,
  // or "split" when the ID is empty.
  auto value = std::make_shared<float>(ratio * 100);
  s.splitPct[key] = value;
  s.splitModelRatio[key] = ratio;
  return value;
}

void NoteSplitRatio(State* s, std::string_view workspace_id, std::string_view split_id,
                    const std::shared_ptr<float>& value, const Callbacks& cb) {
  // Keys are the workspace ID, a slash and the split ID. The first sighting only records the
  // value. A later change larger than 0.002 is reported when OnSplitRatioChanged is set: 50
  // becoming 60 reports 0.6 once, and the next frame sees 0.6 again and stays silent.
  if (s == nullptr || !value || split_id.empty()) return;
  if (!s->splitSeen) s->splitSeen.emplace();
  float v = *value / 100;
  std::string key = std::string(workspace_id) + "/" + std::string(split_id);
  auto it = s->splitSeen->find(key);
  std::optional<float> previous;
  if (it != s->splitSeen->end()) previous = it->second;
  (*s->splitSeen)[key] = v;
  if (previous && std::fabs(*previous - v) > 0.002f && cb.OnSplitRatioChanged) {
    // Records the reported ratio as the model's, so when the model comes back with it, PercentPtr
    // finds no change and leaves the shared value alone.
    s->splitModelRatio[std::string(split_id)] = v;
    cb.OnSplitRatioChanged(std::string(workspace_id), std::string(split_id), v);
  }
}

// The live set holds split IDs. Seen keys are matched on the text after their last slash, and seen
// keys without a slash are dropped.
void PruneSplitState(State* s, const StringSet& live) {
  if (s == nullptr) return;
  std::erase_if(s->splitPct, [&](const auto& kv) { return !live.contains(kv.first); });
  std::erase_if(s->splitModelRatio, [&](const auto& kv) { return !live.contains(kv.first); });
  if (s->splitSeen) {
    std::erase_if(*s->splitSeen, [&](const auto& kv) {
      size_t slash = kv.first.rfind('/');
      return slash == std::string::npos || !live.contains(std::string_view(kv.first).substr(slash + 1));
    });
  }
}

// ---------------------------------------------------------------------------
// Width solver

float ChromeUsed(const State& s, bool include_agent) {
  // Zen mode counts no chrome at all. The detail width counts only while DetailOpen holds.
  if (s.ZenMode) return 0;
  float used = 0;
  if (s.ActivityBarVisible) used += kRailWidth;
  if (s.SidebarVisible) used += s.SidebarWidth;
  if (DetailOpen(s)) used += s.DetailWidth;
  if (include_agent && s.AgentChatVisible) used += s.AgentChatWidth;
  return used;
}

void FitAgent(State& s, float w, float max_chat) {
  float used = ChromeUsed(s, false);
  // Keeps at least 160 pixels for the stage. If the chat is wider than that leaves, the detail
  // panel shrinks first, but never below 220. Example: used 600 of 1400 leaves room 640; a
  // 900-wide chat against a 400-wide detail is 260 over, so detail drops to 220 and room grows to
  // 820.
  float room = w - used - 160;
  if (s.AgentChatWidth > room && !s.ZenMode && DetailOpen(s)) {
    float over = s.AgentChatWidth - room;
    if (over > 0) {
      s.DetailWidth = std::max(220.0f, s.DetailWidth - over);
      used = ChromeUsed(s, false);
      room = w - used - 160;
    }
  }
  if (room > 0 && s.AgentChatWidth > room) s.AgentChatWidth = room;
  if (s.AgentChatWidth > max_chat) s.AgentChatWidth = max_chat;
  // The minimum chat width is 300, or max_chat if smaller, and is lowered to the room when there
  // is less room than that but more than none.
  float floor = std::min(max_chat, 300.0f);
  if (room > 0 && room < floor) floor = room;
  if (s.AgentChatWidth < floor) s.AgentChatWidth = floor;
}

void PrepareChrome(State& s, float w) {
  Ensure(s);
  s.SidebarWidth = std::clamp(s.SidebarWidth, 180.0f, 420.0f);
  s.DetailWidth = std::clamp(s.DetailWidth, 220.0f, 640.0f);
  // The chat may take up to 68% of the window, and never more than 1120. A width of 1000 allows
  // 680. A width that is zero or less allows 1120. A tiny window whose limit falls below 1 gets
  // 300.
  float max_chat = w <= 0 ? 1120.0f : std::min(0.68f * w, 1120.0f);
  if (max_chat < 1) max_chat = 300;
  if (s.AgentChatWidth < 300) s.AgentChatWidth = 300;
  if (s.AgentChatWidth > max_chat) s.AgentChatWidth = max_chat;
  if (!s.ZenMode && w > 0 && s.AgentChatVisible) FitAgent(s, w, max_chat);
}

// ---------------------------------------------------------------------------
// Small operations

bool ActiveTabChanged(State& s, std::string_view pane_id, std::string_view surface_id) {
  // Returns true on a pane's first sighting and whenever its active tab differs from the one
  // stored last time. The stored value is updated as a side effect.
  std::string value = std::string(pane_id) + "|" + std::string(surface_id);
  auto [it, inserted] = s.lastActiveTabByPane.try_emplace(std::string(pane_id), value);
  if (inserted) return true;
  if (it->second == value) return false;
  it->second = value;
  return true;
}

bool ProfileMenuTargets(const State& s, std::string_view pane_id) {
  if (!s.ProfileMenuOpen || pane_id.empty()) return false;
  // The menu's own pane ID takes precedence, with the profile pane ID as the fallback.
  const std::string& target = s.ProfileMenuPaneID.empty() ? s.ProfilePaneID : s.ProfileMenuPaneID;
  return target == pane_id;
}

void OpenProfileMenu(State& s, std::string_view pane_id) {
  s.ProfileMenuOpen = true;
  s.ProfileMenuPaneID = pane_id;
  s.ProfilePaneID = pane_id;
}

void CloseProfileMenu(State& s, std::string_view pane_id) {
  // An empty pane ID closes the menu unconditionally. Otherwise the menu closes only if it targets
  // that pane.
  if (!pane_id.empty() && !ProfileMenuTargets(s, pane_id)) return;
  s.ProfileMenuOpen = false;
  s.ProfileMenuPaneID.clear();
  s.ProfilePaneID.clear();
}

bool DetailOpen(const State& s) { return s.DetailVisible && model::UsesDetailSidebar(CurrentSelection(s)); }

bool ShowSidebarDetail(const State* s, bool flag) { return s != nullptr && !s->SidebarCfg.HideAllDetails && flag; }

// ---------------------------------------------------------------------------
// Toasts

std::string NormalizeToastKind(std::string_view kind) {
  std::string k = NormalizedKey(kind);
  // Unrecognised kinds are shown as info.
  if (k == "info" || k == "success" || k == "warning" || k == "error") return k;
  return "info";
}

void PushToast(State* s, std::string_view kind, std::string_view title, std::string_view body) {
  // A zero lifetime selects the default lifetime in PushActionToast.
  PushActionToast(s, kind, title, body, "", std::chrono::nanoseconds(0), nullptr);
}

void PushActionToast(State* s, std::string_view kind, std::string_view title, std::string_view body,
                     std::string_view action_label, std::chrono::nanoseconds lifetime, std::function<void()> action) {
  if (s == nullptr) return;
  auto now = WallClock::now();
  std::lock_guard lock(s->toastMu);
  // Expired toasts are removed under the lock before the new one is added. When the list is over
  // kMaxToasts, the oldest ones are cut from the front.
  ExpireToastsLocked(*s, now);
  ToastItem t;
  t.ID = "toast-" + std::to_string(++s->toastSeq);
  t.Kind = NormalizeToastKind(kind);
  t.Title = title;
  t.Body = body;
  t.ActionLabel = action_label;
  t.OnAction = std::move(action);
  auto life = lifetime.count() <= 0 ? kDefaultToastLifetime : lifetime;
  t.ExpiresAt = now + std::chrono::duration_cast<WallClock::duration>(life);
  s->Toasts.push_back(std::move(t));
  if (s->Toasts.size() > kMaxToasts) {
    s->Toasts.erase(s->Toasts.begin(), s->Toasts.end() - static_cast<std::ptrdiff_t>(kMaxToasts));
  }
}

void DismissToast(State* s, std::string_view id) {
  if (s == nullptr || id.empty()) return;
  std::lock_guard lock(s->toastMu);
  std::erase_if(s->Toasts, [&](const ToastItem& t) { return t.ID == id; });
}

void ExpireToastsLocked(State& s, WallClock::time_point now) {
  std::erase_if(s.Toasts,
                [&](const ToastItem& t) { return t.ExpiresAt != WallClock::time_point{} && now >= t.ExpiresAt; });
}

std::vector<ToastItem> VisibleToasts(State& s, WallClock::time_point now) {
  std::lock_guard lock(s.toastMu);
  ExpireToastsLocked(s, now);
  // Returns a copy taken under the lock, so callers can read it without holding toastMu.
  return s.Toasts;
}

// ---------------------------------------------------------------------------
// Confirm dialog

void ShowConfirm(State& s, std::string title, std::string message, std::vector<std::string> buttons,
                 std::function<void(int)> on_result) {
  Ensure(s);
  // Replaces any open confirm, including its callback, without calling that callback.
  s.Confirm = ConfirmState{.Open = true,
                           .Title = std::move(title),
                           .Message = std::move(message),
                           .Buttons = std::move(buttons),
                           .OnResult = std::move(on_result)};
}

void AnswerConfirm(State& s, int answer) {
  // An answer of -1 leaves the dialog open. The callback is moved out and the dialog reset before
  // the call, so the callback can open a new confirm without having it wiped.
  if (answer == -1) return;
  auto on_result = std::move(s.Confirm.OnResult);
  s.Confirm = ConfirmState{};
  if (on_result) on_result(answer);
}

}  // namespace kolu::ui::shell
