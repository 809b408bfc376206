/*
 * Implements the streamable HTTP transport, where each JSON-RPC request or notification is one
 * POST. The reply is either a plain JSON body or an event stream, from which the last data payload
 * is taken. BuildPost assembles every request from the client's configuration, expanding
 * environment references in the token and headers only for allowed names. The session id a server
 * returns is stored under a mutex and echoed on later posts. ContextStop turns a call context's
 * stop and deadline into the stop token the transport is given.
 */
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "agentchat/mcp/mcp.h"
#include "agentchat/mcp/mcp_internal.h"
#include "base/text.h"
#include "netutil/http.h"

namespace kolu::agentchat::mcp {
namespace {

using Json = nlohmann::json;
// Reply bodies are read up to 1 MiB, failed or ignored replies are drained up to 4096 bytes, and
// one event-stream line may be up to 2 MiB.
constexpr size_t kMaxBody = 1u << 20;
constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kMaxSSELine = 2u << 20;

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Uppercases the first letter and each letter right after '-', and lowercases the rest, so
// "x-api-KEY" becomes "X-Api-Key". Other characters pass unchanged.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// A stop token that also fires at the context's deadline.
class ContextStop {
 public:
  // If ctx.stop is already stopped, the callback fires during construction, so source_ must be
  // declared, and thus built, before forward_.
  explicit ContextStop(const CallContext& ctx) : forward_(ctx.stop, [this] { source_.request_stop(); }) {
    if (ctx.deadline) {
      // The predicate never holds, so wait_until returns false both at the deadline and when the
      // jthread is asked to stop on destruction. Checking the token tells the two apart, so only a
      // real deadline stops the call.
      timer_ = std::jthread([this, deadline = *ctx.deadline](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        if (!cv.wait_until(lk, st, deadline, [] { return false; })) {
          if (!st.stop_requested()) source_.request_stop();
        }
      });
    }
  }
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> forward_;
  // Declared last so it is destroyed first: the jthread requests stop and joins before source_ is
  // destroyed.
  std::jthread timer_;
};

}  // namespace

// Unknown or unset variables expand to an empty string. A braced name is taken exactly as written,
// up to the first '}'.
std::string ExpandAllowedEnv(std::string_view text, const std::set<std::string>& allowed) {
  std::string out;
  auto value_of = [&](const std::string& name) -> std::string {
    if (!allowed.contains(name)) return {};
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // A '$' at the end of the text, or followed by anything but '{' or a name start, is kept
    // literally, so "cost $5 and $" stays as it is.
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      // Without a closing brace only the '$' is copied here, and later turns copy the rest, such
      // as "{unclosed", unchanged.
      if (close == std::string_view::npos) {
        out.push_back(text[i]);
        continue;
      }
      out += value_of(std::string(text.substr(i + 2, close - i - 2)));
      i = close;
    } else if (IsNameStart(text[i + 1])) {
      size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      out += value_of(std::string(text.substr(i + 1, end - i - 1)));
      // end points past the name, so the loop's ++i lands on the first character after it; in
      // "$TOKEN!" the '!' is kept.
      i = end - 1;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Only event: and data: fields are read; comments and id and retry lines are ignored. Field values
// are fully trimmed, not just stripped of one leading space.
Result<std::vector<SSEEvent>> ParseSSEEvents(std::string_view body) {
  std::vector<SSEEvent> events;
  SSEEvent cur;
  auto flush = [&] {
    if (!cur.Event.empty() || !cur.Data.empty()) events.push_back(cur);
    cur = {};
  };
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // The length check runs on the raw line, before a trailing CR is removed.
    if (line.size() > kMaxSSELine) return Fail("agentchat: event stream line too long", base::kTooLarge);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends an event, and the final flush below also keeps a last event that has no
    // blank line after it. Events with neither field are dropped.
    if (line.empty()) {
      flush();
    } else if (line.starts_with("event:")) {
      cur.Event = std::string(base::TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      if (!cur.Data.empty()) cur.Data += "\n";
      cur.Data += base::TrimSpace(line.substr(5));
    }
  }
  flush();
  return events;
}

MCPHTTPClient::MCPHTTPClient() = default;
MCPHTTPClient::~MCPHTTPClient() = default;

std::string MCPHTTPClient::SessionID() const {
  std::lock_guard lk(session_mu_);
  return session_id_;
}

// Empty ids are ignored, so a reply without the header keeps the existing session.
void MCPHTTPClient::SetSessionID(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(session_mu_);
  session_id_ = id;
}

// A configured HTTP client is used as is. Otherwise a default with a 15 s timeout is created once,
// under default_mu_, on first need.
std::shared_ptr<netutil::HttpClient> MCPHTTPClient::Transport() {
  if (HTTP) return HTTP;
  std::lock_guard lk(default_mu_);
  if (!default_http_) default_http_ = netutil::NewDirectHTTPClient(std::chrono::seconds(15));
  return default_http_;
}

namespace {

netutil::HttpRequest BuildPost(const MCPHTTPClient& c, const std::string& session, std::string body) {
  netutil::HttpRequest req;
  req.method = "POST";
  // Trailing slashes are stripped below, so "/mcp//" posts to "/mcp".
  std::string url = c.BaseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  req.url = std::move(url);
  req.body = std::move(body);
  // Expanded secrets go only to the configured endpoint, never along a redirect.
  req.follow_redirects = false;
  netutil::SetHeader(req.headers, "Content-Type", "application/json");
  netutil::SetHeader(req.headers, "Accept", "application/json, text/event-stream");
  if (!session.empty()) netutil::SetHeader(req.headers, "Mcp-Session-Id", session);
  // The token is expanded and then trimmed; if nothing is left, no Authorization header is sent.
  std::string token(base::TrimSpace(ExpandAllowedEnv(c.BearerToken, c.EnvAllow)));
  if (!token.empty()) netutil::SetHeader(req.headers, "Authorization", "Bearer " + token);
  // Configured headers are set after the standard ones. Names that are blank after trimming are
  // skipped, and the rest are written in canonical case.
  for (const auto& [name, value] : c.Headers) {
    std::string_view trimmed = base::TrimSpace(name);
    if (trimmed.empty()) continue;
    netutil::SetHeader(req.headers, CanonicalHeaderName(trimmed), ExpandAllowedEnv(value, c.EnvAllow));
  }
  return req;
}

}  // namespace

Result<std::string> MCPHTTPClient::PostRPC(const CallContext& ctx, const std::string& method, const Json& params) {
  // Ids start at 1 and stay distinct per client even across threads, since the counter is atomic.
  const int64_t id = ++next_id_;
  std::string body;
  try {
    // nlohmann's dump throws on strings that are not valid UTF-8, so encoding can fail here.
    body = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
  } catch (const Json::exception& e) {
    return Fail(std::string("agentchat: mcp encode: ") + e.what());
  }
  ContextStop stop(ctx);
  auto resp = Transport()->Do(stop.Token(), BuildPost(*this, SessionID(), std::move(body)));
  if (!resp) return Fail(resp.error());
  auto& r = **resp;
  // The session id is taken from every response, error statuses included, before the status is
  // looked at.
  SetSessionID(std::string(base::TrimSpace(r.Header("Mcp-Session-Id"))));
  // The error body is drained but not reported, so the message holds only the status text, for
  // example "agentchat: mcp http 404 Not Found".
  if (r.Status() < 200 || r.Status() > 299) {
    (void)r.ReadAll(kMaxErrorBody);
    r.Close();
    return Fail("agentchat: mcp http " + r.StatusText());
  }
  auto data = r.ReadAll(kMaxBody);
  r.Close();
  if (!data) return Fail(data.error());
  std::string message;
  // For an event stream the last event with data is the reply. If no event has data, message stays
  // empty and fails to decode below.
  if (r.Header("Content-Type").find("text/event-stream") != std::string::npos) {
    auto events = ParseSSEEvents(*data);
    if (!events) return Fail(events.error());
    for (const auto& ev : *events) {
      if (!ev.Data.empty()) message = ev.Data;
    }
  } else {
    message = std::move(*data);
  }
  auto msg = acp::DecodeRPCMsg(message);
  if (!msg) return Fail("agentchat: mcp reply does not decode", base::kCorrupt);
  if (msg->HasError) return Fail(acp::RPCError(msg->ErrorCode, msg->ErrorMessage));
  return msg->Result;
}

// A notification carries no id. Its reply body is drained and its status code is not examined, so
// only a transport failure is returned.
Status MCPHTTPClient::PostNotification(const CallContext& ctx, const std::string& method, const Json& params) {
  std::string body;
  try {
    body = Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
  } catch (const Json::exception& e) {
    return Fail(std::string("agentchat: mcp encode: ") + e.what());
  }
  ContextStop stop(ctx);
  auto resp = Transport()->Do(stop.Token(), BuildPost(*this, SessionID(), std::move(body)));
  if (!resp) return Fail(resp.error());
  (void)(*resp)->ReadAll(kMaxErrorBody);
  (*resp)->Close();
  return {};
}

// A missing or undecodable serverInfo gives an empty name rather than an error, and the status of
// the initialized notification is discarded.
Result<std::string> MCPHTTPClient::Initialize(const CallContext& ctx) {
  auto raw = PostRPC(ctx, "initialize", internal::InitializeParams());
  if (!raw) return Fail(raw.error());
  std::string name = internal::ServerName(*raw).value_or("");
  (void)PostNotification(ctx, "notifications/initialized", Json::object());
  return name;
}

Result<std::vector<MCPTool>> MCPHTTPClient::ListTools(const CallContext& ctx) {
  return internal::ListToolPages([&](const Json& params) { return PostRPC(ctx, "tools/list", params); });
}

Result<std::string> MCPHTTPClient::CallToolHTTP(const CallContext& ctx, const std::string& name,
                                                const std::string& arguments) {
  // As on stdio, the Trusted check comes before the arguments are parsed.
  if (!Trusted.load()) return Fail(std::string(kNotTrustedText), kNotTrusted);
  auto args = internal::ArgumentsObject(arguments);
  if (!args) return Fail(args.error());
  return PostRPC(ctx, "tools/call", Json{{"name", name}, {"arguments", *args}});
}

}  // namespace kolu::agentchat::mcp
