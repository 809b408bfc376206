#pragma once
// Secret redaction for every text that goes to a model: each match of the
// fixed pattern list becomes "[redacted]" (the keyword of an assignment too).
// Patterns are RE2, so the cost stays linear in the text. The request
// builders apply RedactMessages to the history they send, after compaction
// and whatever built it, so no resend carries what a first sending hid.

#include <string>
#include <string_view>
#include <vector>

#include "agentchat/providers/wire.h"

namespace kolu::agentchat::providers {

inline constexpr std::string_view kRedacted = "[redacted]";

// Keys of the common shapes (OpenAI/Anthropic-style "sk-", Stripe, AWS access
// keys, GitHub, GitLab, npm and Slack tokens, Slack webhooks, Google API keys
// and OAuth tokens, JWTs, bearer tokens), private-key blocks (an unterminated
// block is cut to its end) and password/secret/token assignments, also
// inside JSON-escaped text.
std::string RedactSecrets(std::string_view text);

// A JSON document is redacted value by value (a member named like a secret
// loses its value), so a pattern ends with its value; other text as RedactSecrets.
std::string RedactJSONText(std::string_view text);

// True for ".env" and ".env.<suffix>" file names (a "/"-separated path's last part).
bool IsEnvFileName(std::string_view path);
// RedactSecrets, and for an env file also every assignment's value.
std::string RedactFileText(std::string_view path, std::string_view text);

// Every text of the messages as it will be sent: contents (tool outputs as
// JSON), text parts and tool-call arguments. Images are left as they are.
std::vector<ChatMessage> RedactMessages(std::vector<ChatMessage> messages);

}  // namespace kolu::agentchat::providers
