/*
 * Connects an SDK client to the desktop program over a Unix socket or a loopback TCP endpoint read
 * from an endpoint file, and runs newline-delimited JSON-RPC 2.0 calls over that connection.
 * DialPlatform tries a named or endpoint-listed socket first and falls back to TCP; every dial
 * builds its Client through New. New either authenticates with auth.token at once or queues the
 * token line to lead the first request. CallRaw serializes calls through gate_, CallLocked writes
 * one request, and ReadReply reads frames until one with the matching id arrives. A transport
 * error, time-out or malformed reply drops the connection through ResetConn, so later calls report
 * a closed client.
 */
#include "sdk/client/client.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "sdk/wire/conn.h"

namespace kolu::sdk::client {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::unexpected<CallError> Text(std::string t) { return std::unexpected(CallError{std::nullopt, std::move(t)}); }
std::unexpected<CallError> Rpc(wire::RpcError e) { return std::unexpected(CallError{std::move(e), {}}); }
std::unexpected<CallError> FromError(const Error& e) { return Text(e.Message()); }

constexpr std::string_view kClientClosed = "sdk: client closed";
constexpr std::string_view kDeadline = "context deadline exceeded";
// Cap on frames with other ids that may arrive while one reply is awaited.
constexpr int kMaxUnsolicited = 1024;

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Names of the desktop program's socket: an existing Unix socket file, or the
// pipe form \\.\pipe\kolu-sdk-<tag> of other systems, mapped to this tag's socket.
std::string PipeSocketPath(const DialOptions& opts) {
  // The pipe form maps its sanitized tag to a socket path in the data folder resolved from opts,
  // or in an empty folder when that fails. Any other text starting with two backslashes gives an
  // empty result, and plain text counts only if stat finds a socket there.
  std::string_view s = opts.socket;
  if (s.size() >= 2 && s.substr(0, 2) == "\\\\") {
    constexpr std::string_view kPrefix = "\\\\.\\pipe\\kolu-sdk-";
    if (!s.starts_with(kPrefix)) return {};
    std::string tag(s.substr(kPrefix.size()));
    auto dir = wire::ResolveDataDirForTag(opts.data_dir, opts.tag);
    return wire::SocketPathForTag(wire::SanitizeTag(tag), dir ? *dir : "");
  }
  struct stat st {};
  if (!s.empty() && ::stat(opts.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return opts.socket;
  return {};
}

}  // namespace

std::string CallError::Text() const { return rpc ? rpc->Text() : text; }

bool LoopbackDialPath(std::string_view socket) {
  if (base::ToLowerASCII(socket).ends_with(".json")) return true;
  std::string host, port;
  if (!wire::SplitHostPort(socket, host, port)) return false;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

CallResult<wire::Endpoint> LoadEndpoint(const DialOptions& opts) {
  std::string file = opts.endpoint_path;
  if (file.empty() && EndsWith(opts.socket, ".json")) file = opts.socket;
  std::optional<std::string> override_addr;
  if (file.empty() && LoopbackDialPath(opts.socket) && !EndsWith(opts.socket, ".json")) override_addr = opts.socket;
  if (file.empty()) {
    auto dir = wire::ResolveDataDirForTag(opts.data_dir, opts.tag);
    if (!dir) return FromError(dir.error());
    file = (fs::path(*dir) / wire::kEndpointFileName).string();
  }
  // The endpoint file is small; a huge one is not ours.
  auto text = base::ReadRegularFile(file, 1'048'576);
  // Distinguishes an oversized file and an OS error (shown with strerror) from other read
  // failures.
  if (!text) {
    if (text.error().Is(base::kTooLarge)) return Text("sdk: endpoint file too large: " + file);
    if (int e = text.error().SysErrno(); e != 0) return Text(fmt::format("open {}: {}", file, std::strerror(e)));
    return FromError(text.error());
  }
  auto ep = wire::DecodeEndpoint(*text);
  if (!ep) return FromError(ep.error());
  if (override_addr) ep->addr = *override_addr;
  return *ep;
}

// reader_ reads from *conn_; both are later copied as shared pointers by CallLocked.
Client::Client(std::unique_ptr<wire::Conn> conn, wire::Duration timeout)
    : conn_(std::move(conn)), timeout_(wire::NormalizeFallback(timeout)) {
  reader_ = std::make_shared<wire::FrameReader>(*conn_);
}

Client::~Client() { (void)Close(); }

namespace {

// A connection the options lead to and the token it takes.
struct Dialed {
  std::unique_ptr<wire::Conn> conn;
  std::string token;
};

// True only for an object whose "authenticated" is the boolean true.
bool AuthReplyAccepted(const json& r) {
  auto a = r.is_object() ? r.find("authenticated") : r.end();
  return r.is_object() && a != r.end() && a->is_boolean() && a->get<bool>();
}

// The socket named by the --socket text.
CallResult<Dialed> DialNamedSocket(const DialOptions& opts, wire::Duration timeout) {
  // The endpoint file is read only for its token, with the socket text cleared so it is neither a
  // file name nor an address override.
  std::string path = PipeSocketPath(opts);
  if (path.empty()) return Text("sdk: not a socket: " + opts.socket);
  auto conn = wire::DialUnix(path, timeout);
  if (!conn) return FromError(conn.error());
  DialOptions ep_opts = opts;
  ep_opts.socket.clear();  // a socket path is never an address override
  auto ep = LoadEndpoint(ep_opts);
  if (!ep) return std::unexpected(ep.error());
  return Dialed{std::move(*conn), ep->token};
}

CallResult<Dialed> DialTCPEndpoint(const DialOptions& opts, wire::Duration timeout) {
  DialOptions ep_opts = opts;
  // A socket path in the socket text would otherwise be read as an address or a file.
  if (!PipeSocketPath(opts).empty()) ep_opts.socket.clear();
  auto ep = LoadEndpoint(ep_opts);
  if (!ep) return std::unexpected(ep.error());
  if (ep->addr.size() < 10 || !ep->addr.starts_with("127.0.0.1:")) return Text("refusing non-loopback sdk endpoint");
  if (ep->token.empty()) return Text("sdk endpoint is missing an auth token");
  auto conn = wire::DialTCP(ep->addr, timeout);
  if (!conn) return FromError(conn.error());
  return Dialed{std::move(*conn), ep->token};
}

// DialPlatform's first choice: the named socket, else (without an address
// override) the socket the endpoint file names. Null when there is none to
// try; an error only when the endpoint file cannot be read.
CallResult<std::optional<Dialed>> DialPreferredSocket(const DialOptions& opts, wire::Duration timeout) {
  // A failed dial of the named socket gives null so the caller falls back to TCP.
  if (!PipeSocketPath(opts).empty()) {
    auto d = DialNamedSocket(opts, timeout);
    if (!d) return std::nullopt;
    return std::optional<Dialed>(std::move(*d));
  }
  // Without an address override, the socket the endpoint file names comes
  // first (no TCP handshake); TCP stays the fallback when it is gone.
  bool address_given = !opts.socket.empty() && !EndsWith(base::ToLowerASCII(opts.socket), ".json");
  if (address_given) return std::nullopt;
  auto ep = LoadEndpoint(opts);
  if (!ep) return std::unexpected(ep.error());
  struct stat st {};
  // The listed socket must exist and be a socket; otherwise TCP is tried.
  if (ep->pipe.empty() || ::stat(ep->pipe.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  auto conn = wire::DialUnix(ep->pipe, timeout);
  if (!conn) return std::nullopt;
  return std::optional<Dialed>(Dialed{std::move(*conn), ep->token});
}

}  // namespace

// With an empty token no authentication happens. With await_auth, the auth call waits for its
// reply within the client time-out, and a failure closes the client before the error returns.
CallResult<std::unique_ptr<Client>> Client::New(std::unique_ptr<wire::Conn> conn, wire::Duration timeout,
                                                const std::string& token, bool await_auth) {
  std::unique_ptr<Client> c(new Client(std::move(conn), timeout));
  if (token.empty()) return c;
  json params = {{"token", token}};
  if (!await_auth) {
    c->auth_line_ = R"({"jsonrpc":"2.0","id":"auth","method":"auth.token","params":)" + wire::Encode(params) + "}\n";
    c->auth_pending_ = true;
    return c;
  }
  // auth=true sends the id "auth" and leaves any queued token line alone.
  auto r = c->CallLocked("auth.token", true, wire::Encode(params), TimePoint::max());
  if (!r) {
    c->Close();
    return std::unexpected(r.error());
  }
  if (!AuthReplyAccepted(*r)) {
    c->Close();
    return Rpc(wire::RpcError{wire::kCodeAuthFailed, "auth failed", {}});
  }
  return c;
}

// Any failure of New on the preferred socket, including refused authentication, falls through to
// the loopback dial.
CallResult<std::unique_ptr<Client>> Client::DialPlatform(const DialOptions& opts) {
  wire::Duration timeout = wire::ResolveTimeout(opts.timeout);
  auto first = DialPreferredSocket(opts, timeout);
  if (!first) return std::unexpected(first.error());
  if (*first) {
    if (auto c = New(std::move((*first)->conn), timeout, (*first)->token)) return c;
  }
  return DialLoopback(opts);
}

// Only the named socket is tried; there is no fallback.
CallResult<std::unique_ptr<Client>> Client::DialPipe(const DialOptions& opts) {
  wire::Duration timeout = wire::ResolveTimeout(opts.timeout);
  auto d = DialNamedSocket(opts, timeout);
  if (!d) return std::unexpected(d.error());
  return New(std::move(d->conn), timeout, d->token);
}

CallResult<std::unique_ptr<Client>> Client::DialLoopback(const DialOptions& opts) {
  wire::Duration timeout = wire::ResolveTimeout(opts.timeout);
  auto d = DialTCPEndpoint(opts, timeout);
  if (!d) return std::unexpected(d.error());
  return New(std::move(d->conn), timeout, d->token);
}

// Builds a fresh client for each attempt, with the token deferred so token and request leave in
// one write, and closes it after the call.
CallResult<json> Client::CallOnce(const DialOptions& opts, std::string_view method, std::string_view params_json,
                                  TimePoint deadline) {
  wire::Duration timeout = wire::ResolveTimeout(opts.timeout);
  auto call = [&](Dialed d, bool& refused) -> CallResult<json> {
    auto c = New(std::move(d.conn), timeout, d.token, /*await_auth=*/false);
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->CallRaw(method, params_json, deadline);
    // Only a refused token moves on: after a lost connection or a time-out
    // the server may still run the request it was sent.
    refused = (*c)->auth_refused_;
    (*c)->Close();
    return r;
  };
  auto first = DialPreferredSocket(opts, timeout);
  if (!first) return std::unexpected(first.error());
  if (*first) {
    bool refused = false;
    auto r = call(std::move(**first), refused);
    if (!refused) return r;
  }
  // Also reached when there is no preferred socket to try.
  auto d = DialTCPEndpoint(opts, timeout);
  if (!d) return std::unexpected(d.error());
  bool refused = false;
  return call(std::move(*d), refused);
}

// A null params pointer leaves out the "params" member.
CallResult<json> Client::Call(std::string_view method, const json* params, TimePoint deadline) {
  return CallRaw(method, params ? wire::Encode(*params) : std::string(), deadline);
}

// The deadline and closed_ are checked before waiting on gate_, and closed_ again after, because
// Close may run while a caller waits. An infinite deadline waits on the lock without limit.
CallResult<json> Client::CallRaw(std::string_view method, std::string_view params_json, TimePoint deadline) {
  if (deadline != TimePoint::max() && std::chrono::steady_clock::now() >= deadline) return Text(std::string(kDeadline));
  if (closed_.load()) return Text(std::string(kClientClosed));
  bool locked = deadline == TimePoint::max() ? (gate_.lock(), true) : gate_.try_lock_until(deadline);
  if (!locked) return Text(std::string(kDeadline));
  std::lock_guard gate(gate_, std::adopt_lock);
  if (closed_.load()) return Text(std::string(kClientClosed));
  return CallLocked(method, false, params_json, deadline);
}

// Does not set closed_, but with conn_ null every later CallLocked reports the closed client.
void Client::ResetConn() {
  std::lock_guard lock(conn_mu_);
  if (conn_) conn_->Shutdown();
  conn_.reset();
  reader_.reset();
}

// The shared pointers are copied under conn_mu_, so a concurrent Close or ResetConn cannot destroy
// the connection mid-call.
CallResult<json> Client::CallLocked(std::string_view method, bool auth, std::string_view params_json,
                                    TimePoint deadline) {
  std::shared_ptr<wire::Conn> conn;
  std::shared_ptr<wire::FrameReader> reader;
  {
    std::lock_guard lock(conn_mu_);
    conn = conn_;
    reader = reader_;
  }
  if (!conn || !reader || closed_.load()) return Text(std::string(kClientClosed));
  auto now = std::chrono::steady_clock::now();
  // Example: timeout_ of 30 s with a deadline 2 s away gives a 2 s budget for the write and
  // another for the reply.
  wire::Duration budget = timeout_;
  if (deadline != TimePoint::max()) {
    auto left = deadline - now;
    if (left <= decltype(left)::zero()) return Text(std::string(kDeadline));
    budget = std::min<wire::Duration>(budget, left);
  }
  budget = wire::NormalizeFallback(budget);
  uint64_t n = ++next_;
  // Replies are matched on JSON-encoded ids, so the auth id carries its quotes; numeric ids rise
  // with each call.
  std::string id = auth ? "\"auth\"" : std::to_string(n);
  // A token still to be sent leads the request, in the same write.
  std::string line = auth ? std::string() : std::move(auth_line_);
  // Clearing the queued line means the token is sent once, even if this write fails.
  auth_line_.clear();
  line += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":)";
  base::AppendJSONString(line, method);
  if (!params_json.empty()) {
    line += R"(,"params":)";
    line += params_json;
  }
  line += '}';
  conn->ArmWrite(budget);
  if (auto st = wire::WriteLine(*conn, std::move(line)); !st) {
    ResetConn();
    return FromError(st.error());
  }
  // Measured after the write, so the reply gets the full budget.
  auto reply_deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
  if (auth_pending_ && !auth) {
    // The token went out ahead of this request: its reply comes first.
    auth_pending_ = false;
    auto a = ReadReply(*conn, *reader, "\"auth\"", reply_deadline);
    if (!a || !AuthReplyAccepted(*a)) {
      // The server answered the token with a refusal (not a lost
      // connection): it ran nothing, so the call may go elsewhere.
      auth_refused_ = a ? true : a.error().rpc.has_value();
      ResetConn();
      if (!a) return std::unexpected(a.error());
      return Rpc(wire::RpcError{wire::kCodeAuthFailed, "auth failed", {}});
    }
  }
  return ReadReply(*conn, *reader, id, reply_deadline);
}

CallResult<json> Client::ReadReply(wire::Conn& conn, wire::FrameReader& reader, const std::string& id,
                                   TimePoint reply_deadline) {
  int unsolicited = 0;
  for (;;) {
    if (closed_.load()) return Text(std::string(kClientClosed));
    if (std::chrono::steady_clock::now() >= reply_deadline) {
      ResetConn();
      return Text(std::string(kDeadline));
    }
    // The deadline is re-armed before each frame, so skipped frames count against the same reply
    // deadline.
    conn.SetReadDeadline(reply_deadline);
    auto frame = reader.ReadFrame();
    if (!frame) {
      if (closed_.load()) return Text(std::string(kClientClosed));
      ResetConn();
      // A read time-out reports the deadline text rather than the transport error.
      if (frame.error().Is(base::kTimeout)) return Text(std::string(kDeadline));
      return FromError(frame.error());
    }
    json reply;
    if (!base::ParseJSONBounded(*frame, reply) || !reply.is_object()) {
      ResetConn();
      return Rpc(wire::ParseError());
    }
    // Example: id 7 encodes as "7" and the auth id as "\"auth\""; a frame with no id gives "" and
    // never matches.
    std::string got_id = reply.contains("id") ? wire::Encode(reply["id"]) : "";
    if (got_id == id) {
      // A null "error" counts as absent. A well-formed error keeps the connection; missing code or
      // message keep RpcError's defaults, and "data" is kept as encoded JSON text.
      if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) {
        if (!e->is_object()) {
          ResetConn();
          return Rpc(wire::ParseError());
        }
        wire::RpcError err;
        if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) err.code = c->get<int>();
        if (auto m = e->find("message"); m != e->end() && m->is_string()) err.message = m->get<std::string>();
        if (auto d = e->find("data"); d != e->end()) err.data = wire::Encode(*d);
        return Rpc(std::move(err));
      }
      if (auto r = reply.find("result"); r != reply.end()) return *r;
      // A matched reply with neither error nor result gives JSON null.
      return json(nullptr);
    }
    // The 1025th unmatched frame drops the connection.
    if (++unsolicited > kMaxUnsolicited) {
      ResetConn();
      return Rpc(wire::RpcError{wire::kCodeParseError, "too many unsolicited frames", {}});
    }
  }
}

// The compare-exchange makes repeated or concurrent closes no-ops. Shutdown happens outside
// conn_mu_, and a call whose read fails afterwards reports the closed client because of the
// closed_ checks in ReadReply.
Status Client::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return {};
  std::shared_ptr<wire::Conn> conn;
  {
    std::lock_guard lock(conn_mu_);
    conn = std::move(conn_);
    reader_.reset();
  }
  if (conn) conn->Shutdown();
  return {};
}

}  // namespace kolu::sdk::client
