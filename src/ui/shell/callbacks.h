// The shell's only way out: one function value per user action that changes the model, and one
// per area whose content another subsystem draws. Any of them may be absent; the shell tests each
// before calling it. The application builds a fresh record every frame.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"
#include "theme/palette.h"

namespace kolu::ui::kit {
// A forward declaration is enough because Frame holds only a pointer to the toolkit.
class Ui;
}

namespace kolu::ui::shell {

// The view context of one frame: the toolkit and what the window reports about itself.
struct Frame {
  // The toolkit that draws this frame; a default-built Frame leaves it null.
  kit::Ui* ui = nullptr;
  float width = 0;  // logical pixels; 0 when the window reports none
  // The caption height and its side insets default to 0, like width.
  float caption_height = 0;
  float caption_inset_left = 0;
  float caption_inset_right = 0;
  std::chrono::system_clock::time_point now{};  // zero: the clock is read when needed
};

using Action = std::function<void()>;
using WsAction = std::function<void(const std::string& ws)>;
using PaneAction = std::function<void(const std::string& ws, const std::string& pane)>;
using SurfaceAction = std::function<void(const std::string& ws, const std::string& pane, const std::string& surface)>;
using PathAction = std::function<void(const std::string& path)>;
using RenderHook = std::function<void(Frame&, const theme::Resolved&)>;

// Every member is a std::function and starts empty, so a record that sets only some of them leaves
// the rest absent. Identifiers are passed as const std::string&, so a callee that keeps one beyond
// the call has to copy it.
struct Callbacks {
  WsAction OnSelectWorkspace;
  Action OnCreateWorkspace;
  Action OnOpenFolder;
  Action OnOpenRemoteSSH;
  Action OnQuickSSH;
  std::function<void(const std::string& scope)> OnWorkspaceHostScopeChanged;
  WsAction OnCloseWorkspace;
  std::function<void(const std::string& ws, const std::string& title)> OnRenameWorkspace;
  WsAction OnPinWorkspace;
  WsAction OnRevealWorkspace;
  std::function<void(const std::string& ws, const model::ActiveSession&)> OnFocusSession;
  // The axis arrives as a string, and the shell passes it through unchanged.
  std::function<void(const std::string& ws, const std::string& pane, const std::string& axis)> OnSplitPane;
  SurfaceAction OnCloseSurface;
  SurfaceAction OnSelectSurface;
  PaneAction OnNewTerminalTab;
  Action OnNewTerminal;
  std::function<void(const std::string& ws, const std::string& pane, const std::string& profile)> OnNewTerminalProfile;
  PaneAction OnToggleZoomPane;
  // Carries the split's identifier and its new ratio as a float.
  std::function<void(const std::string& ws, const std::string& split, float ratio)> OnSplitRatioChanged;
  PaneAction OnFocusPane;
  std::function<void(const std::string& ws, const std::string& pane, const std::string& surface,
                     const std::string& title)>
      OnRenameSurface;
  PaneAction OnSplitEven;
  // The section name chooses which settings page opens.
  std::function<void(const std::string& section)> OnOpenSettings;
  Action OnCheckUpdates;
  Action OnRestartForUpdate;
  Action OnOneClickUpdate;
  Action OnOpenAccounts;
  // Gives the full order along with the hidden items, not just a change.
  std::function<void(const std::vector<std::string>& order, const std::vector<std::string>& hidden)>
      OnActivityOrderChanged;
  std::function<void(const std::string& policy, const std::vector<std::string>& pinned)> OnExtensionRailPolicyChanged;
  std::function<void(const std::string& id)> OnSelectExtensionRail;
  std::function<void(const model::Notification&)> OnOpenNotification;
  std::function<void(const std::string& id)> OnDeleteNotification;
  Action OnJumpUnread;
  Action OnDismissMobileOnboarding;
  Action OnOpenDownload;
  Action OnOpenProblems;
  Action OnEditorTelemetryClick;
  Action OnWakeBriselCode;
  Action OnOpenAutomation;
  PathAction OnOpenFile;
  PathAction OnOpenWorkspacePath;
  Action OnWindowMinimize;
  Action OnWindowToggleMaximize;
  Action OnWindowClose;
  SurfaceAction OnCloseOtherSurfaces;
  SurfaceAction OnCloseSurfacesToRight;
  PaneAction OnCloseSavedSurfaces;
  SurfaceAction OnTogglePinSurface;
  PathAction OnCopySurfacePath;
  PathAction OnRevealSurfacePath;
  Action OnCloseActiveDocument;
  Action OnSaveActiveDocument;
  Action OnSaveAsActiveDocument;
  Action OnSaveAllDocuments;
  Action OnReopenClosedTab;
  Action OnOpenBranchPicker;
  Action OnOpenMCPHub;
  Action OnOpenModelsSettings;
  // A toast is described by three strings: kind, title and body.
  std::function<void(const std::string& kind, const std::string& title, const std::string& body)> OnToast;
  Action OnSyncFocus;
  // Takes the Frame by non-const reference, so the handler may read and change the frame's view
  // context.
  std::function<void(Frame&)> OnRegisterWindowShortcuts;
  PaneAction OnNewBrowserTab;
  Action OnOpenFileDialog;
  // The index is the surface's new position within its pane.
  std::function<void(const std::string& ws, const std::string& pane, const std::string& surface, int index)>
      OnReorderSurface;
  SurfaceAction OnMoveSurfaceToNextPane;
  std::function<void(const std::string& ws, const std::string& pane, const std::string& surface,
                     const std::string& axis)>
      OnSplitWithSurface;
  SurfaceAction OnCloseSurfacesToLeft;
  std::function<void(const std::string& url)> OnOpenURL;
  std::function<void(const std::vector<std::string>& ids)> OnReorderWorkspaces;
  PathAction OnCopyWorkspacePath;
  Action OnMarkAllNotificationsRead;
  Action OnClearNotifications;
  Action OnPaletteOpened;
  Action OnPaletteDismissed;
  Action OnRestoreFocus;
  // Draws the detail pane for the current selection, which is passed as a string.
  std::function<void(Frame&, const std::string& selection, const theme::Resolved&)> RenderDetailPane;
  // Receives the workspace, pane and surface by non-const reference, so the drawing code may
  // change them.
  std::function<void(Frame&, model::Workspace&, model::Pane&, model::Surface&, const theme::Resolved&)> RenderSurface;
  // Content areas drawn elsewhere share the RenderHook signature of Frame plus resolved theme.
  RenderHook RenderDocumentCenter;
  RenderHook RenderAgentChat;
  RenderHook RenderSettingsOverlay;
  RenderHook RenderUpdatePopover;
};

}  // namespace kolu::ui::shell
