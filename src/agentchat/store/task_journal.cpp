#include "agentchat/store/task_journal.h"

#include "base/json_read.h"
#include "base/random.h"

#include <dirent.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/lenient_json.h"
#include "agentchat/store/store_internal.h"
#include "base/json_write.h"

namespace kolu::agentchat {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr uint32_t kJournalPerm = 0600;
constexpr std::string_view kCorruptInfix = ".corrupt-";

bool Final(std::string_view state) { return state == "completed" || state == "failed"; }
bool Going(std::string_view state) { return state == "running" || state == "paused" || state == "interrupted"; }

Error ErrRunNotFound() { return Error("agentchat: task run not found", std::string(kErrTaskRunNotFound)); }
Error ErrRunFinished() {
  return Error("agentchat: task run already finished", std::string(kErrTaskRunAlreadyFinished));
}

TaskJournalEntry Copy(const TaskJournalEntry& e) {
  TaskJournalEntry c = e;
  c.seq = 0;
  return c;
}

int64_t UnixNanos(base::Time t) { return t.time_since_epoch().count(); }

ordered_json EntryToJSON(const TaskJournalEntry& e) {
  ordered_json j = ordered_json::object();
  j["runId"] = e.RunID;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("conversationId", e.ConversationID);
  opt("workspaceId", e.WorkspaceID);
  opt("prompt", e.Prompt);
  opt("mode", e.Mode);
  opt("modelId", e.ModelID);
  j["stepIndex"] = e.StepIndex;
  if (!e.ToolCallsCompleted.empty()) j["toolCallsCompleted"] = e.ToolCallsCompleted;
  opt("partialAssistantText", e.PartialAssistantText);
  opt("idempotencyKey", e.IdempotencyKey);
  j["state"] = e.State;
  j["resumable"] = e.Resumable;
  j["lastHeartbeatAt"] = FormatLocalRFC3339Nano(e.LastHeartbeatAt);
  j["updatedAt"] = FormatLocalRFC3339Nano(e.UpdatedAt);
  opt("error", e.Error);
  return j;
}

Result<std::vector<TaskJournalEntry>> DecodeJournal(const json& doc) {
  auto o = lenient::Object::From(doc, "task journal");
  if (!o) return Fail(o.error());
  std::vector<TaskJournalEntry> out;
  auto st = o->Each("entries", [&](const json& el) -> Status {
    auto eo = lenient::Object::From(el, "task journal entry");
    if (!eo) return Fail(eo.error());
    TaskJournalEntry e;
    for (auto s :
         {eo->Str("runId", e.RunID), eo->Str("conversationId", e.ConversationID), eo->Str("workspaceId", e.WorkspaceID),
          eo->Str("prompt", e.Prompt), eo->Str("mode", e.Mode), eo->Str("modelId", e.ModelID),
          eo->Int("stepIndex", e.StepIndex), eo->StrList("toolCallsCompleted", e.ToolCallsCompleted),
          eo->Str("partialAssistantText", e.PartialAssistantText), eo->Str("idempotencyKey", e.IdempotencyKey),
          eo->Str("state", e.State), eo->Bool("resumable", e.Resumable),
          eo->TimeField("lastHeartbeatAt", e.LastHeartbeatAt), eo->TimeField("updatedAt", e.UpdatedAt),
          eo->Str("error", e.Error)}) {
      if (!s) return s;
    }
    out.push_back(std::move(e));
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

std::string NewTaskRunID() {
  std::array<uint8_t, 16> bytes{};
  if (!base::FillRandom(bytes)) return "run-" + std::to_string(UnixNanos(base::Now()));
  return base::HexLower(bytes);
}

std::string FormatLocalRFC3339Nano(base::Time t) {
  if (base::IsZero(t)) return base::FormatRFC3339Nano(t);
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr || local.tm_gmtoff == 0) return base::FormatRFC3339Nano(t);
  const long offset = local.tm_gmtoff;
  std::string text = base::FormatRFC3339Nano(t + std::chrono::seconds(offset));
  text.pop_back();  // the "Z"
  const long mins = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', mins / 60, mins % 60);
}

TaskJournal::TaskJournal(std::string data_dir, TaskJournalOptions options)
    : data_dir_(data_dir),
      path_(JoinPath(data_dir, kTaskJournalFileName)),
      now_(options.now ? std::move(options.now) : std::function<base::Time()>(base::Now)),
      write_file_(options.write_file ? std::move(options.write_file) : DefaultWriteFile()) {}

base::Time TaskJournal::Clock() const { return now_(); }

Result<std::unique_ptr<TaskJournal>> TaskJournal::OpenTaskJournal(std::string_view data_dir,
                                                                  TaskJournalOptions options) {
  if (data_dir.empty()) {
    return Fail("agentchat: task journal data dir required", std::string(kErrTaskJournalDirRequired));
  }
  if (auto st = MkdirAll(std::string(data_dir), kFolderPerm); !st) return Fail(st.error());
  std::unique_ptr<TaskJournal> j(new TaskJournal(std::string(data_dir), std::move(options)));
  auto data = ReadAtMost(j->path_, kMaxFileBytes);
  if (!data) {
    if (data.error().SysErrno() == ENOENT) return j;
    return Fail(data.error());
  }
  if (static_cast<int64_t>(data->size()) > kMaxFileBytes || data->empty()) {
    j->QuarantineCorrupt();
    return j;
  }
  json doc;
  if (!base::ParseJSONBounded(*data, doc)) {
    j->QuarantineCorrupt();
    return j;
  }
  auto entries = DecodeJournal(doc);
  if (!entries) {
    j->QuarantineCorrupt();
    return j;
  }
  j->entries_ = std::move(*entries);
  for (auto& e : j->entries_) e.seq = ++j->next_seq_;
  if (j->TrimLocked()) {
    if (auto st = j->PersistLocked(); !st) return Fail(st.error());
  }
  return j;
}

void TaskJournal::QuarantineCorrupt() {
  const std::string aside = path_ + std::string(kCorruptInfix) + std::to_string(UnixNanos(Clock()));
  (void)::rename(path_.c_str(), aside.c_str());
  // Keep only the newest few copies: a journal that keeps breaking must not fill the folder.
  const std::string prefix = std::string(kTaskJournalFileName) + std::string(kCorruptInfix);
  std::vector<std::pair<long long, std::string>> copies;
  if (DIR* d = ::opendir(data_dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (!name.starts_with(prefix)) continue;
      const std::string digits(name.substr(prefix.size()));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      copies.emplace_back(std::stoll(digits), std::string(name));
    }
    ::closedir(d);
  }
  std::sort(copies.begin(), copies.end());
  while (copies.size() > kMaxCorruptCopies) {
    ::unlink(JoinPath(data_dir_, copies.front().second).c_str());
    copies.erase(copies.begin());
  }
}

size_t TaskJournal::Len() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Status TaskJournal::PersistLocked() {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries_) list.push_back(EntryToJSON(e));
  ordered_json doc = ordered_json::object();
  doc["entries"] = std::move(list);
  const std::string bytes =
      base::EncodeJSON(doc, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
  return write_file_(path_, bytes, kJournalPerm);
}

bool TaskJournal::TrimLocked() {
  bool removed = false;
  while (entries_.size() > kMaxEntries) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->Resumable && Going(it->State)) continue;
      if (victim == entries_.end() || it->UpdatedAt < victim->UpdatedAt ||
          (it->UpdatedAt == victim->UpdatedAt && it->seq < victim->seq)) {
        victim = it;
      }
    }
    if (victim == entries_.end()) break;
    entries_.erase(victim);
    removed = true;
  }
  return removed;
}

TaskJournalEntry* TaskJournal::FindRunLocked(std::string_view run_id) {
  if (run_id.empty()) return nullptr;
  for (auto& e : entries_) {
    if (e.RunID == run_id) return &e;
  }
  return nullptr;
}

TaskJournalEntry* TaskJournal::LookupLocked(std::string_view run_id, std::string_view key) {
  if (TaskJournalEntry* e = FindRunLocked(run_id)) return e;
  if (key.empty()) return nullptr;
  for (auto& e : entries_) {
    if (e.IdempotencyKey == key && Going(e.State)) return &e;
  }
  return nullptr;
}

RunResult TaskJournal::BeginRun(const TaskJournalEntry& in) {
  std::lock_guard lock(mu_);
  const base::Time now = Clock();
  if (TaskJournalEntry* found = LookupLocked(in.RunID, in.IdempotencyKey)) {
    if (Final(found->State)) return {Copy(*found), Fail(ErrRunFinished())};
    found->State = "running";
    found->Resumable = true;
    found->Error.clear();
    found->UpdatedAt = now;
    found->LastHeartbeatAt = now;
    found->seq = ++next_seq_;
    const TaskJournalEntry copy = Copy(*found);
    if (auto st = PersistLocked(); !st) return {{}, st};
    return {copy, {}};
  }
  TaskJournalEntry e;
  e.RunID = in.RunID.empty() ? NewTaskRunID() : in.RunID;
  e.ConversationID = in.ConversationID;
  e.WorkspaceID = in.WorkspaceID;
  e.Prompt = in.Prompt;
  e.Mode = in.Mode;
  e.ModelID = in.ModelID;
  e.IdempotencyKey = in.IdempotencyKey;
  e.State = "running";
  e.Resumable = true;
  e.LastHeartbeatAt = now;
  e.UpdatedAt = now;
  e.seq = ++next_seq_;
  entries_.push_back(e);
  TrimLocked();
  if (auto st = PersistLocked(); !st) return {{}, st};
  return {Copy(e), {}};
}

RunResult TaskJournal::CheckpointStep(std::string_view run_id, int64_t step_index, std::string_view tool_call,
                                      std::string_view partial_text) {
  std::lock_guard lock(mu_);
  TaskJournalEntry* e = FindRunLocked(run_id);
  if (e == nullptr) return {{}, Fail(ErrRunNotFound())};
  if (Final(e->State)) return {Copy(*e), Fail(ErrRunFinished())};
  e->StepIndex = step_index;
  if (!tool_call.empty()) e->ToolCallsCompleted.emplace_back(tool_call);
  e->PartialAssistantText = std::string(partial_text);
  e->UpdatedAt = Clock();
  e->seq = ++next_seq_;
  const TaskJournalEntry copy = Copy(*e);
  if (auto st = PersistLocked(); !st) return {{}, st};
  return {copy, {}};
}

RunResult TaskJournal::Heartbeat(std::string_view run_id) {
  std::lock_guard lock(mu_);
  TaskJournalEntry* e = FindRunLocked(run_id);
  if (e == nullptr) return {{}, Fail(ErrRunNotFound())};
  if (Final(e->State)) return {Copy(*e), Fail(ErrRunFinished())};
  const base::Time now = Clock();
  e->LastHeartbeatAt = now;
  e->UpdatedAt = now;
  const TaskJournalEntry copy = Copy(*e);
  if (auto st = PersistLocked(); !st) return {{}, st};
  return {copy, {}};
}

RunResult TaskJournal::FinishLocked(std::string_view run_id, std::string_view state, std::string_view error_text) {
  std::lock_guard lock(mu_);
  TaskJournalEntry* e = FindRunLocked(run_id);
  if (e == nullptr) return {{}, Fail(ErrRunNotFound())};
  if (e->State == state) return {Copy(*e), {}};
  if (Final(e->State)) return {Copy(*e), Fail(ErrRunFinished())};
  e->State = std::string(state);
  e->Resumable = false;
  e->Error = std::string(error_text);
  e->UpdatedAt = Clock();
  e->seq = ++next_seq_;
  const TaskJournalEntry copy = Copy(*e);  // returned even when trimming drops it
  TrimLocked();
  if (auto st = PersistLocked(); !st) return {{}, st};
  return {copy, {}};
}

RunResult TaskJournal::FinishRun(std::string_view run_id) { return FinishLocked(run_id, "completed", ""); }

RunResult TaskJournal::FailRun(std::string_view run_id, std::string_view error_text) {
  return FinishLocked(run_id, "failed", error_text.empty() ? std::string_view("failed") : error_text);
}

std::vector<TaskJournalEntry> TaskJournal::MarkInterruptedOnBoot(base::Time now) {
  std::lock_guard lock(mu_);
  if (base::IsZero(now)) now = Clock();
  std::vector<TaskJournalEntry> changed;
  for (auto& e : entries_) {
    if (e.State != "running" && e.State != "paused") continue;
    e.State = "interrupted";
    e.Resumable = true;
    e.UpdatedAt = now;
    e.seq = ++next_seq_;
    changed.push_back(Copy(e));
  }
  if (!changed.empty()) (void)PersistLocked();  // a failure here is not fatal: the marks stay in memory
  std::sort(changed.begin(), changed.end(),
            [](const TaskJournalEntry& a, const TaskJournalEntry& b) { return a.RunID < b.RunID; });
  return changed;
}

std::vector<TaskJournalEntry> TaskJournal::ResumableRuns() {
  std::lock_guard lock(mu_);
  std::vector<TaskJournalEntry> out;
  for (const auto& e : entries_) {
    if (e.Resumable && Going(e.State)) out.push_back(Copy(e));
  }
  std::sort(out.begin(), out.end(), [](const TaskJournalEntry& a, const TaskJournalEntry& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.RunID < b.RunID;
  });
  return out;
}

std::optional<TaskJournalEntry> TaskJournal::Get(std::string_view run_id) {
  if (run_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (TaskJournalEntry* e = FindRunLocked(run_id)) return Copy(*e);
  return std::nullopt;
}

}  // namespace kolu::agentchat
