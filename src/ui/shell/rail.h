// The activity rail's rules apart from its drawing: labels, active slots, badges, the order and
// hidden set with their report, and the customisation (presets, extension slots and policy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

std::string ActivityLabel(std::string_view id);
bool ActivityActive(const State* s, std::string_view id);
std::string ActivityBadge(const State& s, std::string_view id);
void MoveActivity(State& s, std::string_view id, int delta);
void EmitActivityOrder(State& s, const Callbacks& cb);
void HideActivity(State& s, std::string_view id, const Callbacks& cb);
void ToggleActivityVisible(State& s, std::string_view id, const Callbacks& cb);

// The user's order without empty ids or repeats, then the missing defaults.
std::vector<std::string> FullActivityOrder(const State& s);
StringSet ShellVisibleSet(const State* s);
std::string ActiveShellActivityPreset(const State* s);
void ApplyShellActivityPreset(State* s, std::string_view preset, const Callbacks& cb);
void ResetShellActivityBar(State& s, const Callbacks& cb);

std::string ExtensionRailIdentity(const ExtensionRailItem& item);
bool DefaultCuratedExtension(const ExtensionRailItem& item);
bool UserPinnedExtension(const State& s, const ExtensionRailItem& item);
bool ExtensionPinnedOnRail(const State* s, const ExtensionRailItem& item);
std::vector<ExtensionRailItem> PinnedExtensionRailItems(const State& s);
std::vector<ExtensionRailItem> OverflowExtensionRailItems(const State& s);
std::vector<std::string> PinnedExtensionIDList(const StringSet& pinned);
void EmitExtensionRail(State& s, const Callbacks& cb);
void ToggleExtensionPin(State& s, const ExtensionRailItem& item, const Callbacks& cb);
void SetExtensionRailPolicy(State& s, std::string_view policy, const Callbacks& cb);

// Drawing pieces of the customisation, used by the rail.
void RenderExtensionRailSlot(kit::Ui& ui, State& s, const ExtensionRailItem& item, const Callbacks& cb,
                             const theme::Resolved& r);
void RenderRailCustomizeButton(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r);

}  // namespace kolu::ui::shell
