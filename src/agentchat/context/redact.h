#pragma once
// Secret redaction for every text that goes to a model: each match of the
// fixed pattern list becomes "[redacted]" (the keyword of an assignment too).
// Patterns are RE2, so the cost stays linear in the text.

#include <string>
#include <string_view>

namespace kolu::agentchat::context {

inline constexpr std::string_view kRedacted = "[redacted]";

// Keys of the common shapes (OpenAI/Anthropic-style "sk-", AWS access keys,
// GitHub and Slack tokens, bearer tokens), private-key blocks (an unterminated
// block is cut to its end) and password/secret/token assignments.
std::string RedactSecrets(std::string_view text);

// True for ".env" and ".env.<suffix>" file names (a "/"-separated path's last part).
bool IsEnvFileName(std::string_view path);
// RedactSecrets, and for an env file also every assignment's value.
std::string RedactFileText(std::string_view path, std::string_view text);

}  // namespace kolu::agentchat::context
