/*
 * Keeps resent history small and decides which tool calls only read. CompactOlderToolOutputs and
 * RedactToolOutputs each copy the message list, rewrite tool-role messages in the copy and count
 * the messages they changed. Compaction keeps a few lines picked by HighSignalLines, passed
 * through redaction. IsParallelizableReadOnlyCall combines ShellCommandFromArgs and
 * IsReadOnlyShellCommand with name markers.
 */
#include "agentchat/context/hygiene.h"

#include <nlohmann/json.hpp>

#include "agentchat/context/redact.h"
#include "agentchat/context/text_util.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kolu::agentchat::context {
namespace {
using text::Contains;

using text::Words;
}  // namespace

// Splits on '\n' and keeps each trimmed, non-empty line whose lowercase form contains a signal
// substring, in original case and order. Markers such as ".ts:" catch file:line references.
std::vector<std::string> HighSignalLines(std::string_view text) {
  static constexpr std::string_view kSignals[] = {
      "error",   "fail", "denied", "not permitted", "not allowed", "exit",        "warning",
      ".swift:", ".ts:", ".go:",   ".py:",          "\"error\"",   "kolu.repair", "permission"};
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        base::TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Setting start past the end after a line with no newline ends the loop, so the last line is
    // still processed exactly once.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) continue;
    const std::string lower = base::ToLowerASCII(line);
    for (auto s : kSignals)
      if (Contains(lower, s)) {
        out.emplace_back(line);
        break;
      }
  }
  return out;
}

Rewritten CompactOlderToolOutputs(const Messages& messages, int keep, int limit) {
  Rewritten out{messages, 0};
  // A negative keep becomes 0 and a limit below 1 becomes 1200. With 10 messages and keep 3, only
  // indices 0 through 6 are considered.
  const size_t k = keep < 0 ? 0 : static_cast<size_t>(keep);
  const size_t lim = limit < 1 ? 1200 : static_cast<size_t>(limit);
  const size_t end = out.messages.size() > k ? out.messages.size() - k : 0;
  for (size_t i = 0; i < end; ++i) {
    auto& m = out.messages[i];
    // Outputs already starting with the compacted prefix are skipped, so a second compaction pass
    // changes nothing.
    if (m.Role != "tool" || m.Content.size() <= lim || m.Content.starts_with(kCompactedOutputPrefix)) continue;
    std::string text = "[compacted tool output: " + std::to_string(m.Content.size()) + " chars]";
    auto lines = HighSignalLines(m.Content);
    // At most four signal lines are appended, each redacted, and the summary is then cut to 600
    // bytes. Clearing Parts leaves only the summary.
    for (size_t l = 0; l < lines.size() && l < 4; ++l) text += "\n" + RedactSecrets(lines[l]);
    if (text.size() > 600) text.resize(600);
    m.Content = std::move(text);
    m.Parts.clear();
    ++out.count;
  }
  return out;
}

Rewritten RedactToolOutputs(const Messages& messages) {
  Rewritten out{messages, 0};
  for (auto& m : out.messages) {
    if (m.Role != "tool") continue;
    bool changed = false;
    if (std::string r = RedactJSONText(m.Content); r != m.Content) {
      m.Content = std::move(r);
      changed = true;
    }
    for (auto& p : m.Parts)
      if (std::string r = RedactSecrets(p.Text); r != p.Text) {
        p.Text = std::move(r);
        changed = true;
      }
    // A message counts once, however many of its content and parts changed.
    if (changed) ++out.count;
  }
  return out;
}

bool IsReadOnlyShellCommand(std::string_view command_line) {
  std::string_view line = base::TrimSpace(command_line);
  if (line.empty()) return false;
  // Rejects chaining, pipes, redirection, substitution or newlines anywhere in the line, even
  // inside quotes, because the test is a plain substring search.
  for (std::string_view bad : {"&&", "||", ";", "|", ">", "<", "$(", "`", "\n"})
    if (Contains(line, bad)) return false;
  auto words = Words(line);
  std::string first = base::ToLowerASCII(words[0]);
  // Reduces the program to its last non-empty path component, so "/usr/bin/ls" becomes "ls" and
  // "C:\tools\rg" becomes "rg".
  if (first.find_first_of("/\\") != std::string::npos) {
    std::string last;
    size_t i = 0;
    while (i <= first.size()) {
      size_t j = first.find_first_of("/\\", i);
      std::string piece = first.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (!piece.empty()) last = piece;
      if (j == std::string::npos) break;
      i = j + 1;
    }
    first = last;
  }
  static const std::set<std::string, std::less<>> kAny = {"df",   "du",   "ls",   "rg",   "wc",    "cat",   "git",
                                                          "pwd",  "sed",  "echo", "file", "find",  "grep",  "head",
                                                          "stat", "tail", "tree", "type", "where", "which", "printf"};
  static const std::set<std::string, std::less<>> kVersionOnly = {"node", "perl", "ruby", "python", "python3"};
  if (kAny.count(first)) return true;
  // Interpreters pass only when run bare or with a single "--version" or "-v", so "python
  // script.py" is rejected.
  if (kVersionOnly.count(first))
    return words.size() == 1 || (words.size() == 2 && (words[1] == "--version" || words[1] == "-v"));
  return false;
}

std::string ShellCommandFromArgs(std::string_view tool_name, std::string_view args) {
  static const std::set<std::string, std::less<>> kShellTools = {"run_command", "terminal_exec", "kolu_run_command",
                                                                 "kolu_terminal_exec"};
  if (!kShellTools.count(base::ToLowerASCII(base::TrimSpace(tool_name)))) return {};
  // Parses without exceptions. Malformed JSON, a non-object, or a missing or non-string "command"
  // all give an empty string.
  auto doc = nlohmann::json::parse(args, nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("command");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool IsParallelizableReadOnlyCall(const ToolCall& call) {
  const std::string name = base::ToLowerASCII(base::TrimSpace(call.Name));
  // Checked first because "apply_diff" contains "diff", which the marker list below would accept.
  if (Contains(name, "apply_diff")) return false;
  // For other tools the command is empty and is rejected, so they fall through to the name checks.
  if (IsReadOnlyShellCommand(ShellCommandFromArgs(call.Name, call.Args))) return true;
  // These markers match as substrings of the trimmed, lowercased name. The next list needs an
  // exact match.
  for (std::string_view m : {"read", "list", "search", "glob", "grep", "view", "inspect", "snapshot", "screenshot",
                             "tabs", "status", "diff", "log", "branch", "windows"})
    if (Contains(name, m)) return true;
  for (std::string_view e :
       {"ls", "cat", "pwd", "stat", "tree", "where", "which", "git_log", "git_diff", "git_branch", "git_status"})
    if (name == e) return true;
  return false;
}

}  // namespace kolu::agentchat::context
