#include "app/session/interrupted_runs.h"

#include "agentchat/store/task_journal.h"

namespace kolu::app {
namespace {

// The inbox shows at most this many notes for one start.
constexpr size_t kMaxInterruptedNotes = 8;

}  // namespace

void SurfaceInterruptedRuns(const std::vector<agentchat::TaskJournalEntry>& runs, const InterruptedRunSink& sink) {
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    // A run that cannot be resumed still takes its place among the first eight.
    if (!run.Resumable) continue;
    const std::string what = run.Prompt.empty() ? run.RunID : run.Prompt;
    if (sink.log) sink.log("interrupted: " + run.RunID + " " + what);
    if (i < kMaxInterruptedNotes && sink.notify) sink.notify("Interrupted task", what, run.WorkspaceID);
  }
}

}  // namespace kolu::app
