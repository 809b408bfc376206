#pragma once
// Recognises the AI coding agent's command-line tool running in a terminal,
// and its state, from the command line, the window title and the screen text.
// Pure functions; any thread may call them.

#include <string>
#include <string_view>
#include <vector>

namespace kolu::terminal {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusNeedsYou = "needs_you";
inline constexpr std::string_view kStatusWaiting = "waiting";
inline constexpr std::string_view kStatusIdle = "idle";

struct ProbeResult {
  std::string kind;    // an AgentCLIKind value; "shell" when none matches
  std::string status;  // "running", "needs_you", "waiting" or "idle"
  bool busy = false;   // status == "running"
};

ProbeResult Probe(std::string_view title, std::string_view screen, std::string_view command_line);

// The pieces, exposed for their own tests.
std::string NormalizeToken(std::string_view token);
std::string MatchNormalized(std::string_view normalized);
std::string MatchToken(std::string_view token);
std::string MatchCommand(std::string_view command_line);
std::string MatchTitle(std::string_view title);
std::string MatchScreen(std::string_view screen);
bool VersionSuffix(std::string_view token, std::string_view name);
std::string StripEscapes(std::string_view text);
std::vector<std::string> SanitizedLines(std::string_view screen);
std::string ClassifyStatus(std::string_view kind, std::string_view screen);
bool LineBusy(std::string_view lower_line);
bool ShellPrompt(std::string_view trimmed_line);

// The text from the first character boundary at or after size - max_bytes;
// empty when none lies within the window.
std::string TailBytes(std::string_view text, size_t max_bytes);

}  // namespace kolu::terminal
