/*
 * Builds the store's fixed Error values, each pairing a readable message with a code from
 * errors.h. Callers recognise an error by its code, through any wrapping. The outside-workspace
 * and size-limit errors carry shared base codes instead of agentchat ones.
 */
#include "agentchat/store/errors.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kolu::agentchat {

Error ErrNotFound() { return Error("agentchat: not found", std::string(kErrNotFound)); }
Error ErrTurnInFlight() { return Error("agentchat: turn in flight", std::string(kErrTurnInFlight)); }
Error ErrNoTurnInFlight() { return Error("agentchat: no turn in flight", std::string(kErrNoTurnInFlight)); }
Error ErrEmptyPrompt() { return Error("agentchat: empty prompt", std::string(kErrEmptyPrompt)); }
// The shared base::kOutsideRoot code is used so the error matches Is(base::kOutsideRoot), as the
// containment tests check.
Error ErrPathOutsideWorkspace() { return Error("agentchat: path outside workspace", std::string(base::kOutsideRoot)); }
Error ErrEmptyJSON() { return Error("agentchat: empty json", std::string(kErrEmptyJSON)); }
Error ErrUnsafeConversationID(std::string_view id) {
  // The id is quoted in the message and the code stays fixed for every id.
  return Error("agentchat: unsafe conversation id " + base::Quote(id), std::string(kErrUnsafeConversationID));
}
Error ErrTooLarge(std::string_view what, std::string_view path, int64_t limit) {
  // For example, what "file" with limit 100 reads as "agentchat: file <quoted path> exceeds 100
  // byte limit".
  return Error(fmt::format("agentchat: {} {} exceeds {} byte limit", what, base::Quote(path), limit),
               std::string(base::kTooLarge));
}

}  // namespace kolu::agentchat
