#pragma once
// Shrinking old tool outputs to their high-signal lines, and telling which
// shell commands and tool calls only read.

#include <string>
#include <string_view>
#include <vector>

#include "agentchat/context/compaction.h"

namespace kolu::agentchat::context {

inline constexpr std::string_view kCompactedOutputPrefix = "[compacted tool output";

// Tool outputs longer than limit (below 1: 1200) outside the last keep messages.
Rewritten CompactOlderToolOutputs(const Messages& messages, int keep, int limit);
std::vector<std::string> HighSignalLines(std::string_view text);
// Tool outputs are kept in the history that is resent on every request: their
// contents and text parts pass through the secret redaction (count: messages changed).
Rewritten RedactToolOutputs(const Messages& messages);
bool IsReadOnlyShellCommand(std::string_view command_line);
// The "command" member of a shell tool's arguments; empty for other tools.
std::string ShellCommandFromArgs(std::string_view tool_name, std::string_view args);
bool IsParallelizableReadOnlyCall(const ToolCall& call);

}  // namespace kolu::agentchat::context
