/*
 * Builds the Markdown record of a message's run. RichPlanSteps parses plan steps out of the
 * reasoning text, and PlanMark and ToolMark turn free-form statuses into checklist marks.
 * TruncateArtifact flattens each tool output to one short line. FormatRichMarkdownArtifact joins
 * the parts in a fixed order: answer, plan, tools, then delivery.
 */
#include "agentchat/engine/record.h"

#include <fmt/format.h>

#include "agentchat/context/redact.h"
#include "base/text.h"

namespace kolu::agentchat::engine {
namespace {

std::string PlanMark(std::string_view status) {
  const std::string s = base::ToLowerASCII(base::TrimSpace(status));
  // Any other status, including empty, falls through to "[ ]".
  if (s == "[x]" || s == "done" || s == "complete" || s == "completed" || s == "verified") return "[x]";
  if (s == "[~]" || s == "active" || s == "verify" || s == "running" || s == "in_progress") return "[~]";
  return "[ ]";
}

std::string ToolMark(std::string_view status) {
  // Unlike PlanMark, the status is not trimmed, so " ok" gets "[~]".
  const std::string s = base::ToLowerASCII(status);
  if (s == "completed" || s == "ok" || s == "verified") return "[x]";
  if (s == "denied" || s == "failed" || s == "interrupted" || s == "timed_out") return "[!]";
  return "[~]";
}

}  // namespace

std::vector<providers::PlanStep> RichPlanSteps(const Conversation& /*conv*/, const Message& last) {
  std::vector<providers::PlanStep> out;
  std::string_view rest = last.Reasoning;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Lines need two bars: "1|done|Write tests" fills the step's first three fields with "1",
    // "Write tests" and "done". Lines with fewer bars or a blank title are skipped.
    const size_t a = line.find('|');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view title = line.substr(b + 1);
    if (base::TrimSpace(title).empty()) continue;
    out.push_back({std::string(line.substr(0, a)), std::string(title), std::string(line.substr(a + 1, b - a - 1))});
  }
  return out;
}

std::string TruncateArtifact(std::string_view text, size_t limit) {
  std::string s(text);
  for (char& c : s)
    if (c == '\n') c = ' ';
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

std::string FormatRichMarkdownArtifact(const Conversation& conv, const Message& last) {
  std::string out;
  if (!base::TrimSpace(last.Content).empty()) out += context::RedactSecrets(last.Content) + "\n\n";
  const auto steps = RichPlanSteps(conv, last);
  if (!steps.empty()) {
    out += "## Plan\n\n";
    for (const auto& s : steps) out += PlanMark(s.Status) + " " + context::RedactSecrets(s.Title) + "\n";
    out += "\n";
  }
  if (!last.ToolEvents.empty()) {
    out += "## Tools & Verification\n\n";
    for (const auto& e : last.ToolEvents) {
      out +=
          fmt::format("{} {} ({})\n", ToolMark(e.Status), context::RedactSecrets(e.Name), base::ToLowerASCII(e.Status));
      // Redaction runs on the whole output before truncation, so the 240-byte cut is applied to
      // already redacted text.
      const std::string output = context::RedactSecrets(e.Output);
      if (!base::TrimSpace(output).empty()) out += "  " + TruncateArtifact(output, 240) + "\n";
    }
    out += "\n";
  }
  // The delivery state is trimmed but not redacted.
  if (!base::TrimSpace(last.State).empty()) out += "Delivery: " + std::string(base::TrimSpace(last.State)) + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kolu::agentchat::engine
