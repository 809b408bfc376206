/*
 * Implements the Agent Client Protocol client: each request method builds a JSON params object,
 * sends it over the LineRPC link with rpc_->Call, passes a failed reply through Wrap, and decodes
 * the reply's result text with ParseJSONBounded, mostly by defaulting members that are missing or
 * of another type. Prompting adds a per-session note listener to the link for the length of the
 * call, so streamed updates reach the caller while the reply is pending. mu_ guards the cached
 * agent info, the last turn summary and the request handlers, because the link's request callback
 * reads the handlers while other threads may replace them. Free helpers find agent programs, map
 * permission modes and parse session updates.
 */
#include "agentchat/acp/acp_client.h"
#include "base/json_fields.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/look_path.h"
#include "base/text.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;

using base::StringAt;

Json BlockJSON(const ACPBlock& b) {
  // The type is always written; every other member is sent only when non-empty, so a default block
  // with empty Text goes out as {"type":"text"} alone.
  Json out = {{"type", b.Type}};
  if (!b.Text.empty()) out["text"] = b.Text;
  if (!b.Data.empty()) out["data"] = b.Data;
  if (!b.MimeType.empty()) out["mimeType"] = b.MimeType;
  if (!b.URI.empty()) out["uri"] = b.URI;
  if (!b.Name.empty()) out["name"] = b.Name;
  return out;
}

// Returns an empty id when params do not decode or name no session, which the prompt listener
// treats as "deliver to every listener".
std::string NotificationSessionID(const std::string& params) {
  auto doc = ParseJSONBounded(params);
  if (!doc) return {};
  std::string id = StringAt(*doc, "sessionId");
  // The id is looked for at the top level first and then inside "update", so
  // {"update":{"sessionId":"s1"}} gives "s1".
  if (id.empty() && doc->contains("update")) id = StringAt((*doc)["update"], "sessionId");
  return id;
}

// An empty result falls back to the given id, but a non-empty result that does not decode fails as
// corrupt even when a fallback is given.
Result<std::string> SessionIDFrom(const std::string& result, const std::string& fallback) {
  std::string id;
  if (!result.empty()) {
    auto doc = ParseJSONBounded(result);
    if (!doc) return Fail("agentchat: session result does not decode", base::kCorrupt);
    id = StringAt(*doc, "sessionId");
  }
  if (id.empty()) id = fallback;
  // NewSessionWithMeta passes an empty fallback, so a reply without a sessionId ends up here as an
  // error.
  if (id.empty()) return Fail("agentchat: missing sessionId");
  return id;
}

Json MetaJSON(const ACPMeta& meta) {
  Json out = Json::object();
  for (const auto& [key, raw] : meta) {
    // Each meta value is raw JSON text; a value that does not parse is dropped without error, so
    // the "_meta" object can end up with fewer keys than the map.
    if (auto value = ParseJSONBounded(raw)) out[key] = std::move(*value);
  }
  return out;
}

// A list of strings at key; other elements are skipped.
std::vector<std::string> StringsAt(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Yields 0 for a non-object, a missing key, or a value that is not an integer, such as 3.5 or "3",
// so callers cannot tell absent from zero.
int64_t IntAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::vector<ACPTarget> DiscoverACP(const LookPathFn& look_path) {
  // Rows carry only name and arguments; the path is filled from the lookup, and the order here is
  // the order of the result.
  const std::vector<ACPTarget> table = {
      {"agy", "", {"acp", "--dangerously-skip-permissions=false"}},
      {"brisel-v1", "", {"agent", "stdio"}},
      {"grok", "", {"agent", "stdio"}},
      {"claude", "", {"acp"}},
      {"brisel", "", {"acp"}},
      {"opencode", "", {"acp"}},
      {"gemini", "", {"acp"}},
  };
  std::vector<ACPTarget> found;
  for (const auto& row : table) {
    // An injected lookup replaces base::LookPath, so a failing or empty lookup just drops that row
    // rather than failing discovery.
    auto path = look_path ? look_path(row.Name) : base::LookPath(row.Name);
    if (!path || path->empty()) continue;
    ACPTarget t = row;
    t.Path = *path;
    found.push_back(std::move(t));
  }
  return found;
}

Result<std::string> NormalizePermissionMode(const std::string& mode) {
  // Matching is on the trimmed, lower-cased text, so " AcceptEdits " becomes "accept-edits" and
  // "bypassPermissions" becomes "auto"; the canonical forms are what callers see.
  const std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "auto" || m == "plan" || m == "default") return m;
  if (m == "acceptedits" || m == "accept-edits") return std::string("accept-edits");
  if (m == "bypasspermissions") return std::string("auto");
  return Fail("agentchat: unknown permission mode", base::kInvalidArgument);
}

Result<std::string> WirePermissionMode(const std::string& target, const std::string& mode) {
  auto m = NormalizePermissionMode(mode);
  if (!m) return m;
  // Only targets whose trimmed, lower-cased name contains "brisel" get the camel-case wire names
  // back; for example target "Brisel-v1" with mode "auto" sends "bypassPermissions", while any
  // other target sends "auto".
  if (base::ToLowerASCII(base::TrimSpace(target)).find("brisel") != std::string::npos) {
    if (*m == "auto") return std::string("bypassPermissions");
    if (*m == "accept-edits") return std::string("acceptEdits");
  }
  return m;
}

std::string AuthenticationGuidance(const std::string& name) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n == "agy" || n == "antigravity") {
    return "Antigravity CLI needs your sign-in before starting an ACP session (-32000 Authentication required). "
           "Over SSH / headless: run `agy acp --login` in the terminal to complete terminal code login.";
  }
  if (n == "grok" || n == "grokbuild" || n == "grok-build") {
    return "Grok Build CLI needs your sign-in before starting an ACP session (-32000 Authentication required). "
           "Run `grok login` or set `XAI_API_KEY` in the terminal and try again.";
  }
  if (n == "brisel" || n == "brisel-v1") {
    return "Brisel CLI needs your sign-in before starting an ACP session (-32000 Authentication required). "
           "Run `brisel login` in the terminal and try again.";
  }
  // Names with no tailored text get a generic message that quotes the name as given, untrimmed.
  return "Authentication required for " + name + ". Please sign in via its official CLI and try again.";
}

std::optional<ACPSessionUpdate> ParseSessionUpdate(const std::string& params) {
  auto doc = ParseJSONBounded(params);
  // Returns nullopt when params do not decode, lack an object "update", or lack a "sessionUpdate"
  // kind; everything else is optional and left empty.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto uit = doc->find("update");
  if (uit == doc->end() || !uit->is_object()) return std::nullopt;
  const Json& u = *uit;
  ACPSessionUpdate out;
  out.Kind = StringAt(u, "sessionUpdate");
  if (out.Kind.empty()) return std::nullopt;
  if (auto c = u.find("content"); c != u.end()) {
    if (c->is_object()) out.Text = StringAt(*c, "text");
    // Array content is joined with newlines, taking each item's own "text" or else its nested
    // content's text; for [{"text":"a"},{"content":{"text":"b"}}] Output becomes "a\nb", and items
    // without text add nothing.
    if (c->is_array()) {
      for (const auto& item : *c) {
        if (!item.is_object()) continue;
        std::string piece = StringAt(item, "text");
        if (piece.empty() && item.contains("content")) piece = StringAt(item["content"], "text");
        if (piece.empty()) continue;
        if (!out.Output.empty()) out.Output += "\n";
        out.Output += piece;
      }
    }
  }
  out.ToolCallID = StringAt(u, "toolCallId");
  out.Title = StringAt(u, "title");
  out.ToolKind = StringAt(u, "kind");
  out.Status = StringAt(u, "status");
  if (auto r = u.find("rawInput"); r != u.end() && !r->is_null()) out.RawInput = r->dump();
  // rawOutput is used only when the content blocks gave no text; a string is taken as is and any
  // other JSON is kept as its serialized text.
  if (out.Output.empty()) {
    if (auto r = u.find("rawOutput"); r != u.end() && !r->is_null())
      out.Output = r->is_string() ? r->get<std::string>() : r->dump();
  }
  if (auto e = u.find("entries"); e != u.end() && e->is_array()) {
    // Steps are numbered 1, 2, 3 over object entries only, so a non-object entry in the list does
    // not use up a number.
    int n = 0;
    for (const auto& entry : *e) {
      if (!entry.is_object()) continue;
      out.PlanSteps.push_back({std::to_string(++n), StringAt(entry, "content"), StringAt(entry, "status")});
    }
  }
  if (out.Kind == "usage_update") {
    // Counts are read from a nested "usage" object when present, otherwise from the update itself.
    const Json* usage = u.contains("usage") && u["usage"].is_object() ? &u["usage"] : &u;
    providers::TokenUsage t;
    t.PromptTokens = IntAt(*usage, "inputTokens");
    t.CompletionTokens = IntAt(*usage, "outputTokens");
    t.CachedTokens = IntAt(*usage, "cachedReadTokens");
    t.CacheCreationTokens = IntAt(*usage, "cachedWriteTokens");
    t.TotalTokens = IntAt(*usage, "totalTokens");
    // Without a total the prompt and completion counts are combined with AddTokens, so inputTokens
    // 10 and outputTokens 5 give 15; Usage stays unset unless the total ends up positive.
    if (t.TotalTokens == 0) t.TotalTokens = providers::AddTokens(t.PromptTokens, t.CompletionTokens);
    if (t.TotalTokens > 0) out.Usage = t;
  }
  return out;
}

ACPClient::ACPClient(int read_fd, int write_fd) : rpc_(LineRPC::New(read_fd, write_fd)) {}

Error ACPClient::Wrap(const Error& err) const {
  auto code = RPCErrorCode(err);
  // Errors with no RPC code are returned unchanged; only agent protocol errors get the kACPError
  // code and possible guidance.
  if (!code) return err;
  std::string text = err.Message();
  if (*code == -32000 || base::ToLowerASCII(text).find("authentication required") != std::string::npos) {
    // Guidance is added for code -32000 or for text mentioning authentication, and an empty Target
    // falls back to the "agy" wording.
    text += ": " + AuthenticationGuidance(Target.empty() ? "agy" : Target);
  }
  return err.WrapAs(std::move(text), kACPError);
}

Result<ACPAgentInfo> ACPClient::Initialize(const CallContext& ctx) {
  Json params = {
      {"protocolVersion", 1},
      {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
      {"clientInfo", {{"name", "kolu"}, {"version", "5.7.26"}}}};
  // Capabilities advertise no file-system or terminal support, so a conforming agent should not
  // send those requests.
  auto reply = rpc_->Call(ctx, "initialize", params);
  if (!reply) return Fail(Wrap(reply.error()));
  auto doc = ParseJSONBounded(reply->Result);
  if (!doc || !doc->is_object()) return Fail("agentchat: initialize result does not decode", base::kCorrupt);
  ACPAgentInfo info;
  if (doc->contains("agentInfo")) info.Name = StringAt((*doc)["agentInfo"], "name");
  info.ProtocolVersion = static_cast<int>(IntAt(*doc, "protocolVersion"));
  // Extension capabilities are decoded again from the raw result text rather than from doc, and
  // fall back to defaults independently of the fields above.
  info.Capabilities = DecodeBriselACPCapabilities(reply->Result);
  if (auto m = doc->find("authMethods"); m != doc->end() && m->is_array()) {
    for (const auto& method : *m) {
      std::string name = StringAt(method, "name");
      // An auth method is listed by its name, else its id, and skipped if it has neither.
      if (name.empty()) name = StringAt(method, "id");
      if (!name.empty()) info.AuthMethods.push_back(std::move(name));
    }
  }
  // The info is cached only on success, so LastAgentInfo keeps the previous handshake's data after
  // a failed Initialize.
  std::lock_guard lk(mu_);
  agent_info_ = info;
  return info;
}

ACPAgentInfo ACPClient::LastAgentInfo() const {
  std::lock_guard lk(mu_);
  return agent_info_;
}

Result<std::string> ACPClient::NewSession(const CallContext& ctx, const std::string& cwd) {
  return NewSessionWithMeta(ctx, cwd, {});
}

Result<std::string> ACPClient::NewSessionWithMeta(const CallContext& ctx, const std::string& cwd, const ACPMeta& meta) {
  // No MCP servers are ever offered; "_meta" is sent only for a non-empty map.
  Json params{{"cwd", cwd}, {"mcpServers", Json::array()}};
  if (!meta.empty()) params["_meta"] = MetaJSON(meta);
  auto reply = rpc_->Call(ctx, "session/new", params);
  if (!reply) return Fail(Wrap(reply.error()));
  return SessionIDFrom(reply->Result, "");
}

std::optional<BriselTurnSummary> ACPClient::LastTurnSummary() const {
  std::lock_guard lk(mu_);
  return last_turn_summary_;
}

Result<std::vector<BriselCheckpointSummary>> ACPClient::ListCheckpoints(const CallContext& ctx,
                                                                        const std::string& session) {
  // A blank session id fails here with kInvalidArgument before any request is sent.
  if (base::TrimSpace(session).empty()) return Fail("agentchat: empty sessionId", base::kInvalidArgument);
  auto reply = rpc_->Call(ctx, "session/checkpoints", Json{{"sessionId", session}});
  if (!reply) return Fail(Wrap(reply.error()));
  std::vector<BriselCheckpointSummary> out;
  // An empty result, a JSON null, or a missing or null "checkpoints" all mean no checkpoints
  // rather than an error; only a non-object document or a non-array list is corrupt.
  if (reply->Result.empty()) return out;
  auto doc = ParseJSONBounded(reply->Result);
  if (doc && doc->is_null()) return out;
  if (!doc || !doc->is_object()) return Fail("agentchat: checkpoint list does not decode", base::kCorrupt);
  auto list = doc->find("checkpoints");
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array()) return Fail("agentchat: checkpoint list does not decode", base::kCorrupt);
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    BriselCheckpointSummary c;
    c.ID = StringAt(entry, "checkpointId");
    // Entries without "checkpointId" or "id" are skipped; the label falls back to "summary" and
    // then to the id, and files fall back to "paths".
    if (c.ID.empty()) c.ID = StringAt(entry, "id");
    if (c.ID.empty()) continue;
    c.Label = StringAt(entry, "label");
    if (c.Label.empty()) c.Label = StringAt(entry, "summary");
    if (c.Label.empty()) c.Label = c.ID;
    c.Files = StringsAt(entry, "files");
    if (c.Files.empty()) c.Files = StringsAt(entry, "paths");
    c.Turn = IntAt(entry, "turn");
    c.CreatedAt = StringAt(entry, "createdAt");
    out.push_back(std::move(c));
  }
  return out;
}

Result<BriselRewindResult> ACPClient::Rewind(const CallContext& ctx, const std::string& session,
                                             const std::string& checkpoint, bool dry_run) {
  if (base::TrimSpace(session).empty() || base::TrimSpace(checkpoint).empty()) {
    return Fail("agentchat: sessionId and checkpointId required", base::kInvalidArgument);
  }
  auto reply = rpc_->Call(ctx, "session/rewind",
                          Json{{"sessionId", session}, {"checkpointId", checkpoint}, {"dryRun", dry_run}});
  if (!reply) return Fail(Wrap(reply.error()));
  BriselRewindResult r;
  // A result that does not decode is treated as an empty object, so the rewind still succeeds,
  // reporting the requested checkpoint and dry-run flag and no files.
  const Json doc = ParseJSONBounded(reply->Result).value_or(Json::object());
  r.CheckpointID = StringAt(doc, "checkpointId");
  if (r.CheckpointID.empty()) r.CheckpointID = checkpoint;
  r.DryRun = dry_run;
  if (doc.is_object()) {
    // The agent's own dryRun value wins over the requested one only when it is a boolean.
    if (auto it = doc.find("dryRun"); it != doc.end() && it->is_boolean()) r.DryRun = it->get<bool>();
    r.RestoredFiles = StringsAt(doc, "restoredFiles");
    if (r.RestoredFiles.empty()) r.RestoredFiles = StringsAt(doc, "restored");
    r.DeletedFiles = StringsAt(doc, "deletedFiles");
    if (r.DeletedFiles.empty()) r.DeletedFiles = StringsAt(doc, "deleted");
  }
  r.TruncatedMessages = IntAt(doc, "truncatedMessages");
  return r;
}

Status ACPClient::Steer(const CallContext& ctx, const std::string& session, const std::string& text) {
  auto reply = rpc_->Call(ctx, "session/steer", Json{{"sessionId", session}, {"text", text}});
  if (!reply) return Fail(Wrap(reply.error()));
  return {};
}

Status ACPClient::SetPermissionMode(const CallContext& ctx, const std::string& session, const std::string& mode) {
  auto wire = WirePermissionMode(Target, mode);
  if (!wire) return Fail(wire.error());
  // The same wire mode is sent under both "modeId" and "mode".
  auto reply = rpc_->Call(ctx, "session/set_mode", Json{{"sessionId", session}, {"modeId", *wire}, {"mode", *wire}});
  if (!reply) return Fail(Wrap(reply.error()));
  return {};
}

Status ACPClient::SetConfigOption(const CallContext& ctx, const std::string& session, const std::string& id,
                                  const std::string& value) {
  auto reply =
      rpc_->Call(ctx, "session/set_config_option", Json{{"sessionId", session}, {"configId", id}, {"value", value}});
  if (!reply) return Fail(Wrap(reply.error()));
  return {};
}

Status ACPClient::CancelSession(const std::string& session) {
  // A notification gets no reply, so this neither waits nor takes a call context, and only a send
  // failure is reported.
  return rpc_->Notify("session/cancel", Json{{"sessionId", session}});
}

Result<std::string> ACPClient::Health(const CallContext& ctx) {
  auto reply = rpc_->Call(ctx, "_brisel/health", Json::object());
  if (!reply) return Fail(Wrap(reply.error()));
  return reply->Result;
}

Result<std::string> ACPClient::Prompt(const CallContext& ctx, const std::string& session,
                                      const std::vector<ACPBlock>& blocks, const UpdateFn& on_update) {
  return PromptWithMeta(ctx, session, blocks, {}, on_update);
}

Result<std::string> ACPClient::PromptWithMeta(const CallContext& ctx, const std::string& session,
                                              const std::vector<ACPBlock>& blocks, const ACPMeta& meta,
                                              const UpdateFn& on_update) {
  if (blocks.empty()) return Fail("agentchat: empty prompt", base::kInvalidArgument);
  // The listener key is per session, so each session's prompt has its own slot on the link.
  const std::string key = "session:" + session;
  if (on_update) {
    rpc_->AddNoteListener(key, [session, on_update](const RPCMsg& m) {
      // Only update and progress notifications pass; ones naming another session are dropped, and
      // ones naming none are delivered.
      if (m.Method != "session/update" && m.Method != "_brisel/progress") return;
      std::string id = NotificationSessionID(m.Params);
      if (!id.empty() && id != session) return;
      on_update(m.Method, m.Params);
    });
  }
  Json prompt = Json::array();
  for (const auto& b : blocks) prompt.push_back(BlockJSON(b));
  Json params{{"sessionId", session}, {"prompt", prompt}};
  if (!meta.empty()) params["_meta"] = MetaJSON(meta);
  auto reply = rpc_->Call(ctx, "session/prompt", params);
  // The listener is removed once the call returns, success or failure, so updates arriving after
  // the reply are not delivered.
  if (on_update) rpc_->RemoveNoteListener(key);
  if (!reply) return Fail(Wrap(reply.error()));
  std::string stop;
  if (auto doc = ParseJSONBounded(reply->Result); doc && doc->is_object()) {
    stop = StringAt(*doc, "stopReason");
    if (auto m = doc->find("_meta"); m != doc->end() && m->is_object()) {
      if (auto s = m->find("briselTurnSummary"); s != m->end()) {
        // The summary is stored only when it decodes; a reply without one leaves the previous
        // summary in place.
        if (auto summary = DecodeBriselTurnSummary(s->dump())) {
          std::lock_guard lk(mu_);
          last_turn_summary_ = std::move(*summary);
        }
      }
    }
  }
  // A reply that does not decode or carries no stopReason counts as "end_turn".
  return stop.empty() ? std::string("end_turn") : stop;
}

void ACPClient::HandleRequests(RequestHandler fallback) {
  {
    std::lock_guard lk(mu_);
    fallback_ = std::move(fallback);
  }
  // The link calls this for each request from the agent; the handler is copied under mu_ and
  // invoked after the lock is released, so a handler may itself call HandleSessionRequests without
  // blocking on mu_.
  rpc_->SetRequestHandler([this](std::stop_token stop, const std::string& method,
                                 const std::string& params) -> Result<std::optional<Json>> {
    std::string session;
    // Requests without a decodable sessionId look up the empty id, which HandleSessionRequests
    // never stores, so they go to the fallback.
    if (auto doc = ParseJSONBounded(params)) session = StringAt(*doc, "sessionId");
    RequestHandler handler;
    {
      std::lock_guard lk(mu_);
      if (auto it = session_requests_.find(session); it != session_requests_.end()) handler = it->second;
      if (!handler) handler = fallback_;
    }
    // With neither handler set the agent gets an empty object as its result rather than an error.
    if (!handler) return std::optional<Json>(Json::object());
    return handler(stop, method, params);
  });
}

void ACPClient::HandleSessionRequests(const std::string& session, RequestHandler handler) {
  // Empty ids are ignored; passing an empty handler removes the session's entry, after which its
  // requests go to the fallback.
  if (session.empty()) return;
  std::lock_guard lk(mu_);
  if (handler) {
    session_requests_[session] = std::move(handler);
  } else {
    session_requests_.erase(session);
  }
}

}  // namespace kolu::agentchat::acp
