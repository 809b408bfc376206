/*
 * Tests how ChooseProvider picks a provider and how CheckKeyTransport guards where an API key may
 * be sent. An in-memory Vault stands in for the app's key store and answers lookups the way the
 * app does, through VaultRecordNames. Each test feeds a table of pane provider, model, settings
 * and vault records to ChooseProvider and checks Kind, BaseURL and APIKey. The first two tables
 * also check that Refusal stays empty. The last test expects a refusal that names the cleartext
 * host.
 */
#include "app/agent/provider.h"

#include <gtest/gtest.h>

#include <map>

#include "agentchat/providers/endpoints.h"

namespace kolu::app {
namespace {

// Stored records keyed by record name, each holding (API key, URL the key was saved for).
struct Vault {
  std::map<std::string, std::pair<std::string, std::string>> records;
  // The returned function captures this, so the Vault must outlive every call through it; each
  // test uses the lookup only inside the ChooseProvider call.
  VaultLookup Lookup() const {
    return [this](const std::string& name) -> std::pair<std::string, std::string> {
      // As the App's lookup: the record names in order, the first with a key.
      for (const auto& n : VaultRecordNames(name))
        if (auto it = records.find(n); it != records.end() && !it->second.first.empty()) return it->second;
      // No record name has a non-empty key: both fields come back empty, which ChooseProvider
      // reads as "nothing stored".
      return {};
    };
  }
};

TEST(ProviderChoiceTest, NamesKeysAndBaseURLs) {
  // One row: what the chat pane sends (provider and model), the vault contents, the settings, and
  // the expected kind, base URL and key.
  struct Case {
    const char* name;
    std::string pane;
    std::string model;
    Vault vault;
    config::AgentSettings agent;
    ProviderKind kind;
    std::string base;
    std::string key;
  };
  // The baseline settings only name "official" as the default; the variants below copy it and
  // change one field each.
  config::AgentSettings plain;
  plain.DefaultProvider = "official";
  config::AgentSettings anthropic_base = plain;
  anthropic_base.AnthropicBaseURL = "https://claude.example/v1";
  config::AgentSettings custom = plain;
  // Three custom models whose provider names differ only in case and spaces. The first has a
  // whitespace-only base and is skipped. The second has another model name. So for model "FAKE"
  // the third, matched after trimming and lowering " CUSTOM " and "fake ", supplies the loopback
  // base.
  custom.CustomModels = {{"Custom", "Fake", "", "  ", true},
                         {"custom", "other", "", "https://other.example/v1", true},
                         {" CUSTOM ", "fake ", "", "http://127.0.0.1:9/v1", false}};
  config::AgentSettings openai_base = plain;
  openai_base.OpenAIBaseURL = " https://proxy.example/v1 ";
  config::AgentSettings default_custom = custom;
  // Leading space and capital letter: the empty-pane case still resolves this default to the
  // custom provider with the loopback base.
  default_custom.DefaultProvider = " Custom";

  // Cases to note: official with no record falls back to the guest token; grok and openai are
  // served by the "xai" and "byok" records; a known name with no key gives kNone with no refusal;
  // the vault's own URL is the base when no custom model matches; an unknown name stays kNone even
  // with a key; ACP needs no key.
  const Case cases[] = {
      {"official with spaces and case",
       "Official ",
       "",
       {},
       plain,
       ProviderKind::kOfficial,
       agentchat::providers::OfficialBaseURL(),
       std::string(agentchat::providers::kGuestToken)},
      {"official key from the brisel record",
       "brisel",
       "",
       {{{"brisel", {"k-b", ""}}}},
       plain,
       ProviderKind::kOfficial,
       agentchat::providers::OfficialBaseURL(),
       "k-b"},
      {"grok finds the xai record",
       "grok",
       "",
       {{{"xai", {"k-x", ""}}}},
       plain,
       ProviderKind::kOpenAI,
       "https://api.x.ai/v1",
       "k-x"},
      {"openai finds the byok record",
       "openai",
       "",
       {{{"byok", {"k-o", ""}}}},
       plain,
       ProviderKind::kOpenAI,
       "https://api.openai.com/v1",
       "k-o"},
      {"anthropic without a key", "anthropic", "", {}, anthropic_base, ProviderKind::kNone, "", ""},
      {"anthropic base from the settings",
       "anthropic",
       "",
       {{{"anthropic", {"k-a", ""}}}},
       anthropic_base,
       ProviderKind::kAnthropic,
       "https://claude.example/v1",
       "k-a"},
      {"custom model with a blank base is skipped",
       "custom",
       "FAKE",
       {{{"custom", {"k-c", "https://vault.example/v1"}}}},
       custom,
       ProviderKind::kOpenAI,
       "http://127.0.0.1:9/v1",
       "k-c"},
      {"vault base without a custom model",
       "custom",
       "unknown",
       {{{"custom", {"k-c", "https://vault.example/v1"}}}},
       custom,
       ProviderKind::kOpenAI,
       "https://vault.example/v1",
       "k-c"},
      {"the OpenAI base setting for known names",
       "deepseek",
       "",
       {{{"deepseek", {"k-d", ""}}}},
       openai_base,
       ProviderKind::kOpenAI,
       "https://proxy.example/v1",
       "k-d"},
      {"an unknown name has no base",
       "mystery",
       "",
       {{{"mystery", {"k-m", ""}}}},
       openai_base,
       ProviderKind::kNone,
       "",
       ""},
      {"no key, no provider", "openrouter", "", {}, plain, ProviderKind::kNone, "", ""},
      {"the default provider when the pane has none",
       "",
       "fake",
       {{{"custom", {"k-c", ""}}}},
       default_custom,
       ProviderKind::kOpenAI,
       "http://127.0.0.1:9/v1",
       "k-c"},
      {"acp", " ACP", "", {}, plain, ProviderKind::kACP, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lookup is built per row from that row's own vault.
    ProviderChoice got = ChooseProvider(c.pane, c.model, c.agent, c.vault.Lookup());
    EXPECT_EQ(got.Kind, c.kind);
    // For a kNone expectation the base is compared with itself, so only kind, key and an empty
    // refusal are checked there.
    EXPECT_EQ(got.BaseURL, c.kind == ProviderKind::kNone ? got.BaseURL : c.base);
    EXPECT_EQ(got.APIKey, c.key);
    // No row here is a refusal; a missing key must leave Refusal empty so the caller shows its
    // missing-key notice.
    EXPECT_TRUE(got.Refusal.empty()) << got.Refusal;
  }
}

// The endpoint edited in the settings after its key was saved: turns go to the new URL, and a
// key saved for another host stays home (the turn reports the missing key).
TEST(ProviderChoiceTest, TurnsFollowTheSettingsURLAndKeysStayWithTheirHost) {
  // The custom provider's endpoint has moved to new.example, while one custom model, "pinned",
  // names its own URL.
  config::AgentSettings moved;
  moved.DefaultProvider = "custom";
  moved.OpenAIBaseURL = " https://new.example/v1 ";
  moved.CustomModels = {{"custom", "pinned", "", "https://pinned.example/v1", true}};
  config::AgentSettings anthropic_moved;
  anthropic_moved.AnthropicBaseURL = "https://claude-proxy.example/v1";
  config::AgentSettings anthropic_default;
  // The stock Anthropic URL, used both as the URL a key was saved for and as the expected base.
  const std::string anthropic_url = agentchat::providers::DefaultProviderBaseURL("anthropic");

  // agent is held by reference, so the settings objects above must outlive the array; they are
  // locals of this test.
  const struct {
    const char* name;
    std::string pane, model;
    std::pair<std::string, std::string> record;  // key, URL it was saved for
    const config::AgentSettings& agent;
    ProviderKind kind;
    std::string base, key;
  } cases[] = {
      {"saved for the old URL", "custom", "fake", {"k", "https://old.example/v1"}, moved, ProviderKind::kNone, "", ""},
      {"saved for the same host",
       "custom",
       "fake",
       {"k", "https://NEW.example:443/v1/"},
       moved,
       ProviderKind::kOpenAI,
       "https://new.example/v1",
       "k"},
      {"another port is another host",
       "custom",
       "fake",
       {"k", "https://new.example:8443/v1"},
       moved,
       ProviderKind::kNone,
       "",
       ""},
      {"saved without a URL", "custom", "fake", {"k", ""}, moved, ProviderKind::kOpenAI, "https://new.example/v1", "k"},
      {"a custom model names its own URL",
       "custom",
       "pinned",
       {"k", "https://old.example/v1"},
       moved,
       ProviderKind::kOpenAI,
       "https://pinned.example/v1",
       "k"},
      {"the default provider from the settings",
       "",
       "fake",
       {"k", "https://old.example/v1"},
       moved,
       ProviderKind::kNone,
       "",
       ""},
      {"anthropic saved for the old URL",
       "anthropic",
       "",
       {"k", anthropic_url},
       anthropic_moved,
       ProviderKind::kNone,
       "",
       ""},
      {"anthropic back on its default URL",
       "anthropic",
       "",
       {"k", "https://claude-proxy.example/v1"},
       anthropic_default,
       ProviderKind::kNone,
       "",
       ""},
      {"anthropic saved for its URL",
       "anthropic",
       "",
       {"k", anthropic_url},
       anthropic_default,
       ProviderKind::kAnthropic,
       anthropic_url,
       "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Anthropic keys live in the "anthropic" record. Every other row, including the empty pane
    // that falls back to the "custom" default, reads the "custom" record.
    const std::string record = c.pane == "anthropic" ? "anthropic" : "custom";
    Vault vault{{{record, c.record}}};
    ProviderChoice got = ChooseProvider(c.pane, c.model, c.agent, vault.Lookup());
    EXPECT_EQ(got.Kind, c.kind);
    // The base URL is checked only when a provider is expected.
    if (c.kind != ProviderKind::kNone) {
      EXPECT_EQ(got.BaseURL, c.base);
    }
    EXPECT_EQ(got.APIKey, c.key);
    EXPECT_TRUE(got.Refusal.empty()) << got.Refusal;  // the missing-key notice, not a refusal
  }
}

// https anywhere, and http only to 127.x.x.x, ::1 or localhost in any case. A private address,
// another scheme, text that is not a URL, and a host that merely begins with "127.0.0.1." are
// refused.
TEST(ProviderChoiceTest, KeyTravelsOnlyOverHTTPSOrToLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.com/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.9.9.9/v1", true},
      {"http://[::1]:9/v1", true},
      {"http://LOCALHOST:3/v1", true},
      {"http://10.0.0.5/v1", false},
      {"http://api.example.com/v1", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
      {"http://127.0.0.1.example.com/", false},
  };
  // CheckKeyTransport returns a Status, which holds a value on success.
  for (const auto& c : cases) EXPECT_EQ(CheckKeyTransport(c.url).has_value(), c.ok) << c.url;

  // A key for a cleartext endpoint is not handed out: the turn fails with the reason.
  config::AgentSettings agent;
  // Empty settings, so the vault's cleartext URL becomes the custom base, and the transport check
  // rejects it.
  Vault vault{{{"custom", {"secret", "http://models.example.net/v1"}}}};
  ProviderChoice got = ChooseProvider("custom", "", agent, vault.Lookup());
  EXPECT_EQ(got.Kind, ProviderKind::kNone);
  EXPECT_TRUE(got.APIKey.empty());
  // The refusal text names the host, so the user can tell which endpoint was refused.
  EXPECT_NE(got.Refusal.find("models.example.net"), std::string::npos) << got.Refusal;
}

}  // namespace
}  // namespace kolu::app
