#pragma once
// The failed reply of a control method, shared by the files that answer them.

#include <expected>
#include <string>
#include <utility>

#include "sdk/wire/rpc.h"

namespace kolu::app {

inline std::unexpected<sdk::wire::RpcError> RpcFail(int code, std::string message) {
  return std::unexpected(sdk::wire::RpcError{code, std::move(message), {}});
}

}  // namespace kolu::app
