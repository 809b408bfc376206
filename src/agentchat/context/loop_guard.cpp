/*
 * Classifies each tool call of a turn as allow, warn or abort by folding it into a few counters
 * and an eight-entry history held by ToolLoopGuard. The free helpers make tool input comparable:
 * canonical arguments plus a short result hash identify a call, ErrorFamily groups failures by
 * their error text, and NormalizedCommandSignature groups permission refusals by command. Observe
 * derives these before locking, then updates the shared state under the mutex. ResetOnProgress
 * clears every counter when new progress text arrives.
 */
#include "agentchat/context/loop_guard.h"

#include <nlohmann/json.hpp>

#include "agentchat/context/compaction.h"
#include "agentchat/context/hygiene.h"
#include "agentchat/context/text_util.h"
#include "base/text.h"
#include "crypto/sha256.h"

namespace kolu::agentchat::context {
namespace {

// Exact, case-sensitive match on the trimmed name; a successful call to one of these is what
// clears the probe and permission counters in Observe.
bool IsEditOrWriteTool(std::string_view name) {
  for (std::string_view t : {"edit_file", "write_file", "kolu_edit_file", "kolu_apply_diff", "kolu_write_file"})
    if (name == t) return true;
  return false;
}

using text::Words;

// Expects lowercased text: "$home" may appear anywhere, the other markers only at the start.
bool IsHomeOrTempPath(std::string_view lower) {
  if (lower.find("$home") != std::string_view::npos) return true;
  for (std::string_view p : {"~/", "/users/", "/tmp/", "/private/tmp", "/var/folders", "/volumes/"})
    if (lower.starts_with(p)) return true;
  return false;
}

}  // namespace

std::string_view LoopActionName(LoopAction action) {
  switch (action) {
    case LoopAction::kAllow:
      return "allow";
    case LoopAction::kWarn:
      return "warn";
    case LoopAction::kAbort:
      return "abort";
  }
  return "allow";
}

std::string CanonicalToolArgs(std::string_view args) {
  auto doc = nlohmann::json::parse(args, nullptr, false);
  // Parsing never throws. nlohmann sorts object members, so {"b":2,"a":1} and {"a":1,"b":2} dump
  // to the same compact text, and invalid UTF-8 is replaced instead of failing. Arrays, scalars
  // and non-JSON fall back to the trimmed raw text.
  if (doc.is_object()) return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(base::TrimSpace(args));
}

// Only edge whitespace is ignored; 16 hex characters keep 64 bits of the digest.
std::string ResultHash(std::string_view result) { return crypto::Sha256Hex(base::TrimSpace(result)).substr(0, 16); }

std::string ErrorFamily(std::string_view result) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(result));
  // Patterns are tried in this order and the first one present wins, not the earliest in the text.
  // "Error: make: *** no rule\nmore" gives "error:|error: make: *** no rule": the pattern, "|",
  // then the rest of that line, capped at 96 bytes and trimmed.
  for (std::string_view p : {"\"error\"", "error:", "error ", "failed:", "permission denied", "not found", "timeout"}) {
    auto at = lower.find(p);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(lower).substr(at);
    rest = rest.substr(0, rest.find('\n'));
    rest = rest.substr(0, 96);
    return std::string(p) + "|" + std::string(base::TrimSpace(rest));
  }
  return {};
}

bool IsPermissionFailureText(std::string_view text) {
  const std::string lower = base::ToLowerASCII(text);
  for (std::string_view p : {"operation not permitted", "permission denied", "eperm"})
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::string ParsedShellCommand(std::string_view args) {
  auto doc = nlohmann::json::parse(args, nullptr, false);
  // A failed parse yields a discarded value rather than null, so text that is not JSON reaches the
  // raw path below and is taken as the command itself.
  if (doc.is_null()) return {};
  if (doc.is_object()) {
    auto it = doc.find("command");
    if (it == doc.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
  }
  std::string_view t = base::TrimSpace(args);
  if (t.starts_with("{")) return {};
  return std::string(t);
}

std::string NormalizedCommandSignature(std::string_view tool_name, std::string_view args) {
  const std::string command = ParsedShellCommand(args);
  auto words = Words(command);
  // With no words the tool name is the signature. Otherwise a home or temp path anywhere wins,
  // then the first non-option word: "cat -n /etc/shadow" gives "cat_/etc/shadow", "ls ~/secret"
  // gives "ls_home_probe".
  if (words.empty()) return std::string(base::TrimSpace(tool_name));
  const std::string cmd = base::ToLowerASCII(words[0]);
  for (size_t i = 1; i < words.size(); ++i)
    if (IsHomeOrTempPath(base::ToLowerASCII(words[i]))) return cmd + "_home_probe";
  for (size_t i = 1; i < words.size(); ++i)
    if (!words[i].starts_with("-")) return cmd + "_" + base::ToLowerASCII(words[i]);
  return cmd;
}

LoopVerdict ToolLoopGuard::Observe(std::string_view tool_name, std::string_view args, std::string_view result,
                                   bool failed) {
  const std::string name(base::TrimSpace(tool_name));
  std::string key = name;
  // The NUL keeps the name/arguments boundary unambiguous.
  key.push_back('\0');
  key += CanonicalToolArgs(args);
  const std::string hash = ResultHash(result);
  std::string family;
  if (failed) {
    family = ErrorFamily(result);
    if (family.empty()) family = name + ":error";
  }
  const bool permission = failed && IsPermissionFailureText(result);
  const std::string signature = permission ? NormalizedCommandSignature(name, args) : std::string();
  const bool probe = IsReadOnlyShellCommand(ParsedShellCommand(args));

  std::lock_guard lock(mu_);
  LoopVerdict verdict;
  auto raise = [&](LoopAction action, std::string_view kind, int64_t count, std::string reason) {
    // Only a strictly more severe action replaces the verdict. Among equal severities the first
    // check wins: identical, then error, permission, probe, alternating.
    if (static_cast<int>(action) <= static_cast<int>(verdict.Action)) return;
    verdict = {action, std::string(kind), count, std::move(reason)};
  };

  // Back-to-back calls with equal key and result hash: 3 to 4 warn, 5 or more abort.
  if (key == last_key_ && hash == last_hash_) {
    ++repeats_;
  } else {
    last_key_ = key;
    last_hash_ = hash;
    repeats_ = 1;
  }
  if (repeats_ >= 3)
    raise(repeats_ >= 5 ? LoopAction::kAbort : LoopAction::kWarn, "identical", repeats_,
          "repeated identical tool call " + name + " (" + std::to_string(repeats_) + "x)");

  // Consecutive failures of one family warn at 3 and abort at 5. A new family restarts at 1, and
  // any success clears it.
  if (failed) {
    if (family == error_family_) {
      ++error_count_;
    } else {
      error_family_ = family;
      error_count_ = 1;
    }
    if (error_count_ >= 3)
      raise(error_count_ >= 5 ? LoopAction::kAbort : LoopAction::kWarn, "error", error_count_,
            "repeated error family " + family + " (" + std::to_string(error_count_) + "x)");
    // Other failures and ordinary successes leave this count alone. Only a successful edit/write
    // call or ResetOnProgress clears it. It warns at 2 and aborts at 3.
    if (permission) {
      if (signature == permission_family_) {
        ++permission_count_;
      } else {
        permission_family_ = signature;
        permission_count_ = 1;
      }
      if (permission_count_ >= 2)
        raise(permission_count_ >= 3 ? LoopAction::kAbort : LoopAction::kWarn, "permission", permission_count_,
              "permission failures repeated " + std::to_string(permission_count_) + " times for " + signature);
    }
  } else {
    error_family_.clear();
    error_count_ = 0;
  }

  // Failed probes count too. Only ResetOnProgress, or a successful edit/write call that is not
  // itself a probe, resets the count.
  if (probe) {
    ++read_only_probes_;
    if (read_only_probes_ >= 8)
      raise(read_only_probes_ >= 12 ? LoopAction::kAbort : LoopAction::kWarn, "readonly-probe", read_only_probes_,
            std::to_string(read_only_probes_) + " consecutive read-only shell probes; no progress");
  } else if (!failed && IsEditOrWriteTool(name)) {
    read_only_probes_ = 0;
    permission_family_.clear();
    permission_count_ = 0;
  }

  recent_.push_back({key, hash});
  if (recent_.size() > 8) recent_.erase(recent_.begin(), recent_.end() - 8);

  const size_t n = recent_.size();
  // True when the last len entries run A, B, A, B… by key and hash with A's key unlike B's;
  // requires n >= len.
  auto alternates = [&](size_t len) {
    const Entry& a = recent_[n - len];
    const Entry& b = recent_[n - len + 1];
    if (a.key == b.key) return false;
    for (size_t i = 0; i < len; ++i)
      if (!(recent_[n - len + i] == (i % 2 == 0 ? a : b))) return false;
    return true;
  };
  if (n >= 6) {
    if (alternates(6)) raise(LoopAction::kAbort, "alternating", 6, "alternating tool loop (6x)");
  } else if (n >= 4) {
    if (alternates(4)) raise(LoopAction::kWarn, "alternating", 4, "alternating tool loop (4x)");
  }
  // With six or more entries only six are checked above, so this catches a four-step swing
  // preceded by other calls.
  if (verdict.Action == LoopAction::kAllow && n >= 4 && alternates(4))
    raise(LoopAction::kWarn, "alternating", 4, "alternating tool loop (4x)");
  return verdict;
}

// Blank text or a repeat of the last progress does nothing, so the same successful call reported
// twice resets once. last_progress_ survives the reset.
void ToolLoopGuard::ResetOnProgress(std::string_view progress) {
  std::string_view t = base::TrimSpace(progress);
  if (t.empty()) return;
  std::lock_guard lock(mu_);
  if (t == last_progress_) return;
  last_progress_ = std::string(t);
  last_key_.clear();
  last_hash_.clear();
  error_family_.clear();
  permission_family_.clear();
  repeats_ = error_count_ = permission_count_ = read_only_probes_ = 0;
  recent_.clear();
}

}  // namespace kolu::agentchat::context
