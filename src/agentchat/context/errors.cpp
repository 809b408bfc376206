#include "agentchat/context/errors.h"

#include <array>

#include <nlohmann/json.hpp>

#include "agentchat/context/text_util.h"
#include "agentchat/providers/wire.h"
#include "base/json_read.h"
#include "base/text.h"
#include "netutil/neterr.h"

namespace kolu::agentchat::context {

const i18n::Entries& AgentTexts() {
  static const i18n::Entries kEntries = {
      {std::string(kOperatorViewHeaderKey),
       {std::string(kOperatorViewHeaderEn),
        "操作者视图快照（只读上下文，可见性不是写入授权）。 " + std::string(kOperatorViewHeaderEn),
        "操作者視圖快照（唯讀內容，可見性不是寫入授權）。 " + std::string(kOperatorViewHeaderEn),
        "オペレータービュー（読み取り専用。可視性は書き込み権限ではない）。 " + std::string(kOperatorViewHeaderEn)}},
      {"agentchat.error.dns",
       {"Unable to reach the service (DNS lookup failed) after trying fallback routes. Check your network, DNS, or "
        "system proxy settings and retry.",
        "无法连接到服务（域名解析失败），已自动尝试备用线路仍未连通。请检查网络连接、DNS 或系统代理设置后重试。",
        "無法連線至服務（網域名稱解析失敗），已自動嘗試備用線路仍未連通。請檢查網路連線、DNS 或系統代理設定後重試。",
        "代替ルートを試行しましたがサービスに接続できませんでした（DNS "
        "解決に失敗）。ネットワーク・DNS・システムプロキシ設定を確認して再試行してください。"}},
      {"agentchat.error.proxy",
       {"Proxy connection failed. Check your system proxy or HTTP_PROXY settings and retry.",
        "代理服务器连接失败，请检查系统代理或 HTTP_PROXY 设置后重试。",
        "代理伺服器連線失敗，請檢查系統代理或 HTTP_PROXY 設定後重試。",
        "プロキシサーバーへの接続に失敗しました。システムプロキシまたは HTTP_PROXY "
        "設定を確認して再試行してください。"}},
      {"agentchat.error.tls",
       {"Secure TLS handshake failed. Check your system clock, proxy, or firewall settings and retry.",
        "安全连接（TLS）握手失败，请检查系统时间、代理或防火墙设置后重试。",
        "安全連線（TLS）交握失敗，請檢查系統時間、代理或防火牆設定後重試。",
        "安全な TLS "
        "ハンドシェイクに失敗しました。システム時刻・プロキシ・ファイアウォール設定を確認して再試行してください。"}},
      {"agentchat.error.timeout",
       {"Connection timed out. Check your network or proxy settings and retry.",
        "请求连接超时，请检查网络稳定性或代理设置后重试。", "請求連線逾時，請檢查網路穩定性或代理設定後重試。",
        "接続がタイムアウトしました。ネットワークまたはプロキシ設定を確認して再試行してください。"}},
      {"agentchat.error.network",
       {"Network connection interrupted or unreachable. Check your network or proxy settings and retry.",
        "网络连接中断或无法建立连接，请检查网络与代理状态后重试。",
        "網路連線中斷或無法建立連線，請檢查網路與代理狀態後重試。",
        "ネットワーク接続が中断されたか到達できませんでした。ネットワークとプロキシの状態を確認して再試行してください"
        "。"}},
      {"agentchat.error.upstream",
       {"Service is temporarily unavailable (upstream gateway error). Please retry shortly.",
        "服务暂时不可用（上游网关异常），请稍后点击重试。", "服務暫時無法使用（上游閘道異常），請稍後點擊重試。",
        "サービスが一時的に利用できません（アップストリームゲートウェイエラー）。しばらくしてから再試行してください"
        "。"}},
      {"agentchat.error.auth",
       {"Authentication failed (session expired or invalid API key). Please sign in again or check your API key.",
        "认证失败（登录态已过期或密钥无效），请重新登录 Brisel 账号或检查 API 密钥。",
        "認證失敗（登入狀態已過期或金鑰無效），請重新登入 Brisel 帳號或檢查 API 金鑰。",
        "認証に失敗しました（セッション期限切れまたは無効な API キー）。再ログインするか API "
        "キーを確認してください。"}},
      {"agentchat.error.emptyAnswer",
       {"The model ran tools but ended without an answer. Retry, or ask again in other words.",
        "模型运行了工具，但没有给出回答。请重试，或换一种说法再问。",
        "模型執行了工具，但沒有給出回答。請重試，或換個說法再問。",
        "モデルはツールを実行しましたが、回答せずに終了しました。再試行するか、言い方を変えて聞いてください。"}},
      {"agentchat.error.loopGuard",
       {"Stopped: the same tool call kept failing. Check the tool results above, then retry.",
        "已停止：同一个工具调用反复失败。请查看上方的工具结果后重试。",
        "已停止：同一個工具呼叫反覆失敗。請查看上方的工具結果後重試。",
        "停止しました：同じツール呼び出しが失敗し続けました。上のツール結果を確認してから再試行してください。"}},
  };
  return kEntries;
}

void RegisterAgentTexts() { i18n::Register(AgentTexts()); }

namespace {

// "post \"http..." / "get \"http...": the form in which a failed request names its method and URL.
bool NamesFailedRequest(std::string_view lower) {
  for (std::string_view method : {"post \"http", "get \"http"})
    if (lower.starts_with(method)) return true;
  return false;
}

// The reason a server wrote in the JSON body of an error reply ("error.message",
// a text "error", "message" or "detail"); empty when there is none.
std::string ServerMessage(std::string_view raw) {
  const size_t brace = raw.find('{');
  if (brace == std::string_view::npos) return {};
  nlohmann::json doc;
  if (!base::ParseJSONBounded(raw.substr(brace), doc) || !doc.is_object()) return {};
  auto text_at = [](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? base::TrimSpaceCopy(it->get_ref<const std::string&>()) : "";
  };
  if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
    if (std::string m = text_at(*e, "message"); !m.empty()) return m;
  }
  for (const char* key : {"error", "message", "detail"})
    if (std::string m = text_at(doc, key); !m.empty()) return m;
  return {};
}

// A class text with the server's own reason after it, when the reply gave one.
std::string WithServerMessage(std::string text, std::string_view raw) {
  if (std::string m = ServerMessage(raw); !m.empty()) text += " (" + m + ")";
  return text;
}

}  // namespace

std::string FormatUserFacingError(const Error* err) {
  if (err == nullptr) return {};
  if (auto quota = providers::QuotaFromError(*err)) return quota->Error();

  const std::string raw(base::TrimSpace(err->Message()));
  const std::string lower = base::ToLowerASCII(raw);

  if (netutil::IsDNSError(err)) return i18n::T("agentchat.error.dns");
  if (netutil::IsProxyError(err)) return i18n::T("agentchat.error.proxy");
  if (err->Is(netutil::kCertError) || text::ContainsAny(lower, {"x509:", "tls:"}))
    return i18n::T("agentchat.error.tls");
  if (err->Is(netutil::kNetTimeout) ||
      text::ContainsAny(lower, {"i/o timeout", "client.timeout", "context deadline exceeded", "tls handshake timeout",
                                "awaiting headers"}))
    return i18n::T("agentchat.error.timeout");
  if (err->Is(netutil::kNetOpError) || err->Is(netutil::kEOF) ||
      text::ContainsAny(lower, {"dial tcp", "connection refused", "connection reset", "connectex", "unexpected eof",
                                "broken pipe", "network is unreachable"}) ||
      NamesFailedRequest(lower))
    return i18n::T("agentchat.error.network");
  if (text::ContainsAny(lower, {"agentchat: openai http 50", "agentchat: anthropic http 50", "http 502 ", "http 503 ",
                                "http 504 ", "http 500 "}))
    return WithServerMessage(i18n::T("agentchat.error.upstream"), raw);
  if (text::ContainsAny(lower, {"agentchat: openai http 401", "agentchat: openai http 403",
                                "agentchat: anthropic http 401", "agentchat: anthropic http 403"}))
    return WithServerMessage(i18n::T("agentchat.error.auth"), raw);
  // Any other refusal of a model server: its status and its own reason, not the raw body.
  if (text::ContainsAny(lower, {"agentchat: openai http ", "agentchat: anthropic http "})) {
    if (std::string m = ServerMessage(raw); !m.empty())
      return base::TrimSpaceCopy(std::string_view(raw).substr(0, raw.find('{'))) + ": " + m;
  }
  return raw;
}

}  // namespace kolu::agentchat::context
