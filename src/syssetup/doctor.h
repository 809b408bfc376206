#pragma once
// The environment doctor: one read-only pass telling whether this machine is
// ready for the workbench (terminal engine, pseudo-terminals, git, agent
// command-line tools, a model key) and which desktop integrations are
// installed, with the way of working to recommend first. Nothing here
// changes the machine; the result lives in memory only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "syssetup/integrations.h"

namespace kolu::syssetup {

inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusMissing = "missing";
inline constexpr std::string_view kStatusOptional = "optional";

struct DoctorCheck {
  std::string ID;
  std::string TitleKey;
  std::string DetailKey;
  std::string DetailVal;
  std::string Status;
  std::string RemediationCommand;  // a localisation key; empty when ready
};

struct IntegrationItem {
  std::string ID;
  std::string TitleKey;
  std::string DetailKey;
  std::string DetailExtra;
  bool Enabled = false;     // installed or present
  bool Actionable = false;  // the user can act on it
  bool Toggle = false;      // the action switches it on and off
  bool Undoable = false;    // installed, and UndoAction removes it
  std::string Status;
};

struct Snapshot {
  std::string Platform;  // "linux"
  std::string ExePath;
  std::string InstallDir;
  std::vector<IntegrationItem> Integrations;  // always six
  std::vector<DoctorCheck> Checks;            // always eight
  std::vector<std::string> ReadyAgentCLIs;
  bool HasGit = false;
  bool HasAPIKey = false;
  std::string RecommendedPath;  // "agentChat" or "terminal"

  int ReadyCount() const;
  int IntegrationReadyCount() const;
  std::string ExtendedDiagnosticSummary() const;
};

// A command name to its full path.
using CommandLookup = std::function<Result<std::string>(std::string_view)>;

struct ProbeOptions {
  std::string exe;  // empty, relative or with control characters: this program
  bool has_api_key = false;
  CommandLookup lookup;  // empty: this process's PATH
  std::string home;      // empty: $HOME
  // The integrations' folders; empty data_home: the current user's.
  UserDirs dirs;
  std::string process_path;  // empty: $PATH
  // Whether pseudo-terminals can be opened; empty: try /dev/ptmx.
  std::function<bool()> pty_ready;
};

Snapshot Probe(const ProbeOptions& options);

// The doctor's and the integrations' texts in the catalogue (once).
void RegisterTexts();

}  // namespace kolu::syssetup
