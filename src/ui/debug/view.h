// The Run & Debug sidebar: a pure view over one workspace's run-and-debug
// manager, drawn each frame from one snapshot of it. It calls the manager's
// operations directly and hands what needs the workbench (open a file, the
// agent chat, toasts) to the callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "debug/launch_config.h"
#include "debug/manager.h"
#include "ui/kit/ui.h"

namespace kolu::ui::debug {

inline constexpr std::string_view kKeyPanel = "rundebug-panel";

// What the sidebar edits between frames: owned by the caller, one per manager.
struct SidebarState {
  std::string WatchDraft;
  bool CallStackOpen = true;
  bool VariablesOpen = true;
  bool WatchOpen = true;
  bool BreakpointsOpen = true;
  bool ConsoleOpen = true;
  bool PickerOpen = false;
  bool Dark = true;
  std::string PaletteName;
};

// Absent: skipped, or the manager's own operation where there is one.
struct Callbacks {
  std::function<void(const kolu::debug::LaunchConfig&)> OnRun;
  std::function<void(const std::string& content, const std::string& error)> OnGenerate;
  std::function<void()> OnContinue;
  std::function<void()> OnStepOver;
  std::function<void()> OnStepInto;
  std::function<void()> OnStepOut;
  std::function<void()> OnRestart;
  std::function<void()> OnStop;
  std::function<void(const std::string& text)> OnSendSnapshot;
  std::function<void(const std::string& file, int64_t line)> OnOpenLocation;
  std::function<void(const std::string& file, const std::vector<int64_t>& lines)> OnBreakpointsChanged;
  std::function<void(const std::string& path)> OnEditLaunchJSON;
  // The console's text for the clipboard.
  std::function<void(const std::string& text)> OnCopyText;
};

void RegisterSidebarTexts();

// One frame; nothing without a view context or a manager.
void RenderRunDebugSidebar(kit::Ui* ui, kolu::debug::Manager* m, SidebarState* state, const Callbacks& cb);

// The toolbar state: the session's, "idle" without one.
std::string ToolbarState(const kolu::debug::DebugSnapshot& snap);

}  // namespace kolu::ui::debug
