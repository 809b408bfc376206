/*
 * A Workspace holds its layout as a binary tree of SplitNode values, whose leaves carry a Pane
 * with its Surface tabs, next to a list of ActiveSession records. Notification, ProposedAction and
 * the status-strip records stand on their own. Enumerations are plain strings compared with the
 * string_view constants, and the predicates at the end sort sidebar and activity-bar values into
 * fixed groups. Every record defaults operator==, so two trees are equal only when every node,
 * pane, surface and session matches field by field, reaching through DeepPtr's pointee comparison.
 */
#pragma once
// Plain records shared by every subsystem: workspaces with their layout tree
// of panes and tabbed surfaces, sessions, notifications, proposal cards,
// quota rows and the status-strip data, plus the text enumerations.
//
// Everything here is a value type: copying a Workspace copies its whole tree
// (DeepPtr copies what it points to), so a copy never shares a node, pane or
// surface list with its source. JSON forms live in model/model_json.h.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace kolu::model {

using base::Time;

// An owning, optional pointer with value semantics: copies deep-copy the
// pointee, comparison compares pointees. Used for the recursive split tree.
template <class T>
class DeepPtr {
 public:
  // An empty DeepPtr holds no pointee; operator bool is the test for that.
  DeepPtr() = default;
  // Lets nullptr be passed or assigned wherever a DeepPtr is expected, yielding an empty one.
  DeepPtr(std::nullptr_t) {}
  // Explicit, so a bare T never turns into a heap node by accident; the value is moved into a
  // fresh allocation.
  explicit DeepPtr(T value) : p_(std::make_unique<T>(std::move(value))) {}
  // Copying a SplitNode this way recurses through First and Second, so the cost grows with the
  // size of the subtree.
  DeepPtr(const DeepPtr& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // Moves hand over the allocation and leave the source empty without copying T.
  DeepPtr(DeepPtr&&) noexcept = default;
  DeepPtr& operator=(const DeepPtr& o) {
    // Skips a pointless reallocation on self-assignment; otherwise the old pointee is freed when
    // p_ takes the new copy.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  DeepPtr& operator=(DeepPtr&&) noexcept = default;
  DeepPtr& operator=(std::nullptr_t) {
    // Frees the pointee, and with it any subtree it owns.
    p_.reset();
    return *this;
  }

  // Returns nullptr when empty; operator-> does the same.
  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  // Requires a pointee; check operator bool first.
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }
  // Takes the pointee out, leaving this empty.
  std::unique_ptr<T> ReleaseUnique() { return std::move(p_); }

  friend bool operator==(const DeepPtr& a, const DeepPtr& b) {
    // Two empty pointers compare equal and an empty one never equals a full one; only when both
    // hold a value are the pointees compared.
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

template <class T, class... A>
DeepPtr<T> MakeDeep(A&&... args) {
  // Builds T by brace-initialisation, so the arguments fill the aggregate's members in declaration
  // order; for example, MakeDeep<SplitNode>("n1") sets only ID.
  return DeepPtr<T>(T{std::forward<A>(args)...});
}

// ---- text enumerations (values outside the lists are kept unchanged) ----

using SurfaceKind = std::string;
// Values for Surface::Kind.
inline constexpr std::string_view kSurfaceTerminal = "terminal";
inline constexpr std::string_view kSurfaceFile = "file";
inline constexpr std::string_view kSurfaceMarkdown = "markdown";
inline constexpr std::string_view kSurfaceBrowser = "browser";
inline constexpr std::string_view kSurfaceDiff = "diff";

using SplitAxis = std::string;
// Values for SplitNode::Axis.
inline constexpr std::string_view kAxisHorizontal = "horizontal";  // side by side
inline constexpr std::string_view kAxisVertical = "vertical";      // one above the other

using SessionKind = std::string;
// SessionCounts compares Kind against exactly these three, with no trimming or case folding.
inline constexpr std::string_view kSessionCLI = "cli";
inline constexpr std::string_view kSessionAgent = "agent";
inline constexpr std::string_view kSessionChat = "chat";

using AgentCLIKind = std::string;
// Values for ActiveSession::Tool.
inline constexpr std::string_view kCLICursorAgent = "cursor-agent";
inline constexpr std::string_view kCLIAgy = "agy";
inline constexpr std::string_view kCLIOpencode = "opencode";
inline constexpr std::string_view kCLIBrisel = "brisel";
inline constexpr std::string_view kCLIClaude = "claude";
inline constexpr std::string_view kCLICodex = "codex";
inline constexpr std::string_view kCLIGemini = "gemini";
inline constexpr std::string_view kCLIGrok = "grok";
inline constexpr std::string_view kCLIAider = "aider";
inline constexpr std::string_view kCLIShell = "shell";  // no agent tool recognised

using MonitorSection = std::string;
// Values for Workspace::MonitorSection.
inline constexpr std::string_view kSectionNeedsYou = "needsYou";
inline constexpr std::string_view kSectionInProgress = "inProgress";
inline constexpr std::string_view kSectionReview = "review";
inline constexpr std::string_view kSectionOther = "other";

using ChatMode = std::string;
inline constexpr std::string_view kModeAsk = "ask";
inline constexpr std::string_view kModePlan = "plan";
inline constexpr std::string_view kModeAgent = "agent";
inline constexpr std::string_view kModeDebug = "debug";

using ToolGrade = std::string;
inline constexpr std::string_view kGradeSafe = "safe";
inline constexpr std::string_view kGradeConfirm = "confirm";
inline constexpr std::string_view kGradeDeny = "deny";

using ProposedActionKind = std::string;
inline constexpr std::string_view kProposedAutomationDue = "automation_due";

using SettingsSection = std::string;
inline constexpr std::string_view kSettingsApp = "app";

using ActivityBarItem = std::string;
// IsSecondaryUtility accepts only the last three of these.
inline constexpr std::string_view kActivityFiles = "files";
inline constexpr std::string_view kActivityDocuments = "documents";
inline constexpr std::string_view kActivitySourceControl = "sourceControl";
inline constexpr std::string_view kActivityRunDebug = "runDebug";
inline constexpr std::string_view kActivityAgentChat = "agentChat";
inline constexpr std::string_view kActivityPlugins = "plugins";
inline constexpr std::string_view kActivityRemote = "remote";
inline constexpr std::string_view kActivitySupervisor = "supervisor";
inline constexpr std::string_view kActivityWorkspaces = "workspaces";
inline constexpr std::string_view kActivityNotebook = "notebook";
inline constexpr std::string_view kActivityWorkConsole = "workConsole";
inline constexpr std::string_view kActivityBackup = "backup";
// The full list in default order.
inline constexpr std::array<std::string_view, 12> kActivityBarItems = {
    kActivityFiles,      kActivityDocuments, kActivitySourceControl, kActivityRunDebug,
    kActivityAgentChat,  kActivityPlugins,   kActivityRemote,        kActivitySupervisor,
    kActivityWorkspaces, kActivityNotebook,  kActivityWorkConsole,   kActivityBackup};

using SidebarSelection = std::string;
// Apart from "tabs", which neither predicate accepts, every selection here belongs to exactly one
// group: "documents", "dashboard" and "notifications" satisfy CoversTerminal, and the rest satisfy
// UsesDetailSidebar.
inline constexpr std::string_view kSidebarTabs = "tabs";
inline constexpr std::string_view kSidebarFiles = "files";
inline constexpr std::string_view kSidebarDocuments = "documents";
inline constexpr std::string_view kSidebarSourceControl = "sourceControl";
inline constexpr std::string_view kSidebarRunDebug = "runDebug";
inline constexpr std::string_view kSidebarPlugins = "plugins";
inline constexpr std::string_view kSidebarRemote = "remote";
inline constexpr std::string_view kSidebarSupervisor = "supervisor";
inline constexpr std::string_view kSidebarNotebook = "notebook";
inline constexpr std::string_view kSidebarWorkConsole = "workConsole";
inline constexpr std::string_view kSidebarBackup = "backup";
inline constexpr std::string_view kSidebarAppConnections = "appConnections";
inline constexpr std::string_view kSidebarDashboard = "dashboard";
inline constexpr std::string_view kSidebarNotifications = "notifications";

// ---- records ----

struct Surface {
  // Pane::ActiveSurfaceID and ActiveSession::SurfaceID refer to this value.
  std::string ID;
  SurfaceKind Kind;
  std::string Title;
  bool TitleLocked = false;
  std::string FilePath;
  std::string URL;
  std::string WorkingDir;
  bool Modified = false;
  bool Pinned = false;
  std::string ShellState;
  std::string CLITool;
  bool operator==(const Surface&) const = default;
};

struct Pane {
  std::string ID;
  // Tab order is the order of this list.
  std::vector<Surface> Surfaces;  // empty is written as null
  // Nothing here checks that this names a surface in Surfaces.
  std::string ActiveSurfaceID;
  bool operator==(const Pane&) const = default;
};

// A leaf holds a Pane; a split holds First and Second.
struct SplitNode {
  std::string ID;
  SplitAxis Axis;
  // Zero is the default and is left out of the JSON form; the reader then keeps the 0.
  float Ratio = 0;
  DeepPtr<SplitNode> First;
  DeepPtr<SplitNode> Second;
  // The type is qualified as model::Pane because the member named Pane hides the type inside this
  // struct. IsLeaf looks only at this member, so a node that holds a pane and also has children
  // still counts as a leaf.
  std::optional<model::Pane> Pane;
  bool operator==(const SplitNode&) const = default;
};

// True when node is present and holds a pane.
bool IsLeaf(const SplitNode* node);
inline bool IsLeaf(const SplitNode& node) { return IsLeaf(&node); }

struct ActiveSession {
  std::string ID;
  SessionKind Kind;
  AgentCLIKind Tool;
  std::string Title;
  std::string Status;  // "running", "waiting", "needs_you", "idle"
  std::string ModelOrTime;
  std::string SurfaceID;
  std::string ConversationID;
  // The reader range-checks this against int64_t.
  int64_t PID = 0;
  // The zero time is still written to JSON as text.
  Time UpdatedAt = base::kZeroTime;
  bool operator==(const ActiveSession&) const = default;
};

struct Workspace {
  std::string ID;
  std::string Title;
  std::string RootPath;
  std::string HostID;
  std::string HostLabel;
  bool HostOffline = false;
  std::string Glyph;
  std::string CustomColorHex;
  bool Pinned = false;
  std::string GitBranch;
  int64_t GitDirtyCount = 0;
  std::string PRTitle;
  std::string PRURL;
  int64_t UnreadCount = 0;
  bool NeedsAttention = false;
  std::string AttentionReason;
  double Progress = 0;
  std::string StatusText;
  std::vector<int64_t> Ports;
  // Empty means the workspace has no layout; the key is then left out of the JSON.
  DeepPtr<SplitNode> RootSplit;
  // A pane ID, like ZoomedPaneID below; neither is checked against the tree.
  std::string FocusedPaneID;
  std::string ZoomedPaneID;
  std::vector<ActiveSession> ActiveSessions;
  // Qualified for the same reason as SplitNode::Pane: the member name hides the type alias.
  model::MonitorSection MonitorSection;
  Time LastSelectedAt = base::kZeroTime;
  Time CreatedAt = base::kZeroTime;
  bool operator==(const Workspace&) const = default;
};

// Filled by SessionCounts; the int64_t fields match the other counters in these records.
struct SessionCountsResult {
  int64_t CLI = 0;
  int64_t Agent = 0;
  int64_t Chat = 0;
  bool operator==(const SessionCountsResult&) const = default;
};
// Counts of ActiveSessions by kind "cli", "agent", "chat" (exact match).
SessionCountsResult SessionCounts(const Workspace& ws);

struct Notification {
  std::string ID;
  std::string WorkspaceID;
  std::string SurfaceID;
  std::string Title;
  std::string Body;
  std::string Severity;
  bool Read = false;
  Time CreatedAt = base::kZeroTime;
  bool operator==(const Notification&) const = default;
};

struct ProposedAction {
  std::string ID;
  std::string WorkspaceID;
  ProposedActionKind Kind;
  std::string SourceKey;
  std::string Title;
  std::string Detail;
  std::string Status;  // open while trimmed lower-case status is "" or "pending"
  std::string AutomationID;
  std::string Prompt;
  Time CreatedAt = base::kZeroTime;
  bool operator==(const ProposedAction&) const = default;
};

// The JSON writer always emits both HasPercent and UsedPercent, and both times, whatever their
// values.
struct ProviderQuota {
  std::string Provider;
  std::string PlanLabel;
  bool HasPercent = false;
  double UsedPercent = 0;
  std::string RemainingText;
  Time ResetAt = base::kZeroTime;
  Time RenewalAt = base::kZeroTime;
  std::string Status;
  std::string Source;
  bool operator==(const ProviderQuota&) const = default;
};

struct DiagnosticSummary {
  int64_t Errors = 0;
  int64_t Warnings = 0;
  bool operator==(const DiagnosticSummary&) const = default;
};

struct EditorTelemetry {
  std::string FilePath;
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Encoding;
  std::string Language;
  bool Modified = false;
  bool operator==(const EditorTelemetry&) const = default;
};

// Diagnostics is always written to JSON, while Editor is written only when present.
struct StatusStripSnapshot {
  std::string ProjectName;
  std::string GitBranch;
  DiagnosticSummary Diagnostics;
  std::string RemoteHost;
  bool RemoteConnected = false;
  int64_t ActiveAgentCount = 0;
  int64_t UnreadNotifyCount = 0;
  bool KoludOnline = false;
  // Absent or null in JSON leaves this as nullopt.
  std::optional<EditorTelemetry> Editor;
  std::string ActiveModel;
  int64_t ContextPercent = 0;
  int64_t MCPServerCount = 0;
  bool ActivityBarShown = false;
  bool SidebarShown = false;
  bool AgentChatShown = false;
  bool ZenMode = false;
  std::vector<ProviderQuota> Quotas;
  bool operator==(const StatusStripSnapshot&) const = default;
};

// ---- predicates ----

// "notebook", "workConsole", "backup".
bool IsSecondaryUtility(std::string_view item);
// The selections whose view lives in the detail sidebar.
bool UsesDetailSidebar(std::string_view selection);
// "dashboard", "notifications", "documents".
bool CoversTerminal(std::string_view selection);

}  // namespace kolu::model
