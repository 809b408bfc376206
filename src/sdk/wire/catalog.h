/*
 * Holds compile-time string constants for the protocol, product and JSON-RPC identity, the ordered
 * method table and the focus allow-list. It also declares the functions in catalog.cpp that report
 * platform, architecture and allow-list membership. All data here is constexpr string_view or
 * std::array, with no mutable state. Callers compare names byte for byte, so the spelling of each
 * entry is part of the wire contract.
 */
#pragma once
// The fixed vocabulary of the control API: the 94 method names in published
// order, the focus allow-list and the identity values.

#include <array>
#include <string_view>

namespace kolu::sdk::wire {

// The protocol identifier is separate from kJSONRPCVersion, which names the JSON-RPC envelope
// version.
inline constexpr std::string_view kProtocolVersion = "kolu.sdk.v1";
inline constexpr std::string_view kProductName = "kolu";
inline constexpr std::string_view kProductVersion = "5.7.26";
inline constexpr std::string_view kJSONRPCVersion = "2.0";

// The running system, in the naming the protocol uses.
std::string_view Platform();  // "linux"
// The value is fixed at compile time, so it names the target the binary was built for. Targets
// other than x86-64, AArch64, 32-bit x86 and 32-bit ARM get "unknown".
std::string_view Arch();      // "amd64" on x86-64

// The length is part of the array's type, so adding a method means raising 94 as well; more
// initializers than the length fail to compile. Names are listed in published order rather than
// sorted, and dotted groups such as "debug.breakpoints.*" are only string prefixes, not nested
// structure.
inline constexpr std::array<std::string_view, 94> kMethods = {
    "system.ping",
    "system.identify",
    "sdk.manifest",
    "window.focus",
    "workspace.list",
    "workspace.create",
    "workspace.select",
    "workspace.focus",
    "workspace.close",
    "workspace.set_progress",
    "workspace.clear_progress",
    "pane.split",
    "pane.close",
    "pane.focus",
    "surface.focus",
    "terminal.send",
    "terminal.read_screen",
    "terminal.list",
    "terminal.restart",
    "fs.read",
    "fs.write",
    "fs.list",
    "search.query",
    "git.status",
    "git.diff",
    "git.commit",
    "ssh.list",
    "ssh.exec",
    "debug.start",
    "debug.stop",
    "debug.snapshot",
    "chat.send",
    "chat.inject_context",
    "chat.status",
    "browser.navigate",
    "browser.tabs",
    "browser.eval",
    "notify.send",
    "notify.list",
    "extensions.list",
    "skills.list",
    "mcp.list",
    "system.capabilities",
    "system.tree",
    "workspace.rename",
    "workspace.current",
    "terminal.spawn",
    "terminal.kill",
    "terminal.profiles",
    "surface.send_key",
    "fs.tree",
    "fs.open",
    "fs.active_editor",
    "search.files",
    "search.symbols",
    "search.problems",
    "git.log",
    "git.branches",
    "git.worktrees",
    "chat.cancel",
    "chat.approve",
    "chat.conversations",
    "notify.clear",
    "browser.open",
    "browser.back",
    "browser.forward",
    "browser.reload",
    "browser.screenshot",
    "browser.snapshot",
    "browser.click",
    "browser.fill",
    "browser.console",
    "browser.errors",
    "browser.wait",
    "browser.assert",
    "browser.wait_text",
    "browser.viewport.preset",
    "browser.network.failures",
    "ui.screenshot",
    "debug.configs",
    "debug.configs.list",
    "debug.continue",
    "debug.step",
    "debug.restart",
    "debug.status",
    "debug.breakpoints",
    "debug.breakpoints.list",
    "debug.breakpoints.toggle",
    "debug.breakpoints.set",
    "debug.breakpoints.clear",
    "ssh.hosts",
    "search.content",
    "extensions.status",
    "mcp.status",
};

// Each of these four names also appears in kMethods. IsFocusMethod consults only this list.
inline constexpr std::array<std::string_view, 4> kFocusAllowlist = {"window.focus", "workspace.focus", "pane.focus",
                                                                    "surface.focus"};

// The match is exact: "Window.focus" or a name with surrounding spaces returns false.
bool IsFocusMethod(std::string_view method);

}  // namespace kolu::sdk::wire
