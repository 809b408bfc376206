#pragma once
// What the warm-boot snapshot keeps of the views (the explorer's folder and the
// paths it showed with git letters, the source-control summary, the detected
// browsers, the agent pane's models and selection), and how the next start
// shows it before its own probes answer. The hints fill only what is still
// empty; the real loads after the first frame replace them.

#include "perf/warmcache.h"

namespace kolu::ui::settings {
struct State;
}
namespace kolu::explorer {
class State;
}
namespace kolu::git {
class SourceControl;
}
namespace kolu::ui::agentchat {
struct PaneState;
}

namespace kolu::app {

// The views the hints are read from and written to; each may be absent.
struct WarmHintViews {
  ui::settings::State* settings = nullptr;
  ui::agentchat::PaneState* agent = nullptr;
  kolu::explorer::State* explorer = nullptr;
  // Only read: the next start shows no summary of its own before the panel's refresh.
  const kolu::git::SourceControl* scm = nullptr;
};

// UI thread: the snapshot of the views now (without its schema).
perf::WarmBootSnapshot CaptureWarmBootHints(const WarmHintViews& views);
// UI thread, before the first frame.
void ApplyWarmBootHints(const perf::WarmBootSnapshot& snapshot, const WarmHintViews& views);

}  // namespace kolu::app
