#include "agentchat/providers/redact.h"

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kolu::agentchat::providers {
namespace {

struct Patterns {
  std::vector<std::unique_ptr<RE2>> list;
  std::unique_ptr<RE2> env_assignment;

  Patterns() {
    RE2::Options opts;
    opts.set_log_errors(false);
    // A quote around a name may come escaped (\") when the text is itself JSON.
    const char* sources[] = {
        // A private-key block; one cut short (an excerpt, a preview) is hidden to its end.
        R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:.*?-----END [A-Z0-9 ]*PRIVATE KEY-----|.*))",
        // password is hunter2, api_key=..., "secret": "...".
        R"((?i)\b(?:password|passwd|pwd|secret|api[_ -]?key|access[_ -]?token|auth[_ -]?token)\b(?:\\?["'])?\s*(?:is|=|:|：)\s*\S+)",
        // Assignments whose name holds one of the words: GITHUB_TOKEN=..., DB_PASSWORD: ...,
        // AWS_SECRET_ACCESS_KEY=... (a suffix starts with "_", so "tokens: 5" stays).
        R"((?i)\b[a-z0-9_.-]*(?:password|passwd|secret|token|api_?key|private_?key|access_?key)(?:_[a-z0-9_]*)?(?:\\?["'])?\s*(?:=|:|：)\s*\S+)",
        // OpenAI- and Anthropic-style secret keys, Stripe live and test keys.
        R"(\bsk-[A-Za-z0-9_-]{6,}\b)",
        R"(\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,}\b)",
        R"((?i)Bearer\s+[A-Za-z0-9._-]{6,})",
        // AWS access key ids.
        R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA)[0-9A-Z]{16}\b)",
        // GitHub tokens (classic and fine-grained), GitLab personal tokens, npm tokens.
        R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)",
        R"(\bglpat-[A-Za-z0-9_-]{20,})",
        R"(\bnpm_[A-Za-z0-9]{36}\b)",
        // Slack tokens and incoming-webhook URLs.
        R"(\bxox[abposr]-[A-Za-z0-9-]{10,})",
        R"(https://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9/_-]+)",
        // Google API keys and OAuth access tokens.
        R"(\bAIza[0-9A-Za-z_-]{30,})",
        R"(\bya29\.[0-9A-Za-z_-]{20,})",
        // JSON Web Tokens: three base64url parts, the first two JSON objects ("eyJ").
        R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
    };
    for (const char* s : sources) list.push_back(std::make_unique<RE2>(s, opts));
    env_assignment = std::make_unique<RE2>(R"((?m)^(\s*(?:export\s+)?[A-Za-z_][A-Za-z0-9_.-]*\s*=)[ \t]*\S.*$)", opts);
  }
};

const Patterns& Compiled() {
  static const Patterns kPatterns;
  return kPatterns;
}

void RedactStrings(nlohmann::ordered_json& v, bool& changed) {
  if (v.is_string()) {
    std::string r = RedactSecrets(v.get_ref<const std::string&>());
    if (r != v.get_ref<const std::string&>()) {
      v = std::move(r);
      changed = true;
    }
    return;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // "api_key": "..." is a secret by its name, as api_key=... is in text.
      if (it->is_string()) {
        const std::string probe = it.key() + "=value";
        if (RedactSecrets(probe) != probe && it->get_ref<const std::string&>() != kRedacted) {
          *it = std::string(kRedacted);
          changed = true;
          continue;
        }
      }
      RedactStrings(*it, changed);
    }
    return;
  }
  if (v.is_array())
    for (auto& item : v) RedactStrings(item, changed);
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  for (const auto& re : Compiled().list) RE2::GlobalReplace(&out, *re, kRedacted);
  return out;
}

std::string RedactJSONText(std::string_view text) {
  nlohmann::ordered_json doc;
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[') || !base::ParseJSONBounded(text, doc))
    return RedactSecrets(text);
  bool changed = false;
  RedactStrings(doc, changed);
  if (!changed) return std::string(text);
  try {
    return base::EncodeJSON(doc);
  } catch (...) {
    return RedactSecrets(text);
  }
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

std::vector<ChatMessage> RedactMessages(std::vector<ChatMessage> messages) {
  for (auto& m : messages) {
    m.Content = m.Role == "tool" ? RedactJSONText(m.Content) : RedactSecrets(m.Content);
    for (auto& p : m.Parts)
      if (p.Type == "text" || p.Type.empty()) p.Text = RedactSecrets(p.Text);
    for (auto& c : m.ToolCalls) c.Args = RedactJSONText(c.Args);
  }
  return messages;
}

}  // namespace kolu::agentchat::providers
