#pragma once
// The pure steps of the shell area's projection and layout seeding (its members live in
// workbench.cpp), here so they can be tested alone.

#include <string>

#include "config/settings.h"
#include "model/model.h"

namespace kolu::terminal {
struct Activity;
}
namespace kolu::ui::shell {
struct State;
}

namespace kolu::app {

// The layout fields of the shell from the settings. At start the agent chat also takes its
// default visibility; scope and rail policy only when the setting is not blank.
void SeedShellLayout(ui::shell::State& s, const config::Settings& settings, bool at_start);

// A terminal's session entry in its workspace's session list.
model::ActiveSession TerminalSession(const terminal::Activity& act);

// The first non-blank of a and b (a untrimmed when taken).
std::string FirstNonBlank(const std::string& a, const std::string& b);

}  // namespace kolu::app
