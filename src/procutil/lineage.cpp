#include "procutil/lineage.h"

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string>

#include "base/file_read.h"

namespace kolu::procutil {
namespace {

// A stat line is a few hundred bytes; the name is at most 64.
constexpr size_t kStatCap = 4096;

bool ParsePid(std::string_view text, pid_t& out) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return false;
  out = static_cast<pid_t>(value);
  return true;
}

// The next space-separated field of rest, which loses it.
std::string_view NextField(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  const size_t open = line.find(" (");
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  if (!ParsePid(line.substr(0, open), st.pid)) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // state ppid pgrp session
  const std::string_view state = NextField(rest);
  if (state.size() != 1) return std::nullopt;
  st.state = state[0];
  if (!ParsePid(NextField(rest), st.ppid)) return std::nullopt;
  if (!ParsePid(NextField(rest), st.pgid)) return std::nullopt;
  if (!ParsePid(NextField(rest), st.sid)) return std::nullopt;
  // tty_nr, then tpgid (-1 for a process with no terminal).
  if (!NextField(rest).empty()) {
    const std::string_view tpgid = NextField(rest);
    if (!tpgid.empty() && tpgid != "-1" && !ParsePid(tpgid, st.tpgid)) return std::nullopt;
  }
  return st;
}

kolu::Result<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return Fail("procutil: no such process", base::kNotFound);
  auto line = base::ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", kStatCap);
  if (!line) {
    if (const int e = line.error().SysErrno(); e == ENOENT || e == ESRCH) {
      return Fail("procutil: no such process", base::kNotFound);
    }
    return std::unexpected(line.error());
  }
  auto st = ParseProcStat(*line);
  if (!st || st->pid != pid) return Fail("procutil: unreadable stat of process " + std::to_string(pid), base::kCorrupt);
  return *st;
}

struct ProcessGroupRegistry::State {
  mutable std::mutex mu;
  std::map<pid_t, int> groups;  // group id -> registrations
};

ProcessGroupRegistry::ProcessGroupRegistry() : state_(std::make_shared<State>()) {}

ProcessGroupRegistry::Registration ProcessGroupRegistry::Register(pid_t pgid) {
  if (pgid < 2) return {};
  {
    std::lock_guard lock(state_->mu);
    ++state_->groups[pgid];
  }
  return Registration(state_, pgid);
}

bool ProcessGroupRegistry::Contains(pid_t pgid) const {
  std::lock_guard lock(state_->mu);
  return state_->groups.contains(pgid);
}

size_t ProcessGroupRegistry::size() const {
  std::lock_guard lock(state_->mu);
  return state_->groups.size();
}

ProcessGroupRegistry::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), pgid_(other.pgid_) {
  other.state_.reset();
}

ProcessGroupRegistry::Registration& ProcessGroupRegistry::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    pgid_ = other.pgid_;
    other.state_.reset();
  }
  return *this;
}

void ProcessGroupRegistry::Registration::Reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->groups.find(pgid_);
    if (it != state_->groups.end() && --it->second <= 0) state_->groups.erase(it);
  }
  state_.reset();
}

Lineage TraceLineage(pid_t pid, const ProcessGroupRegistry& groups) {
  auto current = ReadProcStat(pid);
  if (!current) return Lineage::kUnknown;
  for (int depth = 0; depth < kMaxLineageDepth; ++depth) {
    if (groups.Contains(current->pgid)) return Lineage::kInside;
    if (current->ppid <= 1) return Lineage::kOutside;
    auto parent = ReadProcStat(current->ppid);
    if (!parent) {
      // The parent ended between the two reads: the process has a new
      // parent now (its reaper), which is where the chain goes on.
      auto again = ReadProcStat(current->pid);
      if (!again) return Lineage::kUnknown;
      if (groups.Contains(again->pgid)) return Lineage::kInside;
      if (again->ppid <= 1) return Lineage::kOutside;
      if (again->ppid == current->ppid) return Lineage::kUnknown;
      parent = ReadProcStat(again->ppid);
      if (!parent) return Lineage::kUnknown;
    }
    current = std::move(parent);
  }
  return Lineage::kUnknown;
}

}  // namespace kolu::procutil
