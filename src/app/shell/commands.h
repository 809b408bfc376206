// The palette's command table: the workbench commands the program can run today, their
// localised titles and the shortcut texts shown beside them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "ui/shell/state.h"

namespace kolu::app {

// One row of the table before it is bound to what runs it.
struct CommandSpec {
  std::string_view id;
  std::string_view title_key;
  std::string_view binding;   // empty: no looked-up shortcut
  std::string_view fallback;  // the default chord, or the fixed text when binding is empty
};

// The commands offered, in palette order. Commands whose subsystem is not part of the
// program (documents, source control, the wizard, …) are left out rather than offered inert.
const std::vector<CommandSpec>& OfferedCommands();

// The shortcut text of a binding: the settings' entry, else the shell's, else the default.
std::string CommandShortcut(const config::Settings& settings, const ui::shell::State* shell, std::string_view binding,
                            std::string_view fallback);

// Builds the table; run(id) performs a command when chosen.
std::vector<ui::shell::CommandItem> BuildCommandTable(const config::Settings& settings, const ui::shell::State* shell,
                                                      const std::function<void(const std::string&)>& run);

// The three commands that are twins of shell hot keys run exactly as those keys do.
void PatchShellParityCommands(std::vector<ui::shell::CommandItem>& commands, const config::Settings& settings,
                              ui::shell::State* shell);

}  // namespace kolu::app
