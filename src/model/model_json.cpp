/*
 * Converts the model records to and from JSON in both nlohmann flavours. Each record has one
 * reader template, FromX, which resets its target to defaults and then fills members through
 * helpers that skip absent or null keys, range-check numbers and report bad shapes as nlohmann
 * exceptions. Each record also has one writer into ordered_json, which fixes the key order and
 * leaves some empty members out. The glue macro at the end builds the plain-json writer from the
 * ordered one and binds both flavours' from_json to the same FromX, so each field list is written
 * once per direction.
 */
#include "model/model_json.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"

namespace kolu::model {
namespace {

using OJ = nlohmann::ordered_json;
using base::SetOmitEmpty;

// Every Time member is written through this, including zero times.
std::string TimeText(Time t) { return base::FormatRFC3339Nano(t); }

// ---- writing ----

template <class T>
OJ ListOrNull(const std::vector<T>& list) {
  // Elements convert through the to_json overloads below; an empty list becomes null, never [].
  if (list.empty()) return OJ(nullptr);
  OJ arr = OJ::array();
  for (const auto& v : list) arr.push_back(v);
  return arr;
}

template <class T>
void SetListOmitEmpty(OJ& j, const char* key, const std::vector<T>& list) {
  // Leaves the key out when the list is empty, so ListOrNull is never asked for its null here.
  if (!list.empty()) j[key] = ListOrNull(list);
}

// ---- reading: a missing or null member keeps the default ----

// A number outside the member's range is a corrupt document, never a
// conversion with undefined behaviour.
template <class T, class It>
T InRange(const It& it, const char* key) {
  // NumberAs yields nothing when the value does not fit T; a "pid" of 1e30, for example, fails for
  // int64_t and throws instead of being converted.
  if (auto n = base::NumberAs<T>(*it)) return *n;
  throw nlohmann::json::out_of_range::create(406, fmt::format("number out of range for \"{}\"", key), nullptr);
}

template <class J, class T>
void Read(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Only numeric targets other than bool take the range-checked path; a JSON string sent to a
  // numeric member falls through to get<T> below.
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    if (it->is_number()) {
      out = InRange<T>(it, key);
      return;
    }
  }
  // Throws nlohmann's type_error on a mismatch such as a string for a bool. Lists like Ports also
  // come through here as whole vectors.
  out = it->template get<T>();
}

template <class J>
void ReadFloat(const J& j, const char* key, float& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Without this, a non-number would reach InRange and be reported as out of range rather than as
  // a wrong type.
  if (!it->is_number()) (void)it->template get<double>();  // the type error
  out = InRange<float>(it, key);
}

template <class J>
void ReadTime(const J& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Throws for a non-string before any parsing is tried.
  auto text = it->template get<std::string>();
  auto parsed = base::ParseRFC3339(text);
  // Text that does not parse is reported as a type_error, in the same exception family as the
  // other readers.
  if (!parsed) {
    throw nlohmann::json::type_error::create(302, fmt::format("invalid time {} for \"{}\"", text, key), nullptr);
  }
  out = *parsed;
}

template <class J, class T>
void ReadDeep(const J& j, const char* key, DeepPtr<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T value;
  // Unqualified from_json resolves to the glue overloads for the JSON flavour J.
  from_json(*it, value);
  out = DeepPtr<T>(std::move(value));
}

template <class J, class T>
void ReadOptional(const J& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T value;
  from_json(*it, value);
  out = std::move(value);
}

template <class J, class T>
void ReadList(const J& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array())
    throw nlohmann::json::type_error::create(302, fmt::format("\"{}\" must be a list", key), nullptr);
  // The list is replaced, not appended to. If an element throws, out keeps the elements read up to
  // that point.
  out.clear();
  for (const auto& e : *it) {
    T value;
    from_json(e, value);
    out.push_back(std::move(value));
  }
}

template <class J>
void RequireObject(const J& j, const char* type) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, fmt::format("{} must be an object", type), nullptr);
}

// ---- per-record field lists, shared by both JSON flavours ----

template <class J>
void FromSurface(const J& j, Surface& v) {
  RequireObject(j, "surface");
  // The reset makes every absent or null key come out at its default instead of keeping what v
  // held before; each FromX starts the same way.
  v = Surface{};
  Read(j, "id", v.ID);
  Read(j, "kind", v.Kind);
  Read(j, "title", v.Title);
  Read(j, "titleLocked", v.TitleLocked);
  Read(j, "filePath", v.FilePath);
  Read(j, "url", v.URL);
  Read(j, "workingDir", v.WorkingDir);
  Read(j, "modified", v.Modified);
  Read(j, "pinned", v.Pinned);
  Read(j, "shellState", v.ShellState);
  Read(j, "cliTool", v.CLITool);
}

template <class J>
void FromPane(const J& j, Pane& v) {
  RequireObject(j, "pane");
  v = Pane{};
  Read(j, "id", v.ID);
  ReadList(j, "surfaces", v.Surfaces);
  Read(j, "activeSurfaceId", v.ActiveSurfaceID);
}

// A layout tree deeper than this is corrupt; refusing it keeps a crafted
// state file from exhausting the stack.
constexpr int kMaxSplitDepth = 128;

template <class J>
void FromSplitNodeAt(const J& j, SplitNode& v, int depth) {
  RequireObject(j, "split node");
  // The root is depth 1, so 128 nested levels are accepted and a node at depth 129 throws.
  if (depth > kMaxSplitDepth) {
    throw nlohmann::json::type_error::create(302, "split tree nested too deeply", nullptr);
  }
  v = SplitNode{};
  Read(j, "id", v.ID);
  Read(j, "axis", v.Axis);
  ReadFloat(j, "ratio", v.Ratio);
  // One loop reads both children. Each pair carries the key and a pointer to the member to fill.
  for (auto [key, child] : {std::pair{"first", &v.First}, std::pair{"second", &v.Second}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    SplitNode node;
    // Recurses directly rather than through ReadDeep so the depth count carries down to every
    // level.
    FromSplitNodeAt(*it, node, depth + 1);
    *child = DeepPtr<SplitNode>(std::move(node));
  }
  // A pane goes through from_json and on to FromPane.
  ReadOptional(j, "pane", v.Pane);
}

template <class J>
void FromSplitNode(const J& j, SplitNode& v) {
  // Entry point used by from_json for SplitNode, including Workspace::RootSplit through ReadDeep.
  FromSplitNodeAt(j, v, 1);
}

template <class J>
void FromActiveSession(const J& j, ActiveSession& v) {
  RequireObject(j, "active session");
  v = ActiveSession{};
  Read(j, "id", v.ID);
  Read(j, "kind", v.Kind);
  Read(j, "tool", v.Tool);
  Read(j, "title", v.Title);
  Read(j, "status", v.Status);
  Read(j, "modelOrTime", v.ModelOrTime);
  Read(j, "surfaceId", v.SurfaceID);
  Read(j, "conversationId", v.ConversationID);
  // Range-checked into int64_t by InRange.
  Read(j, "pid", v.PID);
  ReadTime(j, "updatedAt", v.UpdatedAt);
}

template <class J>
void FromWorkspace(const J& j, Workspace& v) {
  RequireObject(j, "workspace");
  v = Workspace{};
  Read(j, "id", v.ID);
  Read(j, "title", v.Title);
  Read(j, "rootPath", v.RootPath);
  Read(j, "hostId", v.HostID);
  Read(j, "hostLabel", v.HostLabel);
  Read(j, "hostOffline", v.HostOffline);
  Read(j, "glyph", v.Glyph);
  Read(j, "customColorHex", v.CustomColorHex);
  Read(j, "pinned", v.Pinned);
  Read(j, "gitBranch", v.GitBranch);
  Read(j, "gitDirtyCount", v.GitDirtyCount);
  Read(j, "prTitle", v.PRTitle);
  Read(j, "prUrl", v.PRURL);
  Read(j, "unreadCount", v.UnreadCount);
  Read(j, "needsAttention", v.NeedsAttention);
  Read(j, "attentionReason", v.AttentionReason);
  Read(j, "progress", v.Progress);
  Read(j, "statusText", v.StatusText);
  // Read as a whole vector through get, not element by element through InRange.
  Read(j, "ports", v.Ports);
  ReadDeep(j, "rootSplit", v.RootSplit);
  Read(j, "focusedPaneId", v.FocusedPaneID);
  Read(j, "zoomedPaneId", v.ZoomedPaneID);
  ReadList(j, "activeSessions", v.ActiveSessions);
  Read(j, "monitorSection", v.MonitorSection);
  ReadTime(j, "lastSelectedAt", v.LastSelectedAt);
  ReadTime(j, "createdAt", v.CreatedAt);
}

template <class J>
void FromNotification(const J& j, Notification& v) {
  RequireObject(j, "notification");
  v = Notification{};
  Read(j, "id", v.ID);
  Read(j, "workspaceId", v.WorkspaceID);
  Read(j, "surfaceId", v.SurfaceID);
  Read(j, "title", v.Title);
  Read(j, "body", v.Body);
  Read(j, "severity", v.Severity);
  Read(j, "read", v.Read);
  ReadTime(j, "createdAt", v.CreatedAt);
}

template <class J>
void FromProposedAction(const J& j, ProposedAction& v) {
  RequireObject(j, "proposed action");
  v = ProposedAction{};
  Read(j, "id", v.ID);
  Read(j, "workspaceId", v.WorkspaceID);
  Read(j, "kind", v.Kind);
  Read(j, "sourceKey", v.SourceKey);
  Read(j, "title", v.Title);
  Read(j, "detail", v.Detail);
  Read(j, "status", v.Status);
  Read(j, "automationId", v.AutomationID);
  Read(j, "prompt", v.Prompt);
  ReadTime(j, "createdAt", v.CreatedAt);
}

template <class J>
void FromProviderQuota(const J& j, ProviderQuota& v) {
  RequireObject(j, "provider quota");
  v = ProviderQuota{};
  Read(j, "provider", v.Provider);
  Read(j, "planLabel", v.PlanLabel);
  Read(j, "hasPercent", v.HasPercent);
  Read(j, "usedPercent", v.UsedPercent);
  Read(j, "remainingText", v.RemainingText);
  ReadTime(j, "resetAt", v.ResetAt);
  ReadTime(j, "renewalAt", v.RenewalAt);
  Read(j, "status", v.Status);
  Read(j, "source", v.Source);
}

template <class J>
void FromDiagnosticSummary(const J& j, DiagnosticSummary& v) {
  RequireObject(j, "diagnostic summary");
  v = DiagnosticSummary{};
  Read(j, "errors", v.Errors);
  Read(j, "warnings", v.Warnings);
}

template <class J>
void FromEditorTelemetry(const J& j, EditorTelemetry& v) {
  RequireObject(j, "editor telemetry");
  v = EditorTelemetry{};
  Read(j, "filePath", v.FilePath);
  Read(j, "line", v.Line);
  Read(j, "column", v.Column);
  Read(j, "encoding", v.Encoding);
  Read(j, "language", v.Language);
  Read(j, "modified", v.Modified);
}

template <class J>
void FromStatusStripSnapshot(const J& j, StatusStripSnapshot& v) {
  RequireObject(j, "status strip snapshot");
  v = StatusStripSnapshot{};
  Read(j, "projectName", v.ProjectName);
  Read(j, "gitBranch", v.GitBranch);
  // Diagnostics is a plain member, not optional, so an absent or null key leaves both counts at
  // zero.
  if (auto it = j.find("diagnostics"); it != j.end() && !it->is_null()) from_json(*it, v.Diagnostics);
  Read(j, "remoteHost", v.RemoteHost);
  Read(j, "remoteConnected", v.RemoteConnected);
  Read(j, "activeAgentCount", v.ActiveAgentCount);
  Read(j, "unreadNotifyCount", v.UnreadNotifyCount);
  Read(j, "koludOnline", v.KoludOnline);
  // Present and non-null produces a value; otherwise Editor stays nullopt after the reset.
  ReadOptional(j, "editor", v.Editor);
  Read(j, "activeModel", v.ActiveModel);
  Read(j, "contextPercent", v.ContextPercent);
  Read(j, "mcpServerCount", v.MCPServerCount);
  Read(j, "activityBarShown", v.ActivityBarShown);
  Read(j, "sidebarShown", v.SidebarShown);
  Read(j, "agentChatShown", v.AgentChatShown);
  Read(j, "zenMode", v.ZenMode);
  ReadList(j, "quotas", v.Quotas);
}

}  // namespace

double Float32ForJSON(float f) {
  // fmt prints a float in its shortest round-tripping form, so strtod returns the double that
  // reads the same; 0.1f becomes 0.1 instead of 0.10000000149011612.
  std::string shortest = fmt::format("{}", f);
  return std::strtod(shortest.c_str(), nullptr);
}

// ---- writers ----

void to_json(OJ& j, const Surface& v) {
  // Resets j, so nothing left over in the target survives.
  j = OJ::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["title"] = v.Title;
  // Members written with SetOmitEmpty may be absent, and the reader then falls back to the
  // defaults.
  SetOmitEmpty(j, "titleLocked", v.TitleLocked);
  SetOmitEmpty(j, "filePath", v.FilePath);
  SetOmitEmpty(j, "url", v.URL);
  SetOmitEmpty(j, "workingDir", v.WorkingDir);
  SetOmitEmpty(j, "modified", v.Modified);
  SetOmitEmpty(j, "pinned", v.Pinned);
  SetOmitEmpty(j, "shellState", v.ShellState);
  SetOmitEmpty(j, "cliTool", v.CLITool);
}

void to_json(OJ& j, const Pane& v) {
  j = OJ::object();
  j["id"] = v.ID;
  // Unlike other lists, "surfaces" is always present and is null when empty.
  j["surfaces"] = ListOrNull(v.Surfaces);
  j["activeSurfaceId"] = v.ActiveSurfaceID;
}

void to_json(OJ& j, const SplitNode& v) {
  j = OJ::object();
  j["id"] = v.ID;
  SetOmitEmpty(j, "axis", v.Axis);
  // Zero is left out; reading it back gives the default 0, so the value survives a round trip.
  if (v.Ratio != 0) j["ratio"] = Float32ForJSON(v.Ratio);
  // Children are written recursively and only when present, which matches the null-or-absent skip
  // in FromSplitNodeAt.
  if (v.First) j["first"] = *v.First;
  if (v.Second) j["second"] = *v.Second;
  if (v.Pane) j["pane"] = *v.Pane;
}

void to_json(OJ& j, const ActiveSession& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["tool"] = v.Tool;
  j["title"] = v.Title;
  j["status"] = v.Status;
  SetOmitEmpty(j, "modelOrTime", v.ModelOrTime);
  SetOmitEmpty(j, "surfaceId", v.SurfaceID);
  SetOmitEmpty(j, "conversationId", v.ConversationID);
  SetOmitEmpty(j, "pid", v.PID);
  // Always written as text, so a zero UpdatedAt produces a timestamp string, not a missing key.
  j["updatedAt"] = TimeText(v.UpdatedAt);
}

void to_json(OJ& j, const Workspace& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["rootPath"] = v.RootPath;
  j["hostId"] = v.HostID;
  j["hostLabel"] = v.HostLabel;
  SetOmitEmpty(j, "hostOffline", v.HostOffline);
  SetOmitEmpty(j, "glyph", v.Glyph);
  SetOmitEmpty(j, "customColorHex", v.CustomColorHex);
  SetOmitEmpty(j, "pinned", v.Pinned);
  SetOmitEmpty(j, "gitBranch", v.GitBranch);
  SetOmitEmpty(j, "gitDirtyCount", v.GitDirtyCount);
  SetOmitEmpty(j, "prTitle", v.PRTitle);
  SetOmitEmpty(j, "prUrl", v.PRURL);
  SetOmitEmpty(j, "unreadCount", v.UnreadCount);
  SetOmitEmpty(j, "needsAttention", v.NeedsAttention);
  SetOmitEmpty(j, "attentionReason", v.AttentionReason);
  SetOmitEmpty(j, "progress", v.Progress);
  SetOmitEmpty(j, "statusText", v.StatusText);
  SetListOmitEmpty(j, "ports", v.Ports);
  // An empty RootSplit leaves out the key, and the reader then keeps it empty.
  if (v.RootSplit) j["rootSplit"] = *v.RootSplit;
  SetOmitEmpty(j, "focusedPaneId", v.FocusedPaneID);
  SetOmitEmpty(j, "zoomedPaneId", v.ZoomedPaneID);
  SetListOmitEmpty(j, "activeSessions", v.ActiveSessions);
  SetOmitEmpty(j, "monitorSection", v.MonitorSection);
  j["lastSelectedAt"] = TimeText(v.LastSelectedAt);
  j["createdAt"] = TimeText(v.CreatedAt);
}

void to_json(OJ& j, const Notification& v) {
  j = OJ::object();
  j["id"] = v.ID;
  SetOmitEmpty(j, "workspaceId", v.WorkspaceID);
  SetOmitEmpty(j, "surfaceId", v.SurfaceID);
  j["title"] = v.Title;
  j["body"] = v.Body;
  j["severity"] = v.Severity;
  j["read"] = v.Read;
  j["createdAt"] = TimeText(v.CreatedAt);
}

void to_json(OJ& j, const ProposedAction& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["workspaceId"] = v.WorkspaceID;
  j["kind"] = v.Kind;
  j["sourceKey"] = v.SourceKey;
  j["title"] = v.Title;
  j["detail"] = v.Detail;
  j["status"] = v.Status;
  SetOmitEmpty(j, "automationId", v.AutomationID);
  SetOmitEmpty(j, "prompt", v.Prompt);
  j["createdAt"] = TimeText(v.CreatedAt);
}

void to_json(OJ& j, const ProviderQuota& v) {
  j = OJ::object();
  j["provider"] = v.Provider;
  j["planLabel"] = v.PlanLabel;
  j["hasPercent"] = v.HasPercent;
  // Written even when HasPercent is false.
  j["usedPercent"] = v.UsedPercent;
  j["remainingText"] = v.RemainingText;
  j["resetAt"] = TimeText(v.ResetAt);
  j["renewalAt"] = TimeText(v.RenewalAt);
  j["status"] = v.Status;
  j["source"] = v.Source;
}

void to_json(OJ& j, const DiagnosticSummary& v) {
  j = OJ::object();
  j["errors"] = v.Errors;
  j["warnings"] = v.Warnings;
}

void to_json(OJ& j, const EditorTelemetry& v) {
  j = OJ::object();
  j["filePath"] = v.FilePath;
  j["line"] = v.Line;
  j["column"] = v.Column;
  j["encoding"] = v.Encoding;
  j["language"] = v.Language;
  j["modified"] = v.Modified;
}

void to_json(OJ& j, const StatusStripSnapshot& v) {
  j = OJ::object();
  j["projectName"] = v.ProjectName;
  j["gitBranch"] = v.GitBranch;
  // Always an object, read back through FromDiagnosticSummary.
  j["diagnostics"] = v.Diagnostics;
  j["remoteHost"] = v.RemoteHost;
  j["remoteConnected"] = v.RemoteConnected;
  j["activeAgentCount"] = v.ActiveAgentCount;
  j["unreadNotifyCount"] = v.UnreadNotifyCount;
  j["koludOnline"] = v.KoludOnline;
  if (v.Editor) j["editor"] = *v.Editor;
  j["activeModel"] = v.ActiveModel;
  j["contextPercent"] = v.ContextPercent;
  j["mcpServerCount"] = v.MCPServerCount;
  j["activityBarShown"] = v.ActivityBarShown;
  j["sidebarShown"] = v.SidebarShown;
  j["agentChatShown"] = v.AgentChatShown;
  j["zenMode"] = v.ZenMode;
  // A missing "quotas" reads back as an empty list.
  SetListOmitEmpty(j, "quotas", v.Quotas);
}

// ---- the other flavour and the readers ----

#define KOLU_MODEL_JSON_GLUE(Type)                                       \
  void to_json(nlohmann::json& j, const Type& v) {                       \
    OJ ordered;                                                          \
    to_json(ordered, v);                                                 \
    j = nlohmann::json::parse(ordered.dump());                           \
  }                                                                      \
  void from_json(const nlohmann::json& j, Type& v) { From##Type(j, v); } \
  void from_json(const OJ& j, Type& v) { From##Type(j, v); }

// Each expansion pastes the type name onto From, so every listed type needs a FromX template of
// that exact name above.
KOLU_MODEL_JSON_GLUE(Surface)
KOLU_MODEL_JSON_GLUE(Pane)
KOLU_MODEL_JSON_GLUE(SplitNode)
KOLU_MODEL_JSON_GLUE(ActiveSession)
KOLU_MODEL_JSON_GLUE(Workspace)
KOLU_MODEL_JSON_GLUE(Notification)
KOLU_MODEL_JSON_GLUE(ProposedAction)
KOLU_MODEL_JSON_GLUE(ProviderQuota)
KOLU_MODEL_JSON_GLUE(DiagnosticSummary)
KOLU_MODEL_JSON_GLUE(EditorTelemetry)
KOLU_MODEL_JSON_GLUE(StatusStripSnapshot)

#undef KOLU_MODEL_JSON_GLUE

}  // namespace kolu::model
