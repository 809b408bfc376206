// Filtering and ranking of the composer's two suggestion lists. The input lists are never
// changed; the order they come in decides the order within a rank.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/agentchat/state.h"

namespace kolu::ui::agentchat {

// Exact name, then name prefix, then the alias table, then a substring of command, title or
// detail; an empty query keeps every option as given.
std::vector<SlashOption> FilterSlash(const std::vector<SlashOption>& options, std::string_view query);
// Best first by where the query matches (base name, whole path, inside base, inside path), at
// most kMentionLimit rows.
std::vector<MentionOption> FilterMention(const std::vector<MentionOption>& options, std::string_view query);
inline constexpr size_t kMentionLimit = 30;

// Rank 0..3 of a mention for a lower-case, non-empty query; none when it does not match.
std::optional<int> MentionRank(std::string_view path, std::string_view label, std::string_view query);
// The last element of a "/"-separated path (empty when the path ends with "/").
std::string_view PathBase(std::string_view path);

}  // namespace kolu::ui::agentchat
