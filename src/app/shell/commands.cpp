/*
 * Builds and runs the command palette's table. OfferedCommands lists each row's id, title key,
 * shortcut binding and default chord. BuildCommandTable turns the rows into CommandItems whose Run
 * reports the id back, and PatchShellParityCommands rebinds three of them straight to shell
 * toggles. On the ShellArea side, RegisterDefaultCommands builds the table, drops rows that
 * CommandAvailable rejects, and stores the result in the shell state. RunCommand then routes a
 * chosen id to an area hook, a shell shortcut action or a local handler, and invalidates the UI.
 * ShellCallbacks assembles the callbacks that both the availability checks and the shortcut runs
 * rely on.
 */
#include "app/shell/commands.h"

#include <algorithm>

#include "app/settings/settings_area.h"
#include "app/shell/quick_files.h"
#include "app/shell/shell_area.h"
#include "app/terminals/terminals_area.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/settings/state.h"
#include "ui/shell/shortcuts.h"
#include "ui/shell/widgets.h"
#include "workspace/manager.h"

namespace kolu::app {

namespace shell = ui::shell;

namespace {

// Returns an empty string both for a missing entry and for a whitespace-only value, so callers
// treat a blank override as unset.
std::string TrimmedEntry(const std::map<std::string, std::string>& map, std::string_view name) {
  auto it = map.find(std::string(name));
  if (it == map.end()) return {};
  return std::string(base::TrimSpace(it->second));
}

// The commands that are the shell's own hot-key actions, run through the same dispatch.
constexpr std::pair<std::string_view, std::string_view> kShellActions[] = {
    {"cmd.newWorkspace", "newWorkspace"},
    {"cmd.openFolder", "openFolder"},
    {"cmd.newTerminal", "newTerminal"},
    {"cmd.closeSurface", "closeSurface"},
    {"cmd.splitHorizontal", "splitHorizontal"},
    {"cmd.splitVertical", "splitVertical"},
    {"cmd.zoomPane", "zoomPane"},
};

// The commands another area carries out (ShellArea::Hooks::area_commands).
constexpr std::string_view kAreaCommands[] = {"cmd.save",        "cmd.saveAs",  "cmd.saveAll",    "cmd.revertFile",
                                              "cmd.findReplace", "cmd.openGit", "cmd.refreshGit", "cmd.newBrowser"};

// A linear search over the eight area ids.
bool IsAreaCommand(std::string_view id) { return std::ranges::find(kAreaCommands, id) != std::end(kAreaCommands); }

// An empty view means the id is not a shell action; RunCommand tests for that.
std::string_view ShellActionOf(std::string_view id) {
  for (const auto& [cmd, action] : kShellActions) {
    if (cmd == id) return action;
  }
  return {};
}

}  // namespace

// The table is a function-local static, built once on first use and returned by reference. Its
// string_views point at literals, so they stay valid for the program's life. A row with an empty
// binding shows its fallback as fixed text, and a row with both fields empty shows no shortcut.
const std::vector<CommandSpec>& OfferedCommands() {
  static const std::vector<CommandSpec> kTable = {
      {"cmd.newWorkspace", "titlebar.newWorkspace", "newWorkspace", "Ctrl+N"},
      {"cmd.openFolder", "titlebar.openFolder", "openFolder", "Ctrl+O"},
      {"cmd.save", "cmd.save", "save", "Ctrl+S"},
      {"cmd.saveAs", "cmd.saveAs", "saveAs", "Ctrl+Shift+S"},
      {"cmd.saveAll", "cmd.saveAll", "saveAll", "Ctrl+Alt+S"},
      {"cmd.revertFile", "cmd.revertFile", "", ""},
      {"cmd.findReplace", "cmd.findReplace", "", "Ctrl+H"},
      {"cmd.clearTerminal", "cmd.clearTerminal", "", ""},
      {"cmd.newTerminal", "terminal.new", "newTerminal", "Ctrl+T"},
      {"cmd.newTerminalProfile", "terminal.profile", "", ""},
      {"cmd.closeSurface", "terminal.close", "closeSurface", "Ctrl+W"},
      {"cmd.splitHorizontal", "terminal.splitRight", "splitHorizontal", "Ctrl+D"},
      {"cmd.splitVertical", "terminal.splitDown", "splitVertical", "Ctrl+Shift+D"},
      {"cmd.zoomPane", "terminal.zoom", "zoomPane", "Ctrl+Shift+Enter"},
      {"cmd.toggleChat", "titlebar.toggleChat", "toggleAgentChat", "Ctrl+Alt+L"},
      {"cmd.toggleSidebar", "titlebar.toggleSidebar", "toggleSidebar", "Ctrl+B"},
      {"cmd.toggleActivity", "status.activityBar", "", ""},
      {"cmd.toggleZen", "status.zenMode", "toggleZen", "Ctrl+Alt+Z"},
      {"cmd.toggleTheme", "settings.appearance", "", ""},
      {"cmd.openDocCenter", "rail.documents", "", ""},
      {"cmd.openFiles", "rail.files", "", ""},
      {"cmd.openProblems", "explorer.problems", "", ""},
      {"cmd.openGit", "rail.sourceControl", "", ""},
      {"cmd.refreshGit", "git.refresh", "", ""},
      {"cmd.openRunDebug", "rail.runDebug", "", ""},
      {"cmd.openRemote", "rail.remote", "", ""},
      {"cmd.openNotifications", "rail.notifications", "openNotifications", "Ctrl+Shift+I"},
      {"cmd.openSettings", "rail.settings", "openSettings", "Ctrl+,"},
      {"cmd.openAgentSettings", "rail.agent", "", ""},
      {"cmd.openDashboard", "cmd.dashboard", "", ""},
      {"cmd.newBrowser", "cmd.newBrowser", "", ""},
      {"cmd.reloadExplorer", "explorer.refresh", "", ""},
  };
  return kTable;
}

// The lookup order is the user's settings, then the shell state (when s is non-null), then the
// fallback. For example, settings mapping "toggleSidebar" to "  " and the shell mapping it to
// "Ctrl+Shift+B" gives "Ctrl+Shift+B"; with neither set, the fallback "Ctrl+B" is used.
std::string CommandShortcut(const config::Settings& settings, const shell::State* s, std::string_view binding,
                            std::string_view fallback) {
  if (std::string v = TrimmedEntry(settings.Shortcuts, binding); !v.empty()) return v;
  if (s != nullptr) {
    if (std::string v = TrimmedEntry(s->Shortcuts, binding); !v.empty()) return v;
  }
  return std::string(fallback);
}

std::vector<shell::CommandItem> BuildCommandTable(const config::Settings& settings, const shell::State* s,
                                                  const std::function<void(const std::string&)>& run) {
  std::vector<shell::CommandItem> out;
  out.reserve(OfferedCommands().size());
  for (const CommandSpec& spec : OfferedCommands()) {
    shell::CommandItem item;
    item.ID = std::string(spec.id);
    item.Title = i18n::T(spec.title_key);
    if (!spec.binding.empty()) {
      item.Shortcut = CommandShortcut(settings, s, spec.binding, spec.fallback);
    } else {
      item.Shortcut = std::string(spec.fallback);  // fixed, never looked up (Find and Replace)
    }
    // Both run and the id are captured by value, so each item keeps working after the caller's
    // function object and this table go away.
    item.Run = [run, id = item.ID] { run(id); };
    out.push_back(std::move(item));
  }
  return out;
}

// With a null state the rows keep their generic Run. Otherwise the three toggles call the shell
// functions on s directly, so s has to outlive the table. Their bindings and fallbacks repeat the
// ones in OfferedCommands.
void PatchShellParityCommands(std::vector<shell::CommandItem>& commands, const config::Settings& settings,
                              shell::State* s) {
  if (s == nullptr) return;
  for (shell::CommandItem& c : commands) {
    if (c.ID == "cmd.toggleChat") {
      c.Shortcut = CommandShortcut(settings, s, "toggleAgentChat", "Ctrl+Alt+L");
      c.Run = [s] { shell::ToggleAgentChat(s); };
    } else if (c.ID == "cmd.toggleSidebar") {
      c.Shortcut = CommandShortcut(settings, s, "toggleSidebar", "Ctrl+B");
      c.Run = [s] { shell::ToggleLeftChrome(s); };
    } else if (c.ID == "cmd.toggleZen") {
      c.Shortcut = CommandShortcut(settings, s, "toggleZen", "Ctrl+Alt+Z");
      c.Run = [s] { shell::ToggleZen(s); };
    }
  }
}

// ---------------------------------------------------------------------------
// The shell area's side: what each command does, and which are offered now.

// The sidebar goes last: it fills in the row commands the other areas left unset.
shell::Callbacks ShellArea::ShellCallbacks() {
  // The base callbacks come first, then the augmentations, then the other areas' wiring. The
  // defaults below only fill slots that are still empty after those steps, so this order decides
  // which handler wins.
  shell::Callbacks cb = BuildShellCallbacks();
  AugmentShellCallbacks(cb);
  if (hooks_.wire_areas) hooks_.wire_areas(cb);
  // An empty pane's "Open File" asks the desktop's chooser; with no window it shows the files
  // view instead (the shell's own fallback when this is unset).
  if (!cb.OnOpenFileDialog && cb.OnOpenFile && !core_.headless && core_.ui.Window() != nullptr) {
    // Captures a copy of the current OnOpenFile; the dialog calls it once for each chosen path.
    cb.OnOpenFileDialog = [this, open = cb.OnOpenFile] { OpenFileDialog(open); };
  }
  // The status strip's problem count opens the Problems list.
  if (!cb.OnOpenProblems) cb.OnOpenProblems = [this] { RunCommand("cmd.openProblems"); };
  WireSidebar(cb);
  return cb;
}

// Decides whether a row is shown at all. Shell-action rows need their callback set, and a new
// terminal accepts either the pane or the tab callback. An area command only needs its key present
// in area_commands; RunCommand additionally requires the function to be non-empty. Any other id is
// always offered.
bool ShellArea::CommandAvailable(std::string_view id, const shell::Callbacks& cb) const {
  if (id == "cmd.newWorkspace") return static_cast<bool>(cb.OnCreateWorkspace);
  if (id == "cmd.openFolder") return static_cast<bool>(cb.OnOpenFolder);
  if (id == "cmd.newTerminal") return cb.OnNewTerminal || cb.OnNewTerminalTab;
  if (id == "cmd.closeSurface") return static_cast<bool>(cb.OnCloseSurface);
  if (id == "cmd.splitHorizontal" || id == "cmd.splitVertical") return static_cast<bool>(cb.OnSplitPane);
  if (id == "cmd.zoomPane") return static_cast<bool>(cb.OnToggleZoomPane);
  if (id == "cmd.newTerminalProfile") return static_cast<bool>(cb.OnNewTerminalProfile);
  if (id == "cmd.openFiles") return static_cast<bool>(cb.RenderDetailPane);
  if (id == "cmd.openProblems") return static_cast<bool>(hooks_.show_problems);
  if (id == "cmd.reloadExplorer") return static_cast<bool>(hooks_.reload_explorer);
  if (IsAreaCommand(id)) return hooks_.area_commands.contains(id);
  return true;
}

// The section is set only when some nav group lists it. Otherwise the window keeps the section
// that Open left it on.
void ShellArea::OpenSettingsAt(std::string_view section) {
  // The settings window is a modal of its own; the shell's placeholder overlay stays shut.
  core_.shell.SettingsOpen = false;
  settings_.Open(core_.settings.Get(), core_.settings.Dark());
  // A section of a page that is not part of the program opens the window where it was.
  for (const auto& group : ui::settings::NavGroups()) {
    if (std::ranges::find(group.sections, section) != group.sections.end()) {
      settings_.State().Section = std::string(section);
    }
  }
  core_.ui.Invalidate();
}

// Area commands are checked first, then shell actions, then the ids handled here. An unknown id
// does nothing except invalidate.
void ShellArea::RunCommand(const std::string& id) {
  shell::State& s = core_.shell;
  if (IsAreaCommand(id)) {
    if (auto it = hooks_.area_commands.find(id); it != hooks_.area_commands.end() && it->second) it->second();
  } else if (std::string_view action = ShellActionOf(id); !action.empty()) {
    // The callbacks are rebuilt on each run, so the shortcut sees the wiring as it is now.
    shell::RunShortcut(s, action, ShellCallbacks());
  } else if (id == "cmd.clearTerminal") {
    // With no focused surface this returns early and skips the invalidate at the end.
    if (terminals_.FocusedSurface().empty()) return;
    if (auto session = core_.terminals.Get(terminals_.FocusedSurface())) session->Clear();
  } else if (id == "cmd.toggleActivity") {
    s.ActivityBarVisible = !s.ActivityBarVisible;
  } else if (id == "cmd.toggleTheme") {
    ToggleDarkMode();
  } else if (id == "cmd.newTerminalProfile") {
    shell::Callbacks cb = ShellCallbacks();
    auto sel = core_.workspaces.Selected();
    // Needs a selected workspace; the profile opens in its focused pane using the configured shell
    // profile.
    if (sel && cb.OnNewTerminalProfile)
      cb.OnNewTerminalProfile(sel->ID, sel->FocusedPaneID, core_.settings.Get().TerminalShellProfile);
  } else if (id == "cmd.openDocCenter") {
    s.Selection = model::kSidebarDocuments;
  } else if (id == "cmd.openRunDebug") {
    ShowDetailView(model::kSidebarRunDebug);
  } else if (id == "cmd.openRemote") {
    ShowDetailView(model::kSidebarRemote);
  } else if (id == "cmd.openFiles") {
    ShowDetailView(model::kSidebarFiles);
  } else if (id == "cmd.openProblems") {
    // Switches the sidebar to the files view first, so the problems list the hook shows is
    // visible.
    ShowDetailView(model::kSidebarFiles);
    if (hooks_.show_problems) hooks_.show_problems();
  } else if (id == "cmd.reloadExplorer") {
    if (hooks_.reload_explorer) hooks_.reload_explorer();
    // After the explorer reloads, the quick-file list is rebuilt from the root.
    SyncQuickFiles();
  } else if (id == "cmd.openNotifications") {
    s.Selection = model::kSidebarNotifications;
  } else if (id == "cmd.openSettings") {
    OpenSettingsAt("app");
  } else if (id == "cmd.openAgentSettings") {
    OpenSettingsAt("agent");
  } else if (id == "cmd.openDashboard") {
    s.Selection = model::kSidebarDashboard;
  }
  core_.ui.Invalidate();
}

// Each call bumps a generation counter under mu_, and its result is applied only if no later call
// has bumped the counter since. A slow walk that finishes after a newer one is therefore dropped.
// Headless, the walk and the apply run at once on the caller's thread. Otherwise the walk runs on
// the task pool and the apply is posted back to the UI thread, so the shell state is only changed
// there.
void ShellArea::SyncQuickFiles() {
  // No document center yet, so no recent documents: the walk of the root alone.
  std::vector<std::string> recent;
  const std::string root = core_.roots.Last();
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = ++quick_files_gen_;
  }
  auto apply = [this, gen](std::vector<QuickFile> files) {
    {
      std::lock_guard lock(mu_);
      if (gen != quick_files_gen_) return;
    }
    // The chat's "@" suggestions are the same files, named relative to the root.
    if (hooks_.quick_files_changed) hooks_.quick_files_changed(files);
    // The whole list is replaced, keeping only the paths.
    core_.shell.QuickFiles.clear();
    for (QuickFile& f : files) core_.shell.QuickFiles.push_back(std::move(f.path));
    core_.ui.Invalidate();
  };
  if (core_.headless) {
    apply(BuildQuickFiles(recent, root));
    return;
  }
  // Captures this raw, so the area has to outlive the posted task and the UI post it makes.
  core_.tasks.Post([this, recent = std::move(recent), root, apply] {
    auto files = BuildQuickFiles(recent, root);
    core_.ui.Post([apply, files = std::move(files)]() mutable { apply(std::move(files)); });
  });
}

// Availability is decided with the callbacks as they are at this call, so a hook wired later only
// shows in the palette after another call. The patch comes after the filter, so a removed row is
// never patched back in.
void ShellArea::RegisterDefaultCommands() {
  const shell::Callbacks cb = ShellCallbacks();
  std::vector<shell::CommandItem> table =
      BuildCommandTable(core_.settings.Get(), &core_.shell, [this](const std::string& id) { RunCommand(id); });
  std::erase_if(table, [&](const shell::CommandItem& c) { return !CommandAvailable(c.ID, cb); });
  PatchShellParityCommands(table, core_.settings.Get(), &core_.shell);
  core_.shell.Commands = std::move(table);
}

}  // namespace kolu::app
