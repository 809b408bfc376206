#pragma once
// Who may answer an agent's approvals and questions over the control API:
// never a process that an agent's own tool started, nor one of its
// descendants, so an agent cannot approve itself by running the client.

#include <sys/types.h>

#include <optional>

#include "procutil/lineage.h"
#include "sdk/wire/call_context.h"
#include "sdk/wire/rpc.h"

namespace kolu::app {

// Whether the process is, or descends from, a member of a process group the
// agent tools started (groups). A process that cannot be traced (gone, or a
// chain that cannot be followed) counts as one: it cannot show otherwise.
bool CallerDescendsFromAgentTool(pid_t pid, const procutil::ProcessGroupRegistry& groups);

// The refusal of a control method that answers an approval or a question;
// none when the caller may answer. A caller whose process the server does
// not know (a TCP peer) is refused too: only the Unix socket names it.
std::optional<sdk::wire::RpcError> RefuseAgentToolCaller(const sdk::wire::CallContext& ctx,
                                                         const procutil::ProcessGroupRegistry& groups);

inline constexpr const char* kAgentCallerRefused = "approvals cannot come from an agent's tools";
inline constexpr const char* kUnknownCallerRefused = "approvals need a caller on the local socket";

}  // namespace kolu::app
