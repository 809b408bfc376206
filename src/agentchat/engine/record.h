#pragma once
// A compact Markdown record of a conversation's last run: the answer, the
// plan as a checklist, every tool call with a verdict mark and the start of
// its output, and the delivery status; every text taken from the run is
// redacted first.

#include <string>
#include <string_view>
#include <vector>

#include "agentchat/providers/wire.h"
#include "agentchat/store/records.h"

namespace kolu::agentchat::engine {

std::string FormatRichMarkdownArtifact(const Conversation& conv, const Message& last);
std::vector<providers::PlanStep> RichPlanSteps(const Conversation& conv, const Message& last);
// Line feeds become spaces; beyond limit bytes the text is cut (never inside
// a UTF-8 sequence) and "…" appended.
std::string TruncateArtifact(std::string_view text, size_t limit);

}  // namespace kolu::agentchat::engine
