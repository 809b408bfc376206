/*
 * Implements the Model Context Protocol client over a line-based JSON-RPC link, and the stdio
 * server process that carries that link. The internal helpers build the initialize body, read the
 * server name, check tool arguments and page through tools/list, and the HTTP client reuses them.
 * StartMCPStdio spawns the child, wraps its pipes in a LineRPC and creates an MCPClient that
 * borrows that link. MCPStdioProcess owns all three and tears them down on Close or destruction.
 */
#include "agentchat/mcp/mcp.h"
#include "procutil/child_env.h"

#include "agentchat/acp/piped_child.h"
#include "agentchat/mcp/mcp_internal.h"
#include "base/text.h"

namespace kolu::agentchat::mcp {
namespace internal {

using Json = nlohmann::json;

Json InitializeParams() {
  return Json{{"protocolVersion", "2024-11-05"},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "kolu"}, {"version", "5.7.26"}}}};
}

// Empty text means no arguments and becomes {}. Text that does not parse fails with
// kInvalidArgument, and so does text that parses to something other than an object, such as "[1]".
Result<Json> ArgumentsObject(const std::string& arguments) {
  if (arguments.empty()) return Json::object();
  auto doc = acp::ParseJSONBounded(arguments);
  if (!doc || !doc->is_object()) return Fail("agentchat: tool arguments are not a JSON object", base::kInvalidArgument);
  return *doc;
}

// There are three outcomes. The result is nullopt when the result, serverInfo or name has the
// wrong JSON type. It is an empty string when serverInfo or its name is absent or null. Otherwise
// it is the name. The stdio Initialize rejects the empty case; the HTTP one accepts it.
std::optional<std::string> ServerName(const std::string& raw_result) {
  auto doc = acp::ParseJSONBounded(raw_result);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto info = doc->find("serverInfo");
  if (info == doc->end() || info->is_null()) return std::string();
  if (!info->is_object()) return std::nullopt;
  auto name = info->find("name");
  if (name == info->end() || name->is_null()) return std::string();
  if (!name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

Result<std::vector<MCPTool>> ListToolPages(const std::function<Result<std::string>(const Json&)>& post) {
  // Every cursor sent is remembered, so a server that hands back a cursor already used ends the
  // loop with the tools gathered so far. 64 pages is a hard cap either way. Example: replies with
  // cursors "a", "b", "a" mean three pages are posted, and then the repeated "a" stops it.
  constexpr int kMaxPages = 64;
  std::vector<MCPTool> tools;
  std::set<std::string> sent;
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    Json params = Json::object();
    if (page > 0) {
      if (!sent.insert(cursor).second) break;
      params["cursor"] = cursor;
    }
    auto raw = post(params);
    if (!raw) return Fail(raw.error());
    auto doc = acp::ParseJSONBounded(*raw);
    if (!doc || !doc->is_object()) return Fail("agentchat: tools/list: result does not decode", base::kCorrupt);
    std::vector<MCPTool> page_tools;
    if (auto it = doc->find("tools"); it != doc->end() && !it->is_null()) {
      if (!it->is_array()) return Fail("agentchat: tools/list: tools is not a list", base::kCorrupt);
      for (const auto& t : *it) {
        if (!t.is_object()) return Fail("agentchat: tools/list: tool is not an object", base::kCorrupt);
        MCPTool tool;
        auto name = t.find("name");
        // A missing or null name leaves Name empty; only a non-string name is an error.
        if (name != t.end() && !name->is_null()) {
          if (!name->is_string()) return Fail("agentchat: tools/list: name is not a string", base::kCorrupt);
          tool.Name = name->get<std::string>();
        }
        // Description and schema are optional and silently skipped when of the wrong type; an
        // empty schema object is also left out.
        if (auto d = t.find("description"); d != t.end() && d->is_string()) tool.Description = d->get<std::string>();
        if (auto s = t.find("inputSchema"); s != t.end() && s->is_object() && !s->empty()) tool.InputSchema = s->dump();
        page_tools.push_back(std::move(tool));
      }
    }
    tools.insert(tools.end(), page_tools.begin(), page_tools.end());
    cursor.clear();
    // Only a non-empty string cursor continues paging. A missing, null, non-string or empty
    // nextCursor returns what has been gathered.
    if (auto it = doc->find("nextCursor"); it != doc->end() && it->is_string()) cursor = it->get<std::string>();
    if (cursor.empty()) return tools;
  }
  return tools;
}

}  // namespace internal

using Json = nlohmann::json;

// The initialized notification is sent only after a reply that carries a non-empty server name. A
// failure to send it fails the whole handshake.
Result<std::string> MCPClient::Initialize(const CallContext& ctx) {
  auto reply = rpc_->Call(ctx, "initialize", internal::InitializeParams());
  if (!reply) return Fail(reply.error());
  auto name = internal::ServerName(reply->Result);
  if (!name) return Fail("agentchat: initialize: result does not decode", base::kCorrupt);
  if (name->empty()) return Fail("agentchat: initialize missing serverInfo");
  if (auto st = rpc_->Notify("notifications/initialized", Json::object()); !st) return Fail(st.error());
  return *name;
}

Result<std::vector<MCPTool>> MCPClient::ListTools(const CallContext& ctx) {
  // The lambda captures ctx by reference, which holds because ListToolPages only calls it before
  // returning.
  return internal::ListToolPages([&](const Json& params) -> Result<std::string> {
    auto reply = rpc_->Call(ctx, "tools/list", params);
    if (!reply) return Fail(reply.error());
    return reply->Result;
  });
}

Result<std::string> MCPClient::CallTool(const CallContext& ctx, const std::string& name, const std::string& arguments) {
  // Trusted is checked before the arguments are parsed, so an untrusted call fails with the
  // kNotTrusted code whatever arguments it is given.
  if (!Trusted.load()) return Fail(std::string(kNotTrustedText), kNotTrusted);
  auto args = internal::ArgumentsObject(arguments);
  if (!args) return Fail(args.error());
  auto reply = rpc_->Call(ctx, "tools/call", Json{{"name", name}, {"arguments", *args}});
  if (!reply) return Fail(reply.error());
  return reply->Result;
}

Result<std::unique_ptr<MCPStdioProcess>> StartMCPStdio(const CallContext& ctx, const std::string& command,
                                                       const std::vector<std::string>& args, const std::string& dir,
                                                       const std::map<std::string, std::string>& extra_env) {
  // Whitespace-only commands are rejected before the context is checked or anything is spawned.
  if (base::TrimSpace(command).empty()) return Fail("procutil: executable path required", base::kInvalidArgument);
  if (auto err = ctx.Ended()) return Fail(*err);
  acp::PipedChildOptions opts;
  opts.command = command;
  opts.args = args;
  opts.dir = dir;
  opts.env = procutil::ChildEnvironment(extra_env);
  // Error output is drained and dropped.
  auto child = acp::PipedChild::Start(opts);
  if (!child) return Fail(child.error());
  // Built with new because the constructor is private and only this friend function may call it.
  std::unique_ptr<MCPStdioProcess> proc(new MCPStdioProcess());
  proc->child_ = std::move(*child);
  // The RPC reads the child's standard output and writes its standard input. The client only
  // borrows the RPC pointer, so the process object keeps the child, the RPC and the client alive
  // together.
  proc->rpc_ = acp::LineRPC::New(proc->child_->StdoutFd(), proc->child_->StdinFd());
  proc->client_ = std::make_unique<MCPClient>(proc->rpc_.get());
  return proc;
}

bool MCPStdioProcess::Alive() const { return child_ && child_->Alive(); }

// Returns -1 when no child is held.
pid_t MCPStdioProcess::Pid() const { return child_ ? child_->Pid() : -1; }

// Input is closed first so a server that stops on end of input can see it. The kill reaches the
// server only if it is still alive when checked right after.
void MCPStdioProcess::Close() {
  if (!child_) return;
  child_->CloseStdin();
  if (child_->Alive()) child_->Kill();
  child_->WaitExited(std::chrono::seconds(2));
}

// Close runs first, so the child is ended before the RPC link built on its pipes and the child
// object itself are released.
MCPStdioProcess::~MCPStdioProcess() {
  Close();
  rpc_.reset();
  client_.reset();
  child_.reset();
}

}  // namespace kolu::agentchat::mcp
