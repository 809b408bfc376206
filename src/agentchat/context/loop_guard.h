#pragma once
// Watches the tool calls of one agent turn and answers allow, warn or abort
// after each result: the same call with the same answer, one error family,
// permission refusals of one command, read-only shell probes without
// progress, and two calls swinging back and forth.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::context {

enum class LoopAction { kAllow = 0, kWarn = 1, kAbort = 2 };
std::string_view LoopActionName(LoopAction action);  // "allow", "warn", "abort"

struct LoopVerdict {
  LoopAction Action = LoopAction::kAllow;
  std::string Kind;  // "", "identical", "error", "permission", "readonly-probe", "alternating"
  int64_t Count = 0;
  std::string Reason;
};

class ToolLoopGuard {
 public:
  LoopVerdict Observe(std::string_view tool_name, std::string_view args, std::string_view result, bool failed);
  void ResetOnProgress(std::string_view progress);

 private:
  struct Entry {
    std::string key;
    std::string result_hash;
    bool operator==(const Entry&) const = default;
  };

  std::mutex mu_;
  std::string last_key_;
  std::string last_hash_;
  int64_t repeats_ = 0;
  std::string error_family_;
  int64_t error_count_ = 0;
  std::string permission_family_;
  int64_t permission_count_ = 0;
  std::vector<Entry> recent_;
  std::string last_progress_;
  int64_t read_only_probes_ = 0;
};

std::string CanonicalToolArgs(std::string_view args);
std::string ResultHash(std::string_view result);
std::string ErrorFamily(std::string_view result);
bool IsPermissionFailureText(std::string_view text);
std::string ParsedShellCommand(std::string_view args);
std::string NormalizedCommandSignature(std::string_view tool_name, std::string_view args);

}  // namespace kolu::agentchat::context
