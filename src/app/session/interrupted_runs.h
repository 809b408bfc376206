#pragma once
// Agent runs the previous run of the program left unfinished, told to the
// user once at start: a line in the chat pane's log for each resumable one,
// and an inbox note for those among the first eight of the list.

#include <functional>
#include <string>
#include <vector>

namespace kolu::agentchat {
struct TaskJournalEntry;
}

namespace kolu::app {

struct InterruptedRunSink {
  // The chat pane's log; empty when there is no pane.
  std::function<void(std::string line)> log;
  std::function<void(std::string title, std::string body, std::string workspace_id)> notify;
};

void SurfaceInterruptedRuns(const std::vector<agentchat::TaskJournalEntry>& runs, const InterruptedRunSink& sink);

}  // namespace kolu::app
