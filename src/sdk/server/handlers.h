#pragma once
// The application's handler table: one slot per method that has its own slot
// (79 names), reached by the method name or one of its seven aliases.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "sdk/wire/call_context.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::server {

// A handler gets the call's context and the raw "params" (empty when absent)
// and returns a result or an error object. Failures that are not protocol
// errors should be returned as wire::InternalError().
using HandlerFunc =
    std::function<std::expected<nlohmann::json, wire::RpcError>(const wire::CallContext&, std::string_view params)>;

class Handlers {
 public:
  // Fills the slot of a method; false (and nothing stored) when the name has
  // no slot of its own (an alias, a slotless name or an unknown name).
  bool Set(std::string_view method, HandlerFunc handler);
  // The filled slot for a name or its alias's slot; nullptr otherwise.
  const HandlerFunc* Override(std::string_view method) const;

  // Whether a name has a slot of its own; the slot an alias reaches.
  static bool IsSlotName(std::string_view method);
  static std::string_view SlotFor(std::string_view method);

 private:
  std::map<std::string, HandlerFunc, std::less<>> slots_;
};

}  // namespace kolu::sdk::server
