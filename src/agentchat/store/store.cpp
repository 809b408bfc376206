#include "agentchat/store/store.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/records_json.h"
#include "agentchat/store/store_internal.h"
#include "base/text.h"
#include "config/store.h"
#include "crypto/sha256.h"

namespace kolu::agentchat {

namespace {

bool IsNotExist(const Error& e) { return e.sys_errno() == ENOENT; }

}  // namespace

Status MkdirAll(const std::string& path, uint32_t mode) {
  std::string clean = CleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailErrno("mkdir " + clean, ENOTDIR);
  }
  const std::string parent = DirName(clean);
  if (parent != clean) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return FailErrno("mkdir " + clean, errno);
  return {};
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool SafeConvID(std::string_view id) {
  if (id.empty() || id == ".") return false;
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (id.find("..") != std::string_view::npos) return false;
  return BaseName(id) == id;
}

Result<std::vector<Message>> ReadTranscript(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + p, errno);
  std::vector<Message> out;
  std::string pending;
  std::string chunk(65536, '\0');
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty()) return;
    auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return;
    if (auto m = DecodeMessage(doc)) out.push_back(std::move(*m));
  };
  // A line must fit in 8 MiB together with its line feed.
  const size_t max_line = static_cast<size_t>(Store::kMaxTranscriptLineBytes) - 1;
  auto too_long = [&] {
    ::close(fd);
    return Fail(ErrTooLarge("transcript line in", path, Store::kMaxTranscriptLineBytes));
  };
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return FailErrno("read " + p, err);
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(data);
        if (pending.size() > max_line) return too_long();
        break;
      }
      if (pending.size() + lf > max_line) return too_long();
      if (pending.empty()) {
        take_line(data.substr(0, lf));
      } else {
        pending.append(data.substr(0, lf));
        take_line(pending);
        pending.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }
  ::close(fd);
  if (!pending.empty()) take_line(pending);
  return out;
}

Store::Store(std::string dir, StoreOptions options)
    : dir_(std::move(dir)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      write_file_(options.write_file ? std::move(options.write_file) : DefaultWriteFile()),
      coalescer_(write_file_),
      flush_gate_(std::make_shared<FlushGate>()) {
  flush_gate_->store = this;
}

Store::~Store() {
  (void)Close();
  std::lock_guard gate(flush_gate_->mu);  // waits for a running flush callback
  flush_gate_->store = nullptr;
}

Result<std::unique_ptr<Store>> Store::OpenStore(std::string_view dir, StoreOptions options) {
  std::string folder;
  if (base::TrimSpace(dir).empty()) {
    auto d = config::AppDataDir();
    if (!d) return Fail(d.error());
    folder = *d;
  } else {
    folder = std::string(dir);
  }
  if (auto st = MkdirAll(JoinPath(folder, kTranscriptDirName), kFolderPerm); !st) return Fail(st.error());
  std::unique_ptr<Store> store(new Store(folder, std::move(options)));
  if (auto st = store->Load(); !st) {
    store->flush_gate_->store = nullptr;
    return Fail(st.error());
  }
  return store;
}

std::string Store::TranscriptPath(std::string_view id) const {
  const std::string folder = JoinPath(dir_, kTranscriptDirName);
  if (SafeConvID(id)) return JoinPath(folder, std::string(id) + ".jsonl");
  return JoinPath(folder, "invalid-" + crypto::Sha256Hex(id).substr(0, 16) + ".jsonl");
}
std::string Store::CatalogPath() const { return JoinPath(dir_, kCatalogFileName); }
std::string Store::CheckpointListPath() const { return JoinPath(dir_, kCheckpointListFileName); }
std::string Store::CheckpointBlobDir() const { return JoinPath(dir_, kCheckpointBlobDirName); }
std::string Store::MediaDir() const { return JoinPath(dir_, kMediaDirName); }

Status Store::Load() {
  const std::string path = CatalogPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return FailErrno("stat " + path, errno);
    // No catalog. The checkpoint list is still read: saving it as null would
    // orphan the blobs it points to.
    return LoadCheckpoints();
  }
  nlohmann::json doc;
  if (auto r = ReadJSON(path, doc); !r) return r;
  auto catalog = DecodeCatalog(doc);
  if (!catalog) return Fail(catalog.error());
  if (catalog->active) {
    active_.clear();
    for (auto& [ws, id] : *catalog->active) active_[ws] = id;
  }
  for (auto& c : catalog->conversations) {
    if (!SafeConvID(c.ID)) continue;
    if (c.Mode.empty()) c.Mode = "agent";
    if (c.RunPhase.empty()) c.RunPhase = "idle";
    std::string id = c.ID;
    convs_.insert_or_assign(std::move(id), std::move(c));
  }
  return LoadCheckpoints();
}

Status Store::LoadCheckpoints() {
  nlohmann::json doc;
  if (auto r = ReadJSON(CheckpointListPath(), doc); !r) {
    if (IsNotExist(r.error())) return {};
    return r;
  }
  auto list = DecodeCheckpointList(doc);
  if (!list) return Fail(list.error());
  checkpoints_ = list->value_or(std::vector<Checkpoint>{});
  checkpoints_null_ = false;
  return {};
}

void Store::SetBus(eventbus::Bus* bus) {
  std::lock_guard lock(mu_);
  bus_ = bus;
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (auto& [id, c] : convs_) {
    if (c.transcriptDirty || append_dirty_.contains(id)) ids.push_back(id);
  }
  for (const auto& id : append_dirty_) {
    if (!convs_.contains(id)) ids.push_back(id);
  }
  std::optional<Error> first;
  for (const auto& id : ids) {
    if (auto st = PersistOneLocked(id); !st && !first && !st.error().Is(kErrNotFound)) first = st.error();
  }
  StopAppendFlushLocked();
  if (first) return Fail(*first);
  return {};
}

// ---------- residency ----------

Conversation* Store::FindLocked(std::string_view id) {
  auto it = convs_.find(id);
  return it == convs_.end() ? nullptr : &it->second;
}

Result<Conversation*> Store::RequireConvLocked(std::string_view id) {
  if (FindLocked(id) == nullptr) return Fail(ErrNotFound());
  if (auto st = EnsureLoadedLocked(id); !st) return Fail(st.error());
  return FindLocked(id);
}

void Store::TouchLRULocked(std::string_view id) {
  DropLRULocked(id);
  lru_.emplace_back(id);
}

void Store::DropLRULocked(std::string_view id) {
  std::erase_if(lru_, [&](const std::string& x) { return x == id; });
}

Status Store::EnsureLoadedLocked(std::string_view id) {
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  if (c->transcriptLoaded) {
    TouchLRULocked(id);
    return {};
  }
  auto messages = ReadTranscript(TranscriptPath(id));
  if (!messages) {
    if (!IsNotExist(messages.error())) return Fail(messages.error());
    messages = std::vector<Message>{};
  }
  c->Messages = std::move(*messages);
  c->transcriptLoaded = true;
  c->transcriptDirty = false;
  c->dialogueKnown = true;
  c->dialogue = HoldsDialogue(c->Messages);
  TouchLRULocked(id);
  EvictColdTranscriptsLocked(id);
  return {};
}

std::string Store::ColdestEvictableLocked(std::string_view spare) {
  auto evictable = [&](const std::string& id) {
    if (id.empty() || id == spare) return false;
    const Conversation* c = FindLocked(id);
    return c != nullptr && c->transcriptLoaded && !c->InFlight;
  };
  for (const auto& id : lru_) {
    if (evictable(id)) return id;
  }
  for (const auto& [id, c] : convs_) {
    if (evictable(id)) return id;
  }
  return {};
}

void Store::EvictColdTranscriptsLocked(std::string_view spare) {
  for (;;) {
    size_t resident = 0;
    for (const auto& [id, c] : convs_) resident += c.transcriptLoaded ? 1 : 0;
    if (resident <= kMaxResidentTranscripts) return;
    const std::string victim = ColdestEvictableLocked(spare);
    if (victim.empty()) return;
    Conversation* c = FindLocked(victim);
    if (c->transcriptDirty || append_dirty_.contains(victim)) {
      if (!PersistOneLocked(victim)) return;  // keep it resident; its changes stay for a later write
    }
    c->dialogueKnown = true;
    c->dialogue = HoldsDialogue(c->Messages);
    c->Messages.clear();
    c->Messages.shrink_to_fit();
    c->transcriptLoaded = false;
    c->transcriptDirty = false;
    DropLRULocked(victim);
  }
}

void Store::SaveMutatedLocked(Conversation& conv) {
  conv.transcriptLoaded = true;
  conv.transcriptDirty = true;
  conv.dialogueKnown = true;
  conv.dialogue = HoldsDialogue(conv.Messages);
  TouchLRULocked(conv.ID);
}

// ---------- reads ----------

Status Store::HydrateConversation(std::string_view id) {
  Guard g(*this, Notice::kSilent);
  return EnsureLoadedLocked(id);
}

size_t Store::LoadedTranscriptCount() {
  Guard g(*this, Notice::kSilent);
  size_t n = 0;
  for (const auto& [id, c] : convs_) n += c.transcriptLoaded ? 1 : 0;
  return n;
}

Result<Conversation> Store::Get(std::string_view id) {
  Guard g(*this, Notice::kSilent);
  auto c = RequireConvLocked(id);
  if (!c) return Fail(c.error());
  return **c;
}

Result<std::vector<Message>> Store::Messages(std::string_view id) {
  Guard g(*this, Notice::kSilent);
  auto c = RequireConvLocked(id);
  if (!c) return Fail(c.error());
  return (*c)->Messages;
}

std::optional<Message> Store::GetMessageTail(std::string_view id, std::string_view message_id) {
  Guard g(*this, Notice::kSilent);
  auto c = RequireConvLocked(id);
  if (!c) return std::nullopt;
  for (const auto& m : (*c)->Messages) {
    if (m.ID == message_id) return m;
  }
  return std::nullopt;
}

std::vector<Conversation> Store::ListByWorkspace(std::string_view workspace_id) {
  Guard g(*this, Notice::kSilent);
  std::vector<std::string> ids;
  for (const auto& [id, c] : convs_) {
    if (c.WorkspaceID == workspace_id) ids.push_back(id);
  }
  std::vector<Conversation> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    (void)EnsureLoadedLocked(id);  // listed without messages when it fails
    const Conversation* c = FindLocked(id);
    if (c != nullptr) out.push_back(*c);  // copied now: a later load may evict it again
  }
  std::stable_sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) {
    if (a.Pinned != b.Pinned) return a.Pinned;
    return a.UpdatedAt > b.UpdatedAt;
  });
  return out;
}

int64_t Store::ColdTrimInactive(std::string_view spare_id, int keep) {
  Guard g(*this, Notice::kSilent);
  const size_t n = keep < 0 ? 0 : static_cast<size_t>(keep);
  int64_t released = 0;
  for (auto& [id, c] : convs_) {
    if (id == spare_id || c.InFlight || !c.transcriptLoaded || c.Messages.size() <= n) continue;
    // Unwritten changes go to disk first; the file keeps every message, and
    // the whole transcript leaves memory (its next use reads it whole again),
    // so no later write can leave the released messages out.
    if (c.transcriptDirty || append_dirty_.contains(id)) {
      if (!PersistOneLocked(id)) continue;
    }
    released += static_cast<int64_t>(c.Messages.size() - n);
    c.dialogueKnown = true;
    c.dialogue = HoldsDialogue(c.Messages);
    c.Messages.clear();
    c.Messages.shrink_to_fit();
    c.transcriptLoaded = false;
    c.transcriptDirty = false;
    DropLRULocked(id);
  }
  return released;
}

// ---------- persistence ----------

std::string Store::EncodeCatalogLocked() {
  std::vector<const Conversation*> entries;
  entries.reserve(convs_.size());
  for (const auto& [id, c] : convs_) entries.push_back(&c);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Conversation* a, const Conversation* b) { return a->UpdatedAt > b->UpdatedAt; });
  std::map<std::string, std::string> active(active_.begin(), active_.end());
  return EncodeCatalog(entries, active);
}

Status Store::WriteCatalogLocked() {
  auto r = coalescer_.WriteEncodedIfChanged(CatalogPath(), EncodeCatalogLocked());
  if (!r) return Fail(r.error());
  return {};
}

// Whole transcripts go through the coalescer too: a full persist touches every
// resident transcript, and most of them are unchanged.
Status Store::WriteTranscriptLocked(const Conversation& conv) {
  auto r = coalescer_.WriteEncodedIfChanged(TranscriptPath(conv.ID), EncodeTranscript(conv.Messages));
  if (!r) return Fail(r.error());
  return {};
}

Status Store::PersistOneLocked(std::string_view id) {
  if (!SafeConvID(id)) {
    ClearDirtyIDLocked(id);
    return Fail(ErrUnsafeConversationID(id));
  }
  Conversation* c = FindLocked(id);
  if (c == nullptr) {
    ClearDirtyIDLocked(id);
    return Fail(ErrNotFound());
  }
  if (c->transcriptLoaded) {
    if (auto st = WriteTranscriptLocked(*c); !st) return st;
  }
  if (auto st = WriteCatalogLocked(); !st) return st;
  c->transcriptDirty = false;
  ClearDirtyIDLocked(id);
  last_persist_ = clock_->MonoNow();
  return {};
}

bool Store::ConvHasKeepableDialogueLocked(Conversation& conv) {
  if (conv.transcriptLoaded) {
    conv.dialogueKnown = true;
    conv.dialogue = HoldsDialogue(conv.Messages);
    return conv.dialogue;
  }
  if (conv.dialogueKnown) return conv.dialogue;
  struct stat st {};
  if (::stat(TranscriptPath(conv.ID).c_str(), &st) != 0) {
    if (errno != ENOENT) return true;
    conv.dialogueKnown = true;
    conv.dialogue = false;
    return false;
  }
  conv.dialogueKnown = true;
  conv.dialogue = st.st_size > 0;
  return conv.dialogue;
}

std::vector<std::string> Store::PruneLocked() {
  std::set<std::string, std::less<>> active_ids;
  for (const auto& [ws, id] : active_) active_ids.insert(id);
  struct Candidate {
    Conversation* conv;
    bool active;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> dropped;
  for (auto& [id, c] : convs_) {
    const bool is_active = active_ids.contains(id);
    if (c.Pinned || c.InFlight || is_active || ConvHasKeepableDialogueLocked(c)) {
      candidates.push_back({&c, is_active});
    } else {
      dropped.push_back(id);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.conv->Pinned != b.conv->Pinned) return a.conv->Pinned;
    if (a.active != b.active) return a.active;
    if (a.conv->InFlight != b.conv->InFlight) return a.conv->InFlight;
    return a.conv->UpdatedAt > b.conv->UpdatedAt;
  });
  std::vector<std::string> kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i < kMaxConversations) {
      kept.push_back(candidates[i].conv->ID);
    } else {
      dropped.push_back(candidates[i].conv->ID);
    }
  }
  for (const auto& id : dropped) {
    convs_.erase(id);
    DropLRULocked(id);
  }
  std::erase_if(active_, [&](const auto& kv) { return !convs_.contains(kv.second); });
  return kept;
}

Status Store::SaveCheckpointsLocked() {
  const std::string bytes = EncodeCheckpointList(checkpoints_null_ ? nullptr : &checkpoints_);
  return write_file_(CheckpointListPath(), bytes, kStateFilePerm);
}

Status Store::PersistLocked() {
  const std::vector<std::string> kept = PruneLocked();
  std::set<std::string, std::less<>> keep;
  for (const auto& id : kept) {
    if (!SafeConvID(id)) continue;
    keep.insert(id);
    Conversation* c = FindLocked(id);
    if (c->transcriptLoaded) {
      if (auto st = WriteTranscriptLocked(*c); !st) return st;
      c->transcriptDirty = false;
    }
  }
  const std::string folder = JoinPath(dir_, kTranscriptDirName);
  if (DIR* d = ::opendir(folder.c_str())) {
    std::vector<std::string> stray;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (!name.ends_with(".jsonl")) continue;
      if (!keep.contains(name.substr(0, name.size() - 6))) stray.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : stray) ::unlink(JoinPath(folder, name).c_str());
  }
  if (auto st = WriteCatalogLocked(); !st) return st;
  if (auto st = SaveCheckpointsLocked(); !st) return st;
  StopAppendFlushLocked();
  last_persist_ = clock_->MonoNow();
  return {};
}

// ---------- the unwritten-stream set and its timer ----------

void Store::ClearDirtyIDLocked(std::string_view id) {
  if (auto it = append_dirty_.find(id); it != append_dirty_.end()) append_dirty_.erase(it);
  if (append_dirty_.empty() && append_flush_ != 0) {
    clock_->StopTimer(append_flush_);
    append_flush_ = 0;
    append_flush_generation_ = 0;
  }
}

void Store::StopAppendFlushLocked() {
  append_dirty_.clear();
  if (append_flush_ != 0) {
    clock_->StopTimer(append_flush_);
    append_flush_ = 0;
    append_flush_generation_ = 0;
  }
}

bool Store::NoteStreamingPersistLocked(std::string_view id) {
  append_dirty_.emplace(id);
  const MonoTime now = clock_->MonoNow();
  if (!last_persist_ || now - *last_persist_ >= kStreamPersistInterval) {
    const bool wrote = PersistOneLocked(id).has_value();
    if (!append_dirty_.empty()) ArmAppendFlushLocked();
    return wrote;
  }
  ArmAppendFlushLocked();
  return false;
}

void Store::ArmAppendFlushLocked() {
  if (append_flush_ != 0 || append_dirty_.empty()) return;
  std::chrono::nanoseconds delay = kStreamPersistInterval;
  if (last_persist_) {
    const auto since = clock_->MonoNow() - *last_persist_;
    if (since < kStreamPersistInterval) delay = kStreamPersistInterval - since;
  }
  if (delay <= std::chrono::nanoseconds::zero()) delay = kStreamPersistInterval;
  const uint64_t generation = ++next_flush_generation_;
  append_flush_generation_ = generation;
  append_flush_ = clock_->AfterFunc(delay, [gate = flush_gate_, generation] {
    std::lock_guard lock(gate->mu);
    if (gate->store != nullptr) gate->store->FlushAppendPersist(generation);
  });
}

void Store::FlushAppendPersist(uint64_t generation) {
  Guard g(*this, Notice::kPublish);
  if (generation != append_flush_generation_) {
    g.set_publish(false);  // stopped or replaced after it fired
    return;
  }
  append_flush_ = 0;
  append_flush_generation_ = 0;
  const std::vector<std::string> ids(append_dirty_.begin(), append_dirty_.end());
  for (const auto& id : ids) (void)PersistOneLocked(id);
  if (!append_dirty_.empty()) ArmAppendFlushLocked();
}

}  // namespace kolu::agentchat
