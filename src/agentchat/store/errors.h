#pragma once
// The store's fixed errors. Each carries a code so that callers recognise it
// through any wrapping (err.Is(kErrNotFound)); the text is the system's own.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kolu::agentchat {

inline constexpr std::string_view kErrNotFound = "agentchat.not_found";
inline constexpr std::string_view kErrTurnInFlight = "agentchat.turn_in_flight";
inline constexpr std::string_view kErrNoTurnInFlight = "agentchat.no_turn_in_flight";
inline constexpr std::string_view kErrEmptyPrompt = "agentchat.empty_prompt";
inline constexpr std::string_view kErrEmptyTitle = "agentchat.empty_title";
inline constexpr std::string_view kErrEmptyMode = "agentchat.empty_mode";
inline constexpr std::string_view kErrWorkspaceIDRequired = "agentchat.workspace_id_required";
inline constexpr std::string_view kErrToolStatusRequired = "agentchat.tool_status_required";
inline constexpr std::string_view kErrEmptyJSON = "agentchat.empty_json";
inline constexpr std::string_view kErrUnsafeConversationID = "agentchat.unsafe_conversation_id";
inline constexpr std::string_view kErrInvalidCoalescePath = "agentchat.invalid_coalesce_path";
inline constexpr std::string_view kErrTaskJournalDirRequired = "agentchat.task_journal_dir_required";
inline constexpr std::string_view kErrTaskRunNotFound = "agentchat.task_run_not_found";
inline constexpr std::string_view kErrTaskRunAlreadyFinished = "agentchat.task_run_already_finished";
// Shared codes used as they are: base::kOutsideRoot for "agentchat: path
// outside workspace", base::kTooLarge for every size limit.

Error ErrNotFound();
Error ErrTurnInFlight();
Error ErrNoTurnInFlight();
Error ErrEmptyPrompt();
Error ErrPathOutsideWorkspace();
Error ErrEmptyJSON();
Error ErrUnsafeConversationID(std::string_view id);
Error ErrTooLarge(std::string_view what, std::string_view path, int64_t limit);

}  // namespace kolu::agentchat
