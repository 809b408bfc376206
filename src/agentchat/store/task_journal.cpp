/*
 * Keeps one record per agent task run in a single JSON file under the data folder, so a run cut
 * off by a crash can be found and resumed. OpenTaskJournal reads the file, salvages the whole
 * entries of a damaged one and sets the original aside, bounds each entry, and starts a writer
 * thread. BeginRun, FinishRun and FailRun write at once through Persist, while CheckpointStep and
 * Heartbeat only mark the journal dirty and wake the writer, which spaces writes by the checkpoint
 * interval. mu_ guards the entries, the dirty flag and the sequence counter, and write_mu_ puts
 * whole writes in order. Every change gives its entry a new seq, so Persist re-encodes only the
 * entries that changed.
 */
#include "agentchat/store/task_journal.h"

#include "base/file_read.h"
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

// Owner read and write only; passed to write_file_ on every Persist.
constexpr uint32_t kJournalPerm = 0600;
// Quarantined copies are named journal name + this infix + nanoseconds; QuarantineCorrupt parses
// those digits back to find the oldest.
constexpr std::string_view kCorruptInfix = ".corrupt-";

// States that take no more changes: BeginRun, CheckpointStep, Heartbeat and FinishLocked answer
// ErrRunFinished for them.
bool Final(std::string_view state) { return state == "completed" || state == "failed"; }
// States a run can still go on from; together with Resumable they select ResumableRuns and shield
// an entry from TrimLocked.
bool Going(std::string_view state) { return state == "running" || state == "paused" || state == "interrupted"; }

Error ErrRunNotFound() { return Error("agentchat: task run not found", std::string(kErrTaskRunNotFound)); }
Error ErrRunFinished() {
  return Error("agentchat: task run already finished", std::string(kErrTaskRunAlreadyFinished));
}

// Callers get seq 0, because seq only matters inside the journal, for Persist's encoding cache and
// TrimLocked's tie-break.
TaskJournalEntry Copy(const TaskJournalEntry& e) {
  TaskJournalEntry c = e;
  c.seq = 0;
  return c;
}

int64_t UnixNanos(base::Time t) { return t.time_since_epoch().count(); }

// Empty strings and an empty tool list are left out, but runId, stepIndex, state, resumable and
// both timestamps are always written. ordered_json keeps the key order, so an unchanged entry
// encodes to the same bytes.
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

// The first field that fails to decode fails the whole entry.
Result<TaskJournalEntry> DecodeEntry(const json& el) {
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
    if (!s) return Fail(s.error());
  }
  return e;
}

// One undecodable entry fails the whole journal, which sends OpenTaskJournal to SalvageEntries.
Result<std::vector<TaskJournalEntry>> DecodeJournal(const json& doc) {
  auto o = lenient::Object::From(doc, "task journal");
  if (!o) return Fail(o.error());
  std::vector<TaskJournalEntry> out;
  auto st = o->Each("entries", [&](const json& el) -> Status {
    auto e = DecodeEntry(el);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// The complete entries of a journal cut short or damaged: the elements of
// the top-level "entries" list that end before the damage and decode on
// their own. A damaged element is passed over.
std::vector<TaskJournalEntry> SalvageEntries(std::string_view text) {
  std::vector<TaskJournalEntry> out;
  // depth counts the braces and brackets open outside strings: 1 inside the top object, 2 inside
  // the entries list, 3 inside one entry.
  int depth = 0;
  bool in_string = false, escaped = false, in_entries = false;
  size_t string_start = 0, element_start = std::string_view::npos;
  std::string_view last_key;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string only escapes and the closing quote matter, so braces in text never change
    // depth.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        // A string closed at depth 1 is remembered, so the next '[' at depth 1 is known to open
        // the value of "entries".
        if (depth == 1) last_key = text.substr(string_start, i - string_start);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_start = i + 1;
        break;
      case '{':
      case '[':
        if (c == '[' && depth == 1 && last_key == "entries") in_entries = true;
        if (in_entries && depth == 2 && c == '{') element_start = i;
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        // A '}' that brings depth back to 2 closes one element, which is parsed and decoded alone;
        // if it fails, only that element is lost. For {"entries":[{A},{"runId":"x", cut off there,
        // A is kept and the unclosed second element never counts.
        if (in_entries && depth == 2 && c == '}' && element_start != std::string_view::npos) {
          json el;
          if (base::ParseJSONBounded(text.substr(element_start, i + 1 - element_start), el)) {
            if (auto e = DecodeEntry(el)) out.push_back(std::move(*e));
          }
          element_start = std::string_view::npos;
        }
        // Once the list closes, the scan ends: nothing after it is an entry.
        if (in_entries && depth < 2) return out;
        if (depth < 0) return out;
        break;
      default:
        break;
    }
  }
  // Text that ends inside the list gives the elements closed so far.
  return out;
}

// Cuts text to at most max bytes on a UTF-8 boundary, keeping its start or its end.
void CutHead(std::string& text, size_t max) {
  // Otherwise n starts at max and steps back over continuation bytes (10xxxxxx) to a lead byte.
  // For "caé" (63 61 C3 A9) and max 3, text[3] is A9, so n becomes 2 and "ca" is kept.
  if (text.size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
}
void KeepTail(std::string& text, size_t max) {
  if (text.size() <= max) return;
  size_t from = text.size() - max;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  text.erase(0, from);
}

// Caps for the error text (4 KiB) and for each completed tool name.
constexpr size_t kMaxErrorBytes = 4 << 10;
constexpr size_t kMaxToolNameBytes = 256;
// Room for the envelope and the extra indentation of an entry inside the list.
constexpr size_t kEnvelopeBytes = 1024;
// Also covers the separators Persist puts between entries.
constexpr size_t kEntrySlackBytes = 256;

// What one entry may hold in memory and on disk; a finished run's answer is
// in its transcript and is not kept here.
void BoundEntry(TaskJournalEntry& e) {
  // A running run keeps the end of its partial answer, while prompt and error keep their start.
  if (Final(e.State)) e.PartialAssistantText.clear();
  KeepTail(e.PartialAssistantText, TaskJournal::kMaxPartialBytes);
  CutHead(e.Prompt, TaskJournal::kMaxPromptBytes);
  CutHead(e.Error, kMaxErrorBytes);
  // Drops the oldest names, keeping the newest kMaxToolCalls.
  if (e.ToolCallsCompleted.size() > TaskJournal::kMaxToolCalls) {
    e.ToolCallsCompleted.erase(e.ToolCallsCompleted.begin(),
                               e.ToolCallsCompleted.end() - static_cast<std::ptrdiff_t>(TaskJournal::kMaxToolCalls));
  }
  for (auto& name : e.ToolCallsCompleted) CutHead(name, kMaxToolNameBytes);
}

// Persist writes the envelope by hand in this same two-space layout.
const base::JsonStyle kJournalStyle{.indent = 2, .escape_html = true, .trailing_newline = true};

// How many of text's bytes to drop so that its encoded form loses at least
// over bytes, from how much escaping this text takes on average.
size_t BytesToDrop(const std::string& text, size_t over) {
  std::string encoded;
  base::AppendJSONString(encoded, text, kJournalStyle.escape_html);
  // Needs non-empty text; the encoded size less its two quotes gives the average cost per source
  // byte. For 100 bytes that encode to 302, per_byte is 3, so over 30 drops 30/3 + 1 = 11 bytes.
  // per_byte is never taken below 1, and the result never exceeds the text's size.
  const double per_byte = static_cast<double>(encoded.size() - 2) / static_cast<double>(text.size());
  return std::min(text.size(), static_cast<size_t>(static_cast<double>(over) / std::max(per_byte, 1.0)) + 1);
}

// The entry's record, its texts shortened until it fits budget bytes
// (escaping can make a text up to six times its size). Each round cuts by
// the measured overshoot, so a heavily escaped text takes a few rounds, not
// one whole encoding per halving.
ordered_json EntryWithinBudget(const TaskJournalEntry& e, size_t budget) {
  ordered_json j = EntryToJSON(e);
  size_t size = base::EncodeJSON(j, kJournalStyle).size() + kEntrySlackBytes;
  // An entry that already fits is returned without copying.
  if (size <= budget) return j;
  TaskJournalEntry cut = e;
  // Cuts go in order: the start of the partial answer, then the end of the prompt, then the older
  // half of the tool calls, then half the error. After 64 rounds, or once all four are empty, the
  // record is returned as it stands.
  for (int round = 0; round < 64 && size > budget; ++round) {
    const size_t over = size - budget;
    if (!cut.PartialAssistantText.empty()) {
      KeepTail(cut.PartialAssistantText,
               cut.PartialAssistantText.size() - BytesToDrop(cut.PartialAssistantText, over));
    } else if (!cut.Prompt.empty()) {
      CutHead(cut.Prompt, cut.Prompt.size() - BytesToDrop(cut.Prompt, over));
    } else if (!cut.ToolCallsCompleted.empty()) {
      // Drops the older half, rounding up: of 5 names, 3 go.
      cut.ToolCallsCompleted.erase(cut.ToolCallsCompleted.begin(),
                                   cut.ToolCallsCompleted.begin() + (cut.ToolCallsCompleted.size() + 1) / 2);
    } else if (!cut.Error.empty()) {
      CutHead(cut.Error, cut.Error.size() / 2);
    } else {
      break;
    }
    j = EntryToJSON(cut);
    size = base::EncodeJSON(j, kJournalStyle).size() + kEntrySlackBytes;
  }
  return j;
}

// One entry's text as it stands inside the journal's "entries" list
// (indented two levels), so a write joins the texts of unchanged entries.
std::string EncodeListedEntry(const TaskJournalEntry& e, size_t budget) {
  // Encoded without a trailing newline; every line break then gains four spaces to sit two levels
  // deep in the list.
  const std::string flat = base::EncodeJSON(EntryWithinBudget(e, budget),
                                            base::JsonStyle{.indent = kJournalStyle.indent, .escape_html = true});
  std::string out;
  out.reserve(flat.size() + flat.size() / 16);
  for (char c : flat) {
    out.push_back(c);
    if (c == '\n') out.append("    ");  // strings carry no raw line feeds
  }
  return out;
}

}  // namespace

// 16 random bytes as 32 lowercase hex characters; if randomness fails, "run-" and the current Unix
// time in nanoseconds.
std::string NewTaskRunID() {
  std::array<uint8_t, 16> bytes{};
  if (!base::FillRandom(bytes)) return "run-" + std::to_string(UnixNanos(base::Now()));
  return base::HexLower(bytes);
}

std::string FormatLocalRFC3339Nano(base::Time t) {
  // A zero time, or a zone with no offset from UTC at that second, keeps the plain "Z" form.
  if (base::IsZero(t)) return base::FormatRFC3339Nano(t);
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr || local.tm_gmtoff == 0) return base::FormatRFC3339Nano(t);
  const long offset = local.tm_gmtoff;
  // The time is shifted by the offset and formatted as UTC, then the "Z" is swapped for the
  // offset. An offset of 19800 s gives 330 minutes and "+05:30".
  std::string text = base::FormatRFC3339Nano(t + std::chrono::seconds(offset));
  text.pop_back();  // the "Z"
  const long mins = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', mins / 60, mins % 60);
}

// No clock given means base::Now, and no writer means DefaultWriteFile.
TaskJournal::TaskJournal(std::string data_dir, TaskJournalOptions options)
    : data_dir_(data_dir),
      path_(JoinPath(data_dir, kTaskJournalFileName)),
      now_(options.now ? std::move(options.now) : std::function<base::Time()>(base::Now)),
      write_file_(options.write_file ? std::move(options.write_file) : DefaultWriteFile()),
      interval_(options.checkpoint_interval) {}

// The writer thread is stopped and joined first, so the final Persist writes any checkpoint still
// pending; its error is dropped.
TaskJournal::~TaskJournal() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  (void)Persist();
}

base::Time TaskJournal::Clock() const { return now_(); }

Result<std::unique_ptr<TaskJournal>> TaskJournal::OpenTaskJournal(std::string_view data_dir,
                                                                  TaskJournalOptions options) {
  if (data_dir.empty()) {
    return Fail("agentchat: task journal data dir required", std::string(kErrTaskJournalDirRequired));
  }
  if (auto st = MkdirAll(std::string(data_dir), kFolderPerm); !st) return Fail(st.error());
  std::unique_ptr<TaskJournal> j(new TaskJournal(std::string(data_dir), std::move(options)));
  // Reads at most kMaxFileBytes; a file longer than that comes back truncated and is treated as
  // damaged.
  auto prefix = base::ReadRegularPrefix(j->path_, static_cast<size_t>(kMaxFileBytes));
  const bool truncated = prefix && prefix->truncated;
  Result<std::string> data =
      prefix ? Result<std::string>(std::move(prefix->bytes)) : Result<std::string>(std::unexpected(prefix.error()));
  // A missing file opens an empty journal, and kInvalidArgument (a file that is not regular) is
  // set aside below; any other read error fails the open.
  if (!data && data.error().SysErrno() != ENOENT && !data.error().Is(base::kInvalidArgument)) {
    return Fail(data.error());
  }
  if (data) {
    std::optional<std::vector<TaskJournalEntry>> entries;
    json doc;
    // An empty file goes the salvage way too: nothing is saved, it is set aside and nothing is
    // written.
    if (!truncated && !data->empty() && base::ParseJSONBounded(*data, doc)) {
      if (auto decoded = DecodeJournal(doc)) entries = std::move(*decoded);
    }
    bool rewrite = false;
    if (!entries) {
      // Too large or damaged: the original is kept aside, the entries that
      // are whole are kept here.
      entries = SalvageEntries(*data);
      j->QuarantineCorrupt();
      // Written again only if something was salvaged; otherwise there is no file until the first
      // write.
      rewrite = !entries->empty();
    }
    j->entries_ = std::move(*entries);
    // Entries get seq 1..n in file order, and any entry BoundEntry changed forces a rewrite.
    for (auto& e : j->entries_) {
      const TaskJournalEntry before = e;
      BoundEntry(e);
      rewrite = rewrite || !(e == before);
      e.seq = ++j->next_seq_;
    }
    // TrimLocked is called first, so it runs even when rewrite is already true.
    if (j->TrimLocked() || rewrite) {
      j->dirty_ = true;
      if (auto st = j->Persist(); !st) return Fail(st.error());
    }
  } else if (data.error().Is(base::kInvalidArgument)) {
    j->QuarantineCorrupt();  // a FIFO, device or folder in its place
  }
  // Started last, after any write during the open; the raw pointer stays valid because the
  // destructor joins this thread.
  j->writer_ = std::jthread([raw = j.get()](std::stop_token stop) { raw->WriterLoop(std::move(stop)); });
  return j;
}

void TaskJournal::WriterLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Returns false only when a stop is requested.
      if (!wake_.wait(lock, stop, [this] { return dirty_; })) return;
      // Checkpoints closer together than the interval go out as one write.
      while (!stop.stop_requested() && dirty_ && std::chrono::steady_clock::now() < last_write_ + interval_) {
        // The predicate is always false, so this waits until the window ends or a stop comes.
        // last_write_ is set by every Persist, so a write from BeginRun or a finish also restarts
        // the window.
        wake_.wait_until(lock, stop, last_write_ + interval_, [] { return false; });
      }
      if (stop.stop_requested()) return;  // the destructor writes what is left
      // Another caller's Persist may have written while the lock was released.
      if (!dirty_) continue;
    }
    (void)Persist();
  }
}

// Writes at once, outside the writer's throttle.
Status TaskJournal::Flush() { return Persist(); }

void TaskJournal::QuarantineCorrupt() {
  // Renaming fails when there is no file, and that is ignored.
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
      // Only names whose suffix is all digits count as copies.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      copies.emplace_back(std::stoll(digits), std::string(name));
    }
    ::closedir(d);
  }
  // Sorted by timestamp, oldest first, so the oldest are removed until kMaxCorruptCopies remain.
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

Status TaskJournal::Persist() {
  // write_mu_ is held across encoding and writing, so snapshots reach disk in the order they were
  // taken; mu_ is held only while encoding, so callers are not blocked by the disk.
  std::lock_guard write(write_mu_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    // Shares step by 16 entries, so a journal past its usual size does not
    // cut every entry again at each new run.
    const size_t shares = std::max((entries_.size() + 15) / 16 * 16, kMaxEntries);
    const size_t budget = (static_cast<size_t>(kMaxFileBytes) - kEnvelopeBytes) / shares;
    // An entry is encoded again only when it changed (its seq) or its share
    // of the file did: a write costs what changed, not the whole journal.
    std::unordered_map<std::string, EncodedEntry> encoded;
    encoded.reserve(entries_.size());
    bytes = "{\n  \"entries\": [";
    for (size_t i = 0; i < entries_.size(); ++i) {
      const TaskJournalEntry& e = entries_[i];
      EncodedEntry entry;
      if (auto hit = encoded_.find(e.RunID);
          hit != encoded_.end() && hit->second.seq == e.seq && hit->second.budget == budget) {
        entry = std::move(hit->second);
      } else {
        entry = EncodedEntry{e.seq, budget, EncodeListedEntry(e, budget)};
      }
      bytes.append(i == 0 ? "\n    " : ",\n    ").append(entry.text);
      // The new map replaces the old one, so removed runs leave the cache.
      encoded.insert_or_assign(e.RunID, std::move(entry));
    }
    // With no entries the file is "{", "  \"entries\": []", "}".
    bytes.append(entries_.empty() ? "]\n}\n" : "\n  ]\n}\n");
    encoded_ = std::move(encoded);
    // Cleared before the write leaves the lock: a change made during the write sets dirty_ again
    // itself, and a failed write sets it back below so the writer tries again.
    dirty_ = false;
    last_write_ = std::chrono::steady_clock::now();
  }
  // Never a file the reader would refuse.
  Status st = static_cast<int64_t>(bytes.size()) > kMaxFileBytes
                  ? Status(Fail("agentchat: task journal larger than " + std::to_string(kMaxFileBytes) + " bytes",
                                std::string(base::kTooLarge)))
                  : write_file_(path_, bytes, kJournalPerm);
  if (!st) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return st;
}

// Removes the entry with the oldest UpdatedAt (lower seq on a tie) among those that are not
// resumable and going. If only such runs are left, it stops and the list stays above kMaxEntries.
// Returns whether anything was removed.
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
  // An empty id never matches; the search is linear.
  if (run_id.empty()) return nullptr;
  for (auto& e : entries_) {
    if (e.RunID == run_id) return &e;
  }
  return nullptr;
}

TaskJournalEntry* TaskJournal::LookupLocked(std::string_view run_id, std::string_view key) {
  if (TaskJournalEntry* e = FindRunLocked(run_id)) return e;
  // A key matches only a going run, so after a run finishes the same key starts a new one.
  if (key.empty()) return nullptr;
  for (auto& e : entries_) {
    if (e.IdempotencyKey == key && Going(e.State)) return &e;
  }
  return nullptr;
}

RunResult TaskJournal::BeginRun(const TaskJournalEntry& in) {
  TaskJournalEntry copy;
  {
    std::lock_guard lock(mu_);
    const base::Time now = Clock();
    if (TaskJournalEntry* found = LookupLocked(in.RunID, in.IdempotencyKey)) {
      // A finished run is refused and returned as it stands.
      if (Final(found->State)) return {Copy(*found), Fail(ErrRunFinished())};
      // A going run is reopened in place; prompt, mode and the other fields of in are not applied
      // to it.
      found->State = "running";
      found->Resumable = true;
      found->Error.clear();
      found->UpdatedAt = now;
      found->LastHeartbeatAt = now;
      found->seq = ++next_seq_;
      copy = Copy(*found);
    } else {
      TaskJournalEntry e;
      // An empty RunID gets a generated one.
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
      BoundEntry(e);
      entries_.push_back(e);
      // May drop older entries, but never the new one, which is resumable and running.
      TrimLocked();
      copy = Copy(e);
    }
    dirty_ = true;
  }
  // A run is on disk before it starts: a crash from here on finds it again.
  if (auto st = Persist(); !st) return {{}, st};
  return {copy, {}};
}

RunResult TaskJournal::CheckpointStep(std::string_view run_id, int64_t step_index, std::string_view tool_call,
                                      std::string_view partial_text) {
  std::lock_guard lock(mu_);
  TaskJournalEntry* e = FindRunLocked(run_id);
  if (e == nullptr) return {{}, Fail(ErrRunNotFound())};
  if (Final(e->State)) return {Copy(*e), Fail(ErrRunFinished())};
  e->StepIndex = step_index;
  // BoundEntry then keeps only the newest kMaxToolCalls names.
  if (!tool_call.empty()) e->ToolCallsCompleted.emplace_back(tool_call);
  // Only the tail is kept: copy no more of a long answer than that.
  if (partial_text.size() > kMaxPartialBytes) partial_text.remove_prefix(partial_text.size() - kMaxPartialBytes - 3);
  e->PartialAssistantText = std::string(partial_text);
  e->UpdatedAt = Clock();
  e->seq = ++next_seq_;
  BoundEntry(*e);
  dirty_ = true;
  wake_.notify_all();  // the writer thread puts it on disk, throttled
  return {Copy(*e), {}};
}

// Only the timestamps and seq change; the writer thread puts them on disk.
RunResult TaskJournal::Heartbeat(std::string_view run_id) {
  std::lock_guard lock(mu_);
  TaskJournalEntry* e = FindRunLocked(run_id);
  if (e == nullptr) return {{}, Fail(ErrRunNotFound())};
  if (Final(e->State)) return {Copy(*e), Fail(ErrRunFinished())};
  const base::Time now = Clock();
  e->LastHeartbeatAt = now;
  e->UpdatedAt = now;
  e->seq = ++next_seq_;
  dirty_ = true;
  wake_.notify_all();
  return {Copy(*e), {}};
}

// Takes mu_ itself. Asking for the state a run already has succeeds without change: FinishRun
// twice succeeds, but FailRun after FinishRun is refused, and a second FailRun keeps the first
// error.
RunResult TaskJournal::FinishLocked(std::string_view run_id, std::string_view state, std::string_view error_text) {
  TaskJournalEntry copy;
  {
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
    BoundEntry(*e);   // the answer is in the transcript now
    copy = Copy(*e);  // returned even when trimming drops it
    // A finished run is no longer resumable, so trimming may drop it at once.
    TrimLocked();
    dirty_ = true;
  }
  if (auto st = Persist(); !st) return {{}, st};
  return {copy, {}};
}

RunResult TaskJournal::FinishRun(std::string_view run_id) { return FinishLocked(run_id, "completed", ""); }

RunResult TaskJournal::FailRun(std::string_view run_id, std::string_view error_text) {
  // An empty error text is stored as "failed".
  return FinishLocked(run_id, "failed", error_text.empty() ? std::string_view("failed") : error_text);
}

std::vector<TaskJournalEntry> TaskJournal::MarkInterruptedOnBoot(base::Time now) {
  std::vector<TaskJournalEntry> changed;
  {
    std::lock_guard lock(mu_);
    // A zero time means the journal's own clock.
    if (base::IsZero(now)) now = Clock();
    for (auto& e : entries_) {
      // Only running and paused runs are marked; they stay resumable so ResumableRuns offers them.
      if (e.State != "running" && e.State != "paused") continue;
      e.State = "interrupted";
      e.Resumable = true;
      e.UpdatedAt = now;
      e.seq = ++next_seq_;
      changed.push_back(Copy(e));
    }
    if (!changed.empty()) dirty_ = true;
  }
  (void)Persist();  // a failure here is not fatal: the marks stay in memory
  std::sort(changed.begin(), changed.end(),
            [](const TaskJournalEntry& a, const TaskJournalEntry& b) { return a.RunID < b.RunID; });
  // Sorted by RunID.
  return changed;
}

std::vector<TaskJournalEntry> TaskJournal::ResumableRuns() {
  std::lock_guard lock(mu_);
  std::vector<TaskJournalEntry> out;
  for (const auto& e : entries_) {
    if (e.Resumable && Going(e.State)) out.push_back(Copy(e));
  }
  // Most recently updated first, with RunID breaking ties.
  std::sort(out.begin(), out.end(), [](const TaskJournalEntry& a, const TaskJournalEntry& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.RunID < b.RunID;
  });
  return out;
}

std::optional<TaskJournalEntry> TaskJournal::Get(std::string_view run_id) {
  // An empty id returns nothing without taking the lock.
  if (run_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (TaskJournalEntry* e = FindRunLocked(run_id)) return Copy(*e);
  return std::nullopt;
}

}  // namespace kolu::agentchat
