#include "agentchat/providers/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kolu::agentchat::providers {
namespace {

TEST(Redact, CommonKeyShapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"password=hunter2 rest", "[redacted] rest"},
      {"my Password is hunter2", "my [redacted]"},
      {"API-KEY：abcdef", "[redacted]"},
      {"\"api_key\": \"abc123\"", "\"[redacted]"},
      {"export GITHUB_TOKEN=ghx123", "export [redacted]"},
      {"db.password: s3cr3t", "db.[redacted]"},
      {"key sk-proj-AbCdEf123456 end", "key [redacted] end"},
      {"sk-ant-api03-abcdefghijk", "[redacted]"},
      {"Authorization: Bearer eyJhbGciOi.JIUzI1", "Authorization: [redacted]"},
      {"id AKIAIOSFODNN7EXAMPLE.", "id [redacted]."},
      {"ghp_0123456789abcdefghijABCDEFGHIJ", "[redacted]"},
      {"github_pat_11ABCDEFG0123456789_abcdefghij", "[redacted]"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nb", "a\n[redacted]\nb"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn", "[redacted]"},
      // Prose and code that only looks close stay as they are.
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "[redacted]"},
      {"max_tokens = 100; the sky is blue", "max_tokens = 100; the sky is blue"},
      {"\"total_tokens\": 123", "\"total_tokens\": 123"},
      {"sk-abc is short", "sk-abc is short"},
      {"tokenizer: ready", "tokenizer: ready"},
      // Names in JSON-escaped text, as a tool output inside a JSON document carries them.
      {R"(\"db_password\": \"CompactLeakPw!\")", R"(\"[redacted])"},
      {R"({\"password\":\"x1\"})", R"({\"[redacted])"},
      // Token shapes without a name in front.
      {"key sk_live_4eC39HqLyjWDarjtT1zdp7dc end", "key [redacted] end"},
      {"rk_test_4eC39HqLyjWDarjtT1zdp7dc", "[redacted]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U ok",
       "jwt [redacted] ok"},
      {"post to https://hooks.slack.com/services/T0000/B0000/XXXXXXXXXXXXXXXX now", "post to [redacted] now"},
      {"glpat-AbCdEf0123456789xyzW", "[redacted]"},
      {"npm_abcdefghijklmnopqrstuvwxyz0123456789", "[redacted]"},
      {"ya29.a0AfH6SMBxyzABCDEFGHIJKLMNOP", "[redacted]"},
      {"eyJust a word", "eyJust a word"},
      {"npm_install", "npm_install"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

TEST(Redact, EnvFileValues) {
  EXPECT_TRUE(IsEnvFileName("app/.env"));
  EXPECT_TRUE(IsEnvFileName(".env.local"));
  EXPECT_FALSE(IsEnvFileName("env.txt"));
  const std::string env = "# local\nDATABASE_URL=postgres://u:p@h/db\nexport PORT = 8080\nEMPTY=\n";
  EXPECT_EQ(RedactFileText("/w/.env", env), "# local\nDATABASE_URL=[redacted]\nexport PORT =[redacted]\nEMPTY=\n");
  EXPECT_EQ(RedactFileText("/w/notes.txt", "PORT=8080"), "PORT=8080");
}

}  // namespace
}  // namespace kolu::agentchat::providers
