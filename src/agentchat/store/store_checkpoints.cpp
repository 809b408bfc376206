// File checkpoints before agent edits, and rolling them back.

#include <cerrno>

#include <fmt/format.h>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/store/store_internal.h"
#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat {

namespace {

// Mode given to every file that a rollback or an undo writes back into the workspace, whatever
// mode the file had when it was captured.
constexpr uint32_t kRestorePerm = 0644;

// Wraps the size failure so its message names the checkpoint limit, kMaxCheckpointFileBytes, and
// the offending path.
Error ErrCheckpointTooLarge(std::string_view path) {
  return ErrTooLarge("checkpoint file", path, Store::kMaxCheckpointFileBytes);
}

// A file of the workspace, read without leaving the root and without
// blocking on a FIFO or device.
Result<std::string> ReadWorkspaceFile(const RootDir& root, const std::string& path) {
  // The read goes through the opened root, so the path is resolved inside it and the read is
  // capped at the checkpoint limit.
  auto data = root.ReadFile(path, Store::kMaxCheckpointFileBytes);
  if (!data) {
    // Only the size error is rewritten; any other error, including a missing file, passes through
    // unchanged so callers can still test IsNotExist.
    if (data.error().Is(base::kTooLarge)) return Fail(ErrCheckpointTooLarge(path));
    return data;
  }
  // Second guard on the length, so data over the limit is refused even when the read itself
  // reported no size error.
  if (static_cast<int64_t>(data->size()) > Store::kMaxCheckpointFileBytes) return Fail(ErrCheckpointTooLarge(path));
  return data;
}

// What a path held before a rollback touched it.
struct Backup {
  std::string path;
  // True only when a file was read at the path; data then holds its bytes, and Undo writes them
  // back.
  bool existed = false;
  std::string data;
  bool folder = false;  // a folder sits where the checkpoint's file goes
  // Stays empty until the second pass of Rollback moves the folder, so Undo can tell a moved
  // folder from one never touched.
  std::string aside;    // where that folder was moved while the rollback runs
};

// Puts every path back to its recorded state, walking last to first, so if a path appears twice
// its earliest backup is written last. Errors from each step are discarded so one failure does not
// stop the rest.
void Undo(const RootDir& root, const std::vector<Backup>& backups) {
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    const Backup& b = *it;
    if (b.folder) {
      // Undo can run before the loop in Rollback reaches a folder; such an entry has no aside and
      // is left as it is.
      if (b.aside.empty()) continue;  // never moved
      (void)root.Remove(b.path);
      (void)root.MoveBack(b.aside, b.path);
    } else if (b.existed) {
      (void)root.WriteFile(b.path, b.data, kRestorePerm);
    } else {
      (void)root.Remove(b.path);
    }
  }
}

// IDs of the messages before the anchor, in order; an empty anchor or one not found gives every
// ID. Example: messages a, b, c with anchor b give {a}.
std::vector<std::string> MessageIDsBefore(const Conversation& c, std::string_view anchor) {
  std::vector<std::string> ids;
  for (const auto& m : c.Messages) {
    if (!anchor.empty() && m.ID == anchor) break;
    ids.push_back(m.ID);
  }
  return ids;
}

}  // namespace

// Zero or less selects the default; anything else is clamped, so 3 becomes 8 and 500 becomes 128.
void Store::SetMaxCheckpoints(int n) {
  std::lock_guard lock(mu_);
  if (n <= 0) {
    max_checkpoints_ = kDefaultMaxCheckpoints;
  } else {
    max_checkpoints_ = std::clamp(n, 8, 128);
  }
}

// Skips the clamp; only a non-positive value is changed, to 1.
void Store::SetMaxCheckpointsRaw(int n) {
  std::lock_guard lock(mu_);
  max_checkpoints_ = n <= 0 ? 1 : n;
}

// Returns a copy taken under the lock, so callers never hold references into the live list.
std::vector<Checkpoint> Store::Checkpoints() {
  std::lock_guard lock(mu_);
  return checkpoints_;
}

std::vector<Checkpoint> Store::CheckpointsForConversation(std::string_view conversation_id) {
  std::lock_guard lock(mu_);
  std::vector<Checkpoint> out;
  for (const auto& cp : checkpoints_) {
    if (cp.ConversationID == conversation_id) out.push_back(cp);
  }
  return out;
}

// The list grows by appending, so the surplus at the front is the oldest. Example: limit 8 with 11
// entries drops the first 3. The limit is at least 1, so the newest entry always survives.
void Store::TrimCheckpointsLocked() {
  const size_t limit = static_cast<size_t>(max_checkpoints_ <= 0 ? kDefaultMaxCheckpoints : max_checkpoints_);
  if (checkpoints_.size() <= limit) return;
  const size_t surplus = checkpoints_.size() - limit;
  for (size_t i = 0; i < surplus; ++i) {
    // An identifier read back from disk names a folder only when it is a plain name.
    if (SafeConvID(checkpoints_[i].ID)) RemoveAll(JoinPath(CheckpointBlobDir(), checkpoints_[i].ID));
  }
  // Entries are dropped even when their ID failed the check and their blob folder was left in
  // place.
  checkpoints_.erase(checkpoints_.begin(), checkpoints_.begin() + static_cast<ptrdiff_t>(surplus));
}

// Resets out to a fresh blob path with Existed false first. A missing root or file returns success
// with Existed still false, which later makes Rollback delete the path; Existed turns true only
// once the blob write succeeds.
Status Store::CaptureLocked(const std::string& root, const std::string& target, const std::string& blob_dir,
                            CheckpointFile& out) {
  out = CheckpointFile{target, false, JoinPath(blob_dir, NewID())};
  auto dir = RootDir::Open(root);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return {};  // no workspace folder yet: the file does not exist either
    return Fail(dir.error());
  }
  auto data = ReadWorkspaceFile(*dir, target);
  if (!data) {
    if (base::IsNotExist(data.error())) return {};
    return Fail(data.error());
  }
  if (auto st = write_file_(out.Blob, *data, kBlobPerm); !st) return st;
  out.Existed = true;
  return {};
}

// Adds one file to a checkpoint, reusing the one named by checkpoint_id, else the newest one with
// the same anchor, else creating a new checkpoint anchored at anchor_message_id.
Result<Checkpoint> Store::SnapshotFileIntoCheckpoint(std::string_view checkpoint_id, std::string_view conversation_id,
                                                     std::string_view anchor_message_id,
                                                     std::string_view workspace_root, std::string_view path) {
  Guard g(*this, Notice::kPublish);
  if (FindLocked(conversation_id) == nullptr) return Fail(ErrNotFound());
  auto root = AbsolutePath(workspace_root);
  if (!root) return Fail(root.error());
  auto target = ResolveInRoot(*root, path);
  if (!target) return Fail(target.error());

  Checkpoint* cp = nullptr;
  // An explicit ID matches only within the same conversation.
  if (!checkpoint_id.empty()) {
    for (auto& c : checkpoints_) {
      if (c.ID == checkpoint_id && c.ConversationID == conversation_id) {
        cp = &c;
        break;
      }
    }
  }
  if (cp == nullptr && !anchor_message_id.empty()) {
    // Searched from the back so the newest checkpoint at that anchor is reused.
    for (auto it = checkpoints_.rbegin(); it != checkpoints_.rend(); ++it) {
      if (it->ConversationID == conversation_id && it->AnchorMessageID == anchor_message_id) {
        cp = &*it;
        break;
      }
    }
  }

  if (cp != nullptr) {
    const std::string clean_target = CleanPath(*target);
    for (const auto& f : cp->Files) {
      // Paths are compared cleaned, so two spellings of one file match; returning early keeps the
      // content from before the first edit.
      if (CleanPath(f.Path) == clean_target) return *cp;  // the first capture of a file wins
    }
    // The ID may have been read back from disk, and it becomes a folder name below.
    if (!SafeConvID(cp->ID)) return Fail("agentchat: checkpoint id " + base::Quote(cp->ID) + " is not a plain name");
    const std::string blob_dir = JoinPath(CheckpointBlobDir(), cp->ID);
    if (auto st = MkdirAll(blob_dir, kFolderPerm); !st) return Fail(st.error());
    CheckpointFile file;
    if (auto st = CaptureLocked(*root, *target, blob_dir, file); !st) return Fail(st.error());
    cp->Files.push_back(std::move(file));
    checkpoints_null_ = false;
    const Checkpoint result = *cp;
    if (auto st = PersistLocked(); !st) return Fail(st.error());
    return result;
  }

  // The message list must come from the whole transcript, never from one
  // that is not in memory: rolling back an empty list would erase the chat.
  if (auto st = EnsureLoadedLocked(conversation_id); !st) return Fail(st.error());
  Checkpoint fresh;
  fresh.ID = NewID();
  fresh.ConversationID = std::string(conversation_id);
  fresh.AnchorMessageID = std::string(anchor_message_id);
  fresh.WorkspaceRoot = *root;
  fresh.CreatedAt = NowLocked();
  // The conversation was found above and the guard is still held.
  fresh.MessageIDs = MessageIDsBefore(*FindLocked(conversation_id), anchor_message_id);
  const std::string blob_dir = JoinPath(CheckpointBlobDir(), fresh.ID);
  if (auto st = MkdirAll(blob_dir, kFolderPerm); !st) return Fail(st.error());
  CheckpointFile file;
  if (auto st = CaptureLocked(*root, *target, blob_dir, file); !st) return Fail(st.error());
  fresh.Files.push_back(std::move(file));
  checkpoints_.push_back(fresh);
  checkpoints_null_ = false;
  // Trimming takes only from the front, so the checkpoint just appended is kept.
  TrimCheckpointsLocked();
  if (auto st = PersistLocked(); !st) return Fail(st.error());
  return fresh;
}

// Captures every listed path into one new checkpoint with no anchor. Any failure deletes its blob
// folder before returning, so nothing is listed.
Result<Checkpoint> Store::CreateCheckpoint(std::string_view conversation_id, std::string_view workspace_root,
                                           const std::vector<std::string>& paths) {
  Guard g(*this, Notice::kPublish);
  if (FindLocked(conversation_id) == nullptr) return Fail(ErrNotFound());
  auto root = AbsolutePath(workspace_root);
  if (!root) return Fail(root.error());
  if (auto st = EnsureLoadedLocked(conversation_id); !st) return Fail(st.error());
  Checkpoint cp;
  cp.ID = NewID();
  cp.ConversationID = std::string(conversation_id);
  cp.WorkspaceRoot = *root;
  cp.CreatedAt = NowLocked();
  // An empty anchor records every current message, so a rollback keeps the transcript as it stands
  // now.
  cp.MessageIDs = MessageIDsBefore(*FindLocked(conversation_id), "");
  const std::string blob_dir = JoinPath(CheckpointBlobDir(), cp.ID);
  if (auto st = MkdirAll(blob_dir, kFolderPerm); !st) return Fail(st.error());
  auto fail = [&](const Error& e) {
    RemoveAll(blob_dir);
    return Fail(e);
  };
  for (const auto& p : paths) {
    auto target = ResolveInRoot(*root, p);
    if (!target) return fail(target.error());
    CheckpointFile file;
    if (auto st = CaptureLocked(*root, *target, blob_dir, file); !st) return fail(st.error());
    cp.Files.push_back(std::move(file));
  }
  checkpoints_.push_back(cp);
  checkpoints_null_ = false;
  TrimCheckpointsLocked();
  if (auto st = PersistLocked(); !st) {
    // Its blobs are gone; a listed checkpoint without them could only fail.
    std::erase_if(checkpoints_, [&](const Checkpoint& c) { return c.ID == cp.ID; });
    return fail(st.error());
  }
  return cp;
}

// Restores every file of one checkpoint and cuts the transcript back to the messages it recorded.
// All checks and reads come first; each later write is undone on failure, and folders moved aside
// are deleted only after the transcript is persisted.
Status Store::Rollback(std::string_view checkpoint_id) {
  Guard g(*this, Notice::kPublish);
  const Checkpoint* found = nullptr;
  for (const auto& c : checkpoints_) {
    if (c.ID == checkpoint_id) {
      found = &c;
      break;
    }
  }
  // The checkpoint's conversation must still exist too.
  if (found == nullptr || FindLocked(found->ConversationID) == nullptr) return Fail(ErrNotFound());
  const Checkpoint cp = *found;

  // The list is read back from disk: its root and blob paths are checked
  // before anything is touched. A blob is found by its checkpoint and its own
  // name inside this store's blob folder, so a moved data folder still finds it.
  const std::string& root_path = cp.WorkspaceRoot;
  // The root must be absolute, already clean and not the filesystem root; "/a/../b" fails because
  // cleaning changes it.
  if (root_path.empty() || root_path.front() != '/' || CleanPath(root_path) != root_path || root_path == "/") {
    return Fail("agentchat: checkpoint workspace root " + base::Quote(root_path) + " is not a usable folder",
                std::string(base::kOutsideRoot));
  }
  const std::string blob_dir = JoinPath(CheckpointBlobDir(), cp.ID);
  std::vector<std::string> blobs;
  for (const auto& f : cp.Files) {
    // Placeholder keeps blobs index-aligned with cp.Files.
    if (!f.Existed) {
      blobs.emplace_back();
      continue;
    }
    const std::string recorded = CleanPath(f.Blob);
    // The recorded blob must sit in a folder named after this checkpoint and have a plain name.
    // Only that name is kept: "/old/data/<id>/x" becomes blob_dir plus "/x".
    if (!SafeConvID(cp.ID) || BaseName(DirName(recorded)) != cp.ID || !SafeConvID(BaseName(recorded))) {
      return Fail("agentchat: checkpoint blob " + base::Quote(f.Blob) + " lies outside the store",
                  std::string(base::kOutsideRoot));
    }
    blobs.push_back(JoinPath(blob_dir, BaseName(recorded)));
  }
  // The transcript is loaded before any file changes, so a load failure leaves the workspace
  // untouched.
  if (auto st = EnsureLoadedLocked(cp.ConversationID); !st) return st;
  auto root = RootDir::Open(root_path);
  if (!root) return Fail(root.error());

  // First pass only records what each path holds now, so a failure here returns before anything is
  // written.
  std::vector<Backup> backups;
  backups.reserve(cp.Files.size());
  for (const auto& f : cp.Files) {
    if (auto st = EnsureUnderRoot(root_path, f.Path); !st) return st;
    auto kind = root->KindOf(f.Path);
    if (!kind) return Fail(kind.error());
    if (*kind == RootDir::Kind::kFolder) {
      backups.push_back({f.Path, false, {}, true, {}});
      continue;
    }
    if (*kind == RootDir::Kind::kMissing) {
      backups.push_back({f.Path, false, {}, false, {}});
      continue;
    }
    auto data = ReadWorkspaceFile(*root, f.Path);
    if (!data) {
      if (!base::IsNotExist(data.error())) return Fail(data.error());
      backups.push_back({f.Path, false, {}, false, {}});  // a link to nothing
      continue;
    }
    backups.push_back({f.Path, true, std::move(*data), false, {}});
  }

  // Second pass writes. Undo gets every backup, including paths not reached yet; writing those
  // back to their recorded state leaves them as they were.
  for (size_t i = 0; i < cp.Files.size(); ++i) {
    const CheckpointFile& f = cp.Files[i];
    Backup& backup = backups[i];
    if (backup.folder) {
      // A folder made after the checkpoint goes, with everything in it, once
      // the whole rollback has succeeded; until then it waits beside.
      auto aside = root->MoveAside(f.Path);
      if (!aside) {
        Undo(*root, backups);
        return Fail(aside.error());
      }
      backup.aside = *aside;
    }
    // The blob is read with the same size cap and refused if its last component is a link.
    if (f.Existed) {
      auto data =
          base::ReadRegularFile(blobs[i], static_cast<size_t>(kMaxCheckpointFileBytes), base::LastLink::kRefuse);
      Status st;
      if (!data) {
        st = data.error().Is(base::kTooLarge) ? Fail(ErrCheckpointTooLarge(blobs[i])) : Fail(data.error());
      } else {
        st = root->WriteFile(f.Path, *data, kRestorePerm);
      }
      if (!st) {
        Undo(*root, backups);
        return st;
      }
    } else if (backup.folder) {
      // Moving the folder aside already left the path empty, which is the state this file had.
      continue;
    } else if (auto st = root->Remove(f.Path); !st && !base::IsNotExist(st.error())) {
      Undo(*root, backups);
      return st;
    }
  }

  Conversation* c = FindLocked(cp.ConversationID);
  // keep views strings owned by the local copy cp, which outlives the erase below.
  std::set<std::string_view> keep(cp.MessageIDs.begin(), cp.MessageIDs.end());
  // Copy kept so the transcript can be put back if persisting fails.
  std::vector<Message> previous = c->Messages;
  std::erase_if(c->Messages, [&](const Message& m) { return !keep.contains(m.ID); });
  c->InFlight = false;
  c->RunPhase = "idle";
  c->UpdatedAt = NowLocked();
  SaveMutatedLocked(*c);
  // On failure both the transcript and the files go back to their state before the rollback.
  if (auto st = PersistLocked(); !st) {
    if (Conversation* again = FindLocked(cp.ConversationID)) again->Messages = std::move(previous);
    Undo(*root, backups);
    return st;
  }
  // Folders made after the checkpoint are removed only now that everything is committed.
  for (const auto& b : backups) {
    if (!b.aside.empty()) root->RemoveTree(b.aside);
  }
  return {};
}

// Picks this conversation's checkpoints to undo when rewinding to message_id: anchored ones whose
// anchor is that message or a later one, and unanchored ones recording at least as many messages
// as precede it. Example: target at index 2 selects an unanchored checkpoint with 2 IDs but not
// one with 1. An empty or unknown message selects none.
Result<std::vector<std::string>> Store::RollbackSelectionLocked(std::string_view conversation_id,
                                                                std::string_view message_id) {
  if (FindLocked(conversation_id) == nullptr) return Fail(ErrNotFound());
  std::vector<std::string> selected;
  if (message_id.empty()) return selected;
  // Positions are taken from the whole transcript.
  if (auto st = EnsureLoadedLocked(conversation_id); !st) return Fail(st.error());
  const Conversation& c = *FindLocked(conversation_id);
  ptrdiff_t index = -1;
  std::set<std::string_view> later;
  for (size_t i = 0; i < c.Messages.size(); ++i) {
    if (index < 0 && c.Messages[i].ID == message_id) index = static_cast<ptrdiff_t>(i);
    // later holds the target message and everything after it.
    if (index >= 0) later.insert(c.Messages[i].ID);
  }
  for (const auto& cp : checkpoints_) {
    if (cp.ConversationID != conversation_id) continue;
    const bool anchored = !cp.AnchorMessageID.empty();
    if ((anchored && later.contains(cp.AnchorMessageID)) || (anchored && cp.AnchorMessageID == message_id) ||
        (!anchored && index >= 0 && static_cast<ptrdiff_t>(cp.MessageIDs.size()) >= index)) {
      selected.push_back(cp.ID);
    }
  }
  return selected;
}

// Union of the paths the selected checkpoints would touch, deduplicated in selection order; no
// file is changed.
Result<std::vector<std::string>> Store::RollbackPaths(std::string_view conversation_id, std::string_view message_id) {
  Guard g(*this, Notice::kSilent);
  auto selected = RollbackSelectionLocked(conversation_id, message_id);
  if (!selected) return Fail(selected.error());
  std::vector<std::string> paths;
  for (const auto& id : *selected)
    for (const auto& cp : checkpoints_)
      if (cp.ID == id)
        for (const auto& f : cp.Files)
          if (std::find(paths.begin(), paths.end(), f.Path) == paths.end()) paths.push_back(f.Path);
  return paths;
}

// Rolls back the selected checkpoints newest first, so the oldest one's content is written last
// and wins. The lock is dropped between steps because Rollback takes its own guard. On failure,
// restored holds the paths of the checkpoints already rolled back.
Status Store::RollbackToMessage(std::string_view conversation_id, std::string_view message_id,
                                std::vector<std::string>& restored) {
  restored.clear();
  std::vector<std::string> selected;
  {
    Guard g(*this, Notice::kSilent);
    auto chosen = RollbackSelectionLocked(conversation_id, message_id);
    if (!chosen) return Fail(chosen.error());
    if (message_id.empty()) return {};
    selected = std::move(*chosen);
  }
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    std::vector<std::string> paths;
    {
      // Paths are read before Rollback runs, since that call can change checkpoints_.
      std::lock_guard lock(mu_);
      for (const auto& cp : checkpoints_) {
        if (cp.ID == *it) {
          for (const auto& f : cp.Files) paths.push_back(f.Path);
          break;
        }
      }
    }
    if (auto st = Rollback(*it); !st) return st;
    for (auto& p : paths) {
      if (std::find(restored.begin(), restored.end(), p) == restored.end()) restored.push_back(std::move(p));
    }
  }
  // A not-found result is accepted: a rollback anchored at this message has already removed it.
  if (auto st = TruncateFrom(conversation_id, message_id); !st && !st.error().Is(kErrNotFound)) return st;
  return {};
}

}  // namespace kolu::agentchat
