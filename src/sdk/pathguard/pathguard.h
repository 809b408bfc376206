#pragma once
// Confinement of client paths to a root, also through symbolic links.

#include <expected>
#include <string>
#include <string_view>

#include "sdk/wire/rpc.h"

namespace kolu::sdk::pathguard {

// Lexical cleaning: repeated "/" collapsed, "." and ".." resolved, no
// trailing "/" (except the root "/"); "" becomes ".".
std::string CleanPath(std::string_view p);
// The lexical relative path from base to target; false when there is none
// (one absolute and one relative, or base climbs above target's reach).
bool RelPath(std::string_view base, std::string_view target, std::string& rel);
// Lexical containment: target equals root or lies below it.
bool PathWithin(std::string_view root, std::string_view path);
// Confines a client path to root. Errors: -32003 "invalid workspace root",
// -32602 "invalid path", -32003 "path escapes workspace root". The result is
// the lexical path (root joined with the components), not the link target.
std::expected<std::string, wire::RpcError> ResolveContained(std::string_view root, std::string_view path);

}  // namespace kolu::sdk::pathguard
