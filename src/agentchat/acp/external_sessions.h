#pragma once
// Read-only import of other agent tools' stored sessions under the home
// folder: discovery with titles and times, and a session file reduced to
// readable text. The foreign files are never written.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace kolu::agentchat::acp {

struct ExternalSession {
  std::string Provider;
  std::string ID;
  std::string Path;
  std::string Title;
  base::Time UpdatedAt = base::kZeroTime;
};

Result<std::vector<ExternalSession>> DiscoverExternalSessions(const std::string& home);
struct ExternalTranscript {
  std::string Text;
  // A read failure partway (a line over 1 MiB): Text holds what came before.
  Status ReadStatus;
};
// The readable text of one session file, one piece per line (about 256 KiB at most).
Result<ExternalTranscript> LoadExternalTranscript(const std::string& path);

}  // namespace kolu::agentchat::acp
