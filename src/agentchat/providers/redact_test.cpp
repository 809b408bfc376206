#include "agentchat/context/redact.h"

#include <gtest/gtest.h>

namespace kolu::agentchat::context {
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
}  // namespace kolu::agentchat::context
