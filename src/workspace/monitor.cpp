/*
 * Sorts workspaces into the sidebar's monitor sections and groups them by host. ClassifySection
 * picks one section per workspace by fixed priority, and ActivityFresh decides which sessions
 * still count as at work. GroupByHostAndSection filters by the query and merges workspaces whose
 * host IDs fold to one key. It puts a classified copy of each workspace into its host's
 * per-section bucket, then sorts the hosts and flattens them into one group per non-empty host and
 * section. Status words are compared after trimming and ASCII lower-casing, so every listed
 * spelling must itself be lower-case.
 */
#include "workspace/monitor.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/text.h"

namespace kolu::workspace {
namespace {

std::string Norm(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// This is an exact match after normalizing, not a substring test: " Waiting-Input " matches
// "waiting-input", but "waiting for input" matches nothing.
bool In(std::string_view text, std::initializer_list<std::string_view> words) {
  std::string n = Norm(text);
  return std::find(words.begin(), words.end(), n) != words.end();
}

bool NeedsYouStatus(std::string_view s) { return In(s, {"needsyou", "needs you", "needs-you", "needs_you"}); }
bool RunningStatus(std::string_view s) { return In(s, {"active", "running", "executing"}); }
bool WaitingStatus(std::string_view s) { return In(s, {"waiting", "waitinginput", "waiting-input", "waiting_input"}); }

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A candidate replaces the current ID or label of a host when it is "smaller": non-empty over
// empty, then byte order among spellings equal but for case, then lower-case order.
bool Preferred(std::string_view candidate, std::string_view current) {
  if (candidate.empty()) return false;
  if (current.empty()) return true;
  std::string lc = base::ToLowerASCII(candidate), lcur = base::ToLowerASCII(current);
  // Example: "Build01" against "build01" folds equal, and 'B' sorts before 'b' in bytes, so
  // "Build01" wins whichever of the two arrives first.
  if (lc == lcur) return candidate < current;
  return lc < lcur;
}

// key is the case-folded merge key and order is the first-seen position, used as the last sort
// tie-break. sections holds one bucket per entry of kSections, at the same index, which is also
// the order in which groups are emitted.
struct Host {
  std::string key, id, label;
  bool local = false;
  size_t order = 0;
  std::array<std::vector<model::Workspace>, 4> sections;
};

constexpr std::array<std::string_view, 4> kSections = {model::kSectionNeedsYou, model::kSectionInProgress,
                                                       model::kSectionReview, model::kSectionOther};

size_t SectionIndex(std::string_view s) {
  for (size_t i = 0; i < kSections.size(); ++i) {
    if (kSections[i] == s) return i;
  }
  return kSections.size() - 1;
}

// The last step makes the order total, so no two distinct hosts ever compare equal.
bool HostBefore(const Host& a, const Host& b) {
  if (a.local != b.local) return a.local;
  std::string la = base::ToLowerASCII(a.label), lb = base::ToLowerASCII(b.label);
  if (la != lb) return la < lb;
  if (a.id != b.id) return a.id < b.id;
  return a.order < b.order;
}

}  // namespace

bool IsLocalHost(std::string_view host_id) {
  std::string h = Norm(host_id);
  return h.empty() || h == "local" || h == "localhost";
}

bool ActivityFresh(base::Time updated_at, base::Time now) {
  // A zero update time gives no age to judge, so the session counts as fresh.
  if (base::IsZero(updated_at)) return true;
  auto age = now - updated_at;
  // A negative age (an update ahead of now) counts as fresh, and the bound is inclusive: a session
  // exactly 90 s old is fresh, one 91 s old is not.
  return age < decltype(age)::zero() || age <= kActivityFreshness;
}

model::MonitorSection ClassifySection(const model::Workspace& ws, base::Time now) {
  bool needs = ws.NeedsAttention || ws.UnreadCount > 0 ||
               std::any_of(ws.ActiveSessions.begin(), ws.ActiveSessions.end(),
                           [](const auto& s) { return NeedsYouStatus(s.Status); });
  if (needs) return std::string(model::kSectionNeedsYou);
  for (const auto& s : ws.ActiveSessions) {
    // Freshness gates only the in-progress test, so a stale running session can leave a workspace
    // in review or other.
    if (!ActivityFresh(s.UpdatedAt, now)) continue;
    bool cli = s.Kind == model::kSessionCLI && (RunningStatus(s.Status) || WaitingStatus(s.Status));
    bool chat = (s.Kind == model::kSessionChat || s.Kind == model::kSessionAgent) && RunningStatus(s.Status);
    if (cli || chat) return std::string(model::kSectionInProgress);
  }
  // The section carried in on the input keeps a workspace in review unless needs-you or fresh
  // activity takes precedence. Session status accepts fewer spellings than the attention reason
  // (no spaced "ready for review").
  bool review = ws.MonitorSection == model::kSectionReview ||
                In(ws.AttentionReason, {"review", "readyforreview", "ready for review", "ready_for_review"}) ||
                In(ws.StatusText, {"review", "to review", "ready for review", "ready_for_review"}) ||
                std::any_of(ws.ActiveSessions.begin(), ws.ActiveSessions.end(), [](const auto& s) {
                  return In(s.Status, {"review", "readyforreview", "ready_for_review"});
                });
  if (review) return std::string(model::kSectionReview);
  return std::string(model::kSectionOther);
}

std::vector<HostSectionGroup> GroupByHostAndSection(const std::vector<model::Workspace>& list, std::string_view query,
                                                    base::Time now) {
  // A blank query keeps every workspace; otherwise the folded query must be a substring of the
  // lower-cased title or branch.
  std::string q = Norm(query);
  std::vector<Host> hosts;
  for (const auto& ws : list) {
    if (!q.empty() && !Contains(base::ToLowerASCII(ws.Title), q) && !Contains(base::ToLowerASCII(ws.GitBranch), q)) {
      continue;
    }
    bool local = IsLocalHost(ws.HostID);
    std::string id(base::TrimSpace(ws.HostID)), label(base::TrimSpace(ws.HostLabel));
    // Every local spelling shares the key "local"; remote hosts merge when their trimmed ID folds
    // equal, e.g. "build01" and "Build01" both give "remote:build01".
    std::string key = local ? "local" : "remote:" + base::ToLowerASCII(id.empty() ? label : id);
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.key == key; });
    if (it == hosts.end()) {
      Host h;
      h.key = key;
      h.local = local;
      h.order = hosts.size();
      if (local) {
        h.id = "local";
        h.label = std::string(kLocalHostLabel);
      } else {
        h.id = id.empty() ? label : id;
        h.label = label.empty() ? id : label;
      }
      hosts.push_back(std::move(h));
      it = hosts.end() - 1;
    } else if (!local) {
      if (Preferred(id, it->id)) it->id = id;
      if (Preferred(label, it->label)) it->label = label;
    }
    // The input list is left untouched; classification reads the original's carried section and
    // the copy stores the result.
    model::Workspace copy = ws;
    copy.MonitorSection = ClassifySection(ws, now);
    it->sections[SectionIndex(copy.MonitorSection)].push_back(std::move(copy));
  }
  // Insertion sort: stable, and the host count is small.
  for (size_t i = 1; i < hosts.size(); ++i) {
    for (size_t j = i; j > 0 && HostBefore(hosts[j], hosts[j - 1]); --j) std::swap(hosts[j], hosts[j - 1]);
  }
  std::vector<HostSectionGroup> out;
  for (auto& h : hosts) {
    for (size_t i = 0; i < kSections.size(); ++i) {
      if (h.sections[i].empty()) continue;
      out.push_back(HostSectionGroup{h.id, h.label, h.local, std::string(kSections[i]), std::move(h.sections[i])});
    }
  }
  return out;
}

// Falls back to the trimmed branch when the status is empty or an end state, and also for a live
// status when expanded: "running" shows as itself collapsed but as the branch expanded.
std::string RowSubtitle(bool expanded, const model::Workspace& ws) {
  std::string status(base::TrimSpace(ws.StatusText));
  bool noisy = In(status, {"stopped", "completed", "not started", "status unknown"});
  bool live = In(status, {"running", "working", "executing", "in progress"});
  if (status.empty() || noisy || (expanded && live)) return std::string(base::TrimSpace(ws.GitBranch));
  return status;
}

// Seven sessions collapsed give six shown and Hidden 1; expanded or short lists come back whole
// with Hidden 0.
SessionWindowResult SessionWindow(const std::vector<model::ActiveSession>& sessions, bool expanded) {
  SessionWindowResult r;
  if (sessions.empty()) return r;
  if (expanded || sessions.size() <= kSessionWindowSize) {
    r.Shown = sessions;
    return r;
  }
  r.Shown.assign(sessions.begin(), sessions.begin() + kSessionWindowSize);
  r.Hidden = static_cast<int>(sessions.size() - kSessionWindowSize);
  return r;
}

}  // namespace kolu::workspace
