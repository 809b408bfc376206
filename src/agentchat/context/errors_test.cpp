#include "agentchat/context/errors.h"

#include <gtest/gtest.h>

#include "agentchat/providers/anthropic.h"
#include "agentchat/providers/openai.h"
#include "base/text.h"
#include "fakemodel/fake_server.h"
#include "netutil/http.h"
#include "netutil/neterr.h"

namespace kolu::agentchat::context {
namespace {

using fakemodel::Reply;
using fakemodel::Server;
using namespace std::chrono_literals;

class LocaleScope {
 public:
  explicit LocaleScope(std::string_view tag) : saved_(i18n::CurrentLocale()) { i18n::SetLocale(tag); }
  ~LocaleScope() { i18n::SetLocale(saved_); }

 private:
  std::string saved_;
};

class ErrorTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterAgentTexts(); }
  static std::string Text(std::string_view key, std::string_view locale) {
    LocaleScope scope(locale);
    return i18n::T(key);
  }
};

// Runs one streamed request against a client built on the given transport options.
Error StreamFailure(const std::string& base_url, netutil::ClientOptions options, bool anthropic = false) {
  auto transports = std::make_shared<providers::Transports>();
  transports->stream = std::make_shared<netutil::HttpClient>(options);
  transports->direct = transports->stream;
  transports->windows_proxy = transports->stream;
  providers::ChatRequest request;
  request.Model = anthropic ? "claude-sonnet-4" : "gpt-4o";
  providers::ChatMessage hi;
  hi.Role = "user";
  hi.Content = "hi";
  request.Messages = {hi};
  auto no_wait = [](std::stop_token, std::chrono::nanoseconds) -> Status { return {}; };
  Status st;
  if (anthropic) {
    providers::AnthropicClient c;
    c.BaseURL = base_url;
    c.APIKey = "sk-ant-test";
    c.MaxRetries = -1;
    c.Sleep = no_wait;
    c.Transport = transports;
    st = c.Stream({}, request, nullptr);
  } else {
    providers::OpenAIClient c;
    c.BaseURL = base_url + "/v1/";
    c.ProviderName = "custom";
    c.APIKey = "sk-test";
    c.MaxRetries = -1;
    c.Sleep = no_wait;
    c.Transport = transports;
    st = c.Stream({}, request, nullptr);
  }
  EXPECT_FALSE(st);
  return st ? Error("unexpected success") : st.error();
}

// Every failure class, produced by a real client against the fake model server
// (or an unreachable peer), shown in English and in Simplified Chinese.
TEST_F(ErrorTexts, FailureClassesFromRealClients) {
  Server server;
  struct Case {
    std::string name, key;
    std::function<Error()> make;
  };
  const std::vector<Case> cases = {
      {"dns", "agentchat.error.dns",
       [&] { return StreamFailure("http://no-such-host.invalid", netutil::ClientOptions{}); }},
      {"proxy", "agentchat.error.proxy",
       [&] {
         netutil::ClientOptions o;
         o.proxy = [](const std::string&) -> Result<netutil::ProxyChoice> { return "http://127.0.0.1:1"; };
         return StreamFailure("http://example.invalid", o);
       }},
      // The fake server speaks no TLS; the HTTP client's certificate refusal is its error value.
      {"tls", "agentchat.error.tls",
       [&] {
         return Error("netutil: Post \"https://127.0.0.1/v1/chat/completions\": tls: certificate rejected (unknown ca)",
                      netutil::kCertError);
       }},
      {"timeout", "agentchat.error.timeout",
       [&] {
         server.Enqueue(Reply::Stream().Stall());
         netutil::ClientOptions o;
         o.timeout = 300ms;
         Error e = StreamFailure(server.BaseURL(), o);
         server.ReleaseStalls();
         return e;
       }},
      {"network", "agentchat.error.network",
       [&] {
         server.Enqueue(Reply::Drop());
         return StreamFailure(server.BaseURL(), netutil::ClientOptions{});
       }},
      {"upstream", "agentchat.error.upstream",
       [&] {
         server.Enqueue(Reply::Body(503, "overloaded"));
         return StreamFailure(server.BaseURL(), netutil::ClientOptions{}, /*anthropic=*/true);
       }},
      {"auth", "agentchat.error.auth",
       [&] {
         server.Enqueue(Reply::Body(401, "{\"error\":\"bad key\"}"));
         return StreamFailure(server.BaseURL(), netutil::ClientOptions{});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.make();
    for (std::string_view locale : {i18n::kEn, i18n::kZhHans}) {
      LocaleScope scope(locale);
      // The server's own reason follows the class text.
      const std::string want = Text(c.key, locale) + (c.name == "auth" ? " (bad key)" : "");
      EXPECT_EQ(FormatUserFacingError(err), want) << locale << ": " << err.Message();
    }
  }
  EXPECT_EQ(Text("agentchat.error.tls", i18n::kEn),
            "Secure TLS handshake failed. Check your system clock, proxy, or firewall settings and retry.");
  EXPECT_EQ(Text("agentchat.error.tls", i18n::kZhHans),
            "安全连接（TLS）握手失败，请检查系统时间、代理或防火墙设置后重试。");
}

TEST_F(ErrorTexts, QuotaKeepsItsOwnTextEvenWhenWrapped) {
  Server server;
  server.Enqueue(
      Reply::Body(402, R"({"error":{"code":"quota","message":"Daily limit reached","messageZh":"今日额度已用完"}})"));
  Error err = StreamFailure(server.BaseURL(), netutil::ClientOptions{}).Wrap("turn: i/o timeout");
  {
    LocaleScope scope(i18n::kEn);
    EXPECT_EQ(FormatUserFacingError(err), "agentchat: quota exceeded: Daily limit reached");
  }
  LocaleScope scope(i18n::kZhHans);
  EXPECT_EQ(FormatUserFacingError(err), "agentchat: quota exceeded: 今日额度已用完");
}

TEST_F(ErrorTexts, ClassificationOrderFromTexts) {
  LocaleScope scope(i18n::kEn);
  struct Case {
    std::string text, key;  // empty key: the trimmed text itself
  };
  const std::vector<Case> cases = {
      {"proxyconnect tcp: lookup proxy.corp: no such host", "agentchat.error.dns"},
      {"Post \"https://api.example.com/v1/chat\": EOF", "agentchat.error.network"},
      {"agentchat: anthropic http 503 Service Unavailable busy", "agentchat.error.upstream"},
      {"agentchat: openai http 403 Forbidden", "agentchat.error.auth"},
      {"  agentchat: openai http 429 Too Many Requests slow down  ", ""},
      {"agentchat: openai http 400 Bad Request", ""},
      {"remote said TLS: bad record", "agentchat.error.tls"},
      {"net/http: TLS handshake timeout", "agentchat.error.timeout"},
      {"read: connection reset by peer after http 502 ", "agentchat.error.network"},
      {"Something Odd Happened", ""},
  };
  for (const Case& c : cases) {
    Error err(c.text);
    std::string want = c.key.empty() ? std::string(base::TrimSpace(c.text)) : i18n::T(c.key);
    EXPECT_EQ(FormatUserFacingError(err), want) << c.text;
  }
  EXPECT_EQ(FormatUserFacingError(nullptr), "");
  EXPECT_EQ(FormatUserFacingError(Error("x", netutil::kCertError)), i18n::T("agentchat.error.tls"));
}

// A refusal the classes do not name shows its status and the server's reason
// from the JSON body, not the body itself.
TEST_F(ErrorTexts, TheServersReasonIsShownInsteadOfItsBody) {
  LocaleScope scope(i18n::kEn);
  Server server;
  server.Enqueue(Reply::Body(404, R"({"error":{"message":"The model `gpt-9` does not exist","type":"invalid"}})"));
  EXPECT_EQ(FormatUserFacingError(StreamFailure(server.BaseURL(), netutil::ClientOptions{})),
            "agentchat: openai http 404 Not Found: The model `gpt-9` does not exist");
  server.Enqueue(Reply::Body(503, R"({"message":"maintenance until 10:00"})"));
  EXPECT_EQ(FormatUserFacingError(StreamFailure(server.BaseURL(), netutil::ClientOptions{}, /*anthropic=*/true)),
            i18n::T("agentchat.error.upstream") + " (maintenance until 10:00)");
  // No JSON reason: the text as it was.
  EXPECT_EQ(FormatUserFacingError(Error("agentchat: openai http 400 Bad Request nope")),
            "agentchat: openai http 400 Bad Request nope");
}

TEST_F(ErrorTexts, OtherLocales) {
  EXPECT_EQ(Text("agentchat.error.timeout", i18n::kJa),
            "接続がタイムアウトしました。ネットワークまたはプロキシ設定を確認して再試行してください。");
  EXPECT_EQ(Text("agentchat.error.upstream", i18n::kZhHant), "服務暫時無法使用（上游閘道異常），請稍後點擊重試。");
  EXPECT_TRUE(Text(kOperatorViewHeaderKey, i18n::kJa).ends_with(" " + std::string(kOperatorViewHeaderEn)));
}

}  // namespace
}  // namespace kolu::agentchat::context
