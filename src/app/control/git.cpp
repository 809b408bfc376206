// The git methods of the control API, on the repository of the selected
// workspace through the git service: status and branches from its cache,
// the diff of one file, a commit of what is staged, the last twenty commits
// and the worktree list. Failures answer "available": false (git.commit also
// says why); the call itself succeeds.

#include <nlohmann/json.hpp>

#include "agentchat/tools/trust.h"
#include "app/control/handlers.h"
#include "app/core/rpc_reply.h"
#include "base/text.h"
#include "git/service.h"
#include "sdk/wire/rpc.h"
#include "workspace/manager.h"

namespace kolu::app {

using nlohmann::json;

namespace {

// Hooks of a repository run only in a workspace the user trusts: the one
// trust record, asked without prompting (no record: nothing is trusted).
bool WorkspaceTrusted(const Services& core, const std::string& root) {
  return core.trust && core.trust->IsTrusted(root);
}

git::Context GitContext(const sdk::wire::CallContext& ctx) {
  git::Context c;
  c.stop = ctx.stop;
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) c.deadline = ctx.deadline;
  return c;
}

// One worktree record per block of the porcelain listing; a key only when
// its line was seen, the branch as git prints it.
json WorktreeRecords(std::string_view text) {
  json list = json::array();
  json cur = json::object();
  auto flush = [&] {
    if (!cur.empty()) list.push_back(std::move(cur));
    cur = json::object();
  };
  for (const auto& raw : git::SplitLines(text)) {
    std::string line = base::TrimSpaceCopy(raw);
    if (line.empty()) {
      flush();
    } else if (line.starts_with("worktree ")) {
      flush();
      cur["path"] = line.substr(9);
    } else if (line.starts_with("HEAD ")) {
      cur["head"] = line.substr(5);
    } else if (line.starts_with("branch ")) {
      cur["branch"] = line.substr(7);
    } else if (line == "detached") {
      cur["detached"] = true;
    }
  }
  flush();
  return list;
}

// The repository of the selected workspace (what the source-control panel
// shows); none without a selected workspace.
std::optional<git::Service> GitServiceFor(Services& core, const std::optional<model::Workspace>& sel) {
  if (!sel || base::IsBlank(sel->RootPath)) return std::nullopt;
  git::Service svc = git::Service::New(sel->RootPath);
  svc.Bus = &core.bus;
  svc.Trusted = WorkspaceTrusted(core, svc.Repo);
  return svc;
}

}  // namespace

Reply ControlHandlers::GitStatus(const sdk::wire::CallContext& ctx) const {
  auto svc = GitServiceFor(core_, Selected());
  if (!svc) return json{{"available", false}, {"is_repo", false}, {"directory", ActiveRoot()}};
  auto st = svc->CachedStatus(GitContext(ctx));
  if (!st) return json{{"available", false}, {"is_repo", false}, {"directory", ActiveRoot()}};
  return json{{"available", true},
              {"is_repo", true},
              {"directory", st->Repo},
              {"branch", st->Branch},
              {"clean", st->Clean},
              {"staged", st->Staged.size()},
              {"unstaged", st->Unstaged.size()},
              {"untracked", st->Untracked.size()}};
}

Reply ControlHandlers::GitDiff(const sdk::wire::CallContext& ctx, std::string_view params) const {
  std::string path;
  bool staged = false;
  sdk::wire::ParamBinder b(params);
  b.Str("path", path).Bool("staged", staged);  // a decoding failure goes on with what was read
  auto svc = GitServiceFor(core_, Selected());
  if (!svc) return json{{"available", false}, {"directory", ActiveRoot()}, {"diff", ""}};
  auto diff = svc->Diff(GitContext(ctx), path, staged);
  if (!diff) return json{{"available", false}, {"directory", ActiveRoot()}, {"diff", ""}};
  json reply = {{"available", true}, {"directory", ActiveRoot()}, {"diff", *diff}};
  // A diff the reply frame cannot carry is a diff not available here, not a failed call.
  constexpr size_t kEnvelope = 4096;
  if (reply.dump(-1, ' ', false, json::error_handler_t::replace).size() + kEnvelope > sdk::wire::kMaxFrameBytes)
    return json{{"available", false}, {"directory", ActiveRoot()}, {"diff", ""}};
  return reply;
}

Reply ControlHandlers::GitCommit(const sdk::wire::CallContext& ctx, std::string_view params) const {
  std::string message;
  sdk::wire::ParamBinder b(params);
  b.Str("message", message);
  if (b.Failed()) return RpcFail(sdk::wire::kCodeInvalidParams, "invalid params");
  if (base::IsBlank(message)) return RpcFail(sdk::wire::kCodeInvalidParams, "message is required");
  auto svc = GitServiceFor(core_, Selected());
  if (!svc) return json{{"available", false}, {"directory", ActiveRoot()}};
  auto done = svc->Commit(GitContext(ctx), message, false);
  if (!done)
    return json{{"available", true}, {"directory", ActiveRoot()}, {"ok", false}, {"error", done.error().Message()}};
  return json{{"available", true}, {"directory", ActiveRoot()}, {"ok", true}};
}

Reply ControlHandlers::GitLog(const sdk::wire::CallContext& ctx) const {
  auto svc = GitServiceFor(core_, Selected());
  if (!svc) return json{{"available", false}, {"directory", ActiveRoot()}, {"text", ""}};
  auto out = svc->Git(GitContext(ctx), {"log", "-n", "20", "--oneline"});
  if (!out) return json{{"available", false}, {"directory", ActiveRoot()}, {"text", ""}};
  return json{{"available", true}, {"directory", ActiveRoot()}, {"text", *out}};
}

Reply ControlHandlers::GitBranches(const sdk::wire::CallContext& ctx) const {
  auto svc = GitServiceFor(core_, Selected());
  if (!svc) return json{{"available", false}, {"directory", ActiveRoot()}, {"branches", json::array()}};
  auto list = svc->CachedBranches(GitContext(ctx), false);
  if (!list) return json{{"available", false}, {"directory", ActiveRoot()}, {"branches", json::array()}};
  json rows = json::array();
  for (const auto& br : *list)
    rows.push_back({{"name", br.Name}, {"hash", br.Hash}, {"upstream", br.Upstream}, {"current", br.Current}});
  return json{{"available", true}, {"directory", ActiveRoot()}, {"branches", rows}};
}

Reply ControlHandlers::GitWorktrees(const sdk::wire::CallContext& ctx) const {
  auto svc = GitServiceFor(core_, Selected());
  if (!svc) return json{{"available", false}, {"directory", ActiveRoot()}, {"text", ""}};
  auto out = svc->Git(GitContext(ctx), {"worktree", "list", "--porcelain"});
  if (!out) return json{{"available", false}, {"directory", ActiveRoot()}, {"text", ""}};
  return json{{"available", true}, {"directory", ActiveRoot()}, {"text", *out}, {"worktrees", WorktreeRecords(*out)}};
}

}  // namespace kolu::app
