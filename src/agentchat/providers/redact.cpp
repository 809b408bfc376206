#include "agentchat/context/redact.h"

#include <re2/re2.h>

#include <array>
#include <memory>

namespace kolu::agentchat::context {
namespace {

struct Patterns {
  std::vector<std::unique_ptr<RE2>> list;
  std::unique_ptr<RE2> env_assignment;

  Patterns() {
    RE2::Options opts;
    opts.set_log_errors(false);
    const char* sources[] = {
        // A private-key block; one cut short (an excerpt, a preview) is hidden to its end.
        R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:.*?-----END [A-Z0-9 ]*PRIVATE KEY-----|.*))",
        // password is hunter2, api_key=..., "secret": "...".
        R"((?i)\b(?:password|passwd|pwd|secret|api[_ -]?key|access[_ -]?token|auth[_ -]?token)\b["']?\s*(?:is|=|:|：)\s*\S+)",
        // Assignments whose name holds one of the words: GITHUB_TOKEN=..., DB_PASSWORD: ...,
        // AWS_SECRET_ACCESS_KEY=... (a suffix starts with "_", so "tokens: 5" stays).
        R"((?i)\b[a-z0-9_.-]*(?:password|passwd|secret|token|api_?key|private_?key|access_?key)(?:_[a-z0-9_]*)?["']?\s*(?:=|:|：)\s*\S+)",
        // OpenAI- and Anthropic-style secret keys.
        R"(\bsk-[A-Za-z0-9_-]{6,}\b)",
        R"((?i)Bearer\s+[A-Za-z0-9._-]{6,})",
        // AWS access key ids.
        R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA)[0-9A-Z]{16}\b)",
        // GitHub tokens (classic and fine-grained).
        R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)",
        // Slack tokens and Google API keys.
        R"(\bxox[abposr]-[A-Za-z0-9-]{10,})",
        R"(\bAIza[0-9A-Za-z_-]{30,})",
    };
    for (const char* s : sources) list.push_back(std::make_unique<RE2>(s, opts));
    env_assignment = std::make_unique<RE2>(R"((?m)^(\s*(?:export\s+)?[A-Za-z_][A-Za-z0-9_.-]*\s*=)[ \t]*\S.*$)", opts);
  }
};

const Patterns& Compiled() {
  static const Patterns kPatterns;
  return kPatterns;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  for (const auto& re : Compiled().list) RE2::GlobalReplace(&out, *re, kRedacted);
  return out;
}

bool IsEnvFileName(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == ".env" || name.starts_with(".env.");
}

std::string RedactFileText(std::string_view path, std::string_view text) {
  std::string out = RedactSecrets(text);
  if (IsEnvFileName(path)) RE2::GlobalReplace(&out, *Compiled().env_assignment, "\\1[redacted]");
  return out;
}

}  // namespace kolu::agentchat::context
