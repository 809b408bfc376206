// The activity rail's rules apart from its drawing: labels, active slots, badges, the order and
// hidden set with their report, and the customisation (presets, extension slots and policy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

std::string activityLabel(std::string_view id);
bool activityActive(const State* s, std::string_view id);
std::string activityBadge(const State& s, std::string_view id);
void moveActivity(State& s, std::string_view id, int delta);
void emitActivityOrder(State& s, const Callbacks& cb);
void hideActivity(State& s, std::string_view id, const Callbacks& cb);
void toggleActivityVisible(State& s, std::string_view id, const Callbacks& cb);

// The user's order without empty ids or repeats, then the missing defaults.
std::vector<std::string> fullActivityOrder(const State& s);
StringSet shellVisibleSet(const State* s);
std::string activeShellActivityPreset(const State* s);
void applyShellActivityPreset(State* s, std::string_view preset, const Callbacks& cb);
void resetShellActivityBar(State& s, const Callbacks& cb);

std::string extensionRailIdentity(const ExtensionRailItem& item);
bool defaultCuratedExtension(const ExtensionRailItem& item);
bool userPinnedExtension(const State& s, const ExtensionRailItem& item);
bool extensionPinnedOnRail(const State* s, const ExtensionRailItem& item);
std::vector<ExtensionRailItem> pinnedExtensionRailItems(const State& s);
std::vector<ExtensionRailItem> overflowExtensionRailItems(const State& s);
std::vector<std::string> pinnedExtensionIDList(const StringSet& pinned);
void emitExtensionRail(State& s, const Callbacks& cb);
void toggleExtensionPin(State& s, const ExtensionRailItem& item, const Callbacks& cb);
void setExtensionRailPolicy(State& s, std::string_view policy, const Callbacks& cb);

// Drawing pieces of the customisation, used by the rail.
void renderExtensionRailSlot(kit::Ui& ui, State& s, const ExtensionRailItem& item, const Callbacks& cb,
                             const theme::Resolved& r);
void renderRailCustomizeButton(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r);

}  // namespace kolu::ui::shell
