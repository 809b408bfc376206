/*
 * Counts a workspace's sessions by kind and tests sidebar and activity-bar values against fixed
 * sets of the text constants declared in the header.
 */
#include "model/model.h"

namespace kolu::model {

bool IsLeaf(const SplitNode* node) { return node != nullptr && node->Pane.has_value(); }

SessionCountsResult SessionCounts(const Workspace& ws) {
  SessionCountsResult out;
  // Each session matches at most one branch; a kind outside "cli", "agent" and "chat" is skipped,
  // so the three totals can add up to less than the list size.
  for (const auto& s : ws.ActiveSessions) {
    if (s.Kind == kSessionCLI) {
      ++out.CLI;
    } else if (s.Kind == kSessionAgent) {
      ++out.Agent;
    } else if (s.Kind == kSessionChat) {
      ++out.Chat;
    }
  }
  return out;
}

bool IsSecondaryUtility(std::string_view item) {
  return item == kActivityNotebook || item == kActivityWorkConsole || item == kActivityBackup;
}

bool UsesDetailSidebar(std::string_view s) {
  return s == kSidebarFiles || s == kSidebarBackup || s == kSidebarRemote || s == kSidebarPlugins ||
         s == kSidebarNotebook || s == kSidebarRunDebug || s == kSidebarSupervisor || s == kSidebarWorkConsole ||
         s == kSidebarSourceControl || s == kSidebarAppConnections;
}

bool CoversTerminal(std::string_view s) {
  return s == kSidebarDashboard || s == kSidebarNotifications || s == kSidebarDocuments;
}

}  // namespace kolu::model
