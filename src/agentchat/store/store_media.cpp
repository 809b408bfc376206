// Attachment media: stored copies of attached files, and their clean-up.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/store/store_internal.h"

namespace kolu::agentchat {

namespace {

// One folder item as ListFolder reports it; is_dir is false for files, symlinks, and anything
// lstat could not examine.
struct Entry {
  std::string name;
  bool is_dir = false;
};

// Sorted by name; ENOENT is returned as an errno error.
Result<std::vector<Entry>> ListFolder(const std::string& path) {
  // A missing folder comes back as an errno error so callers can test SysErrno() for ENOENT and
  // treat the folder as empty.
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return FailErrno("open " + path, errno);
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN; lstat then decides, and since it does not follow links,
    // a link to a folder counts as a file. A failed lstat also gives false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(JoinPath(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting makes every sweep walk them by name.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The file name without its extension (from the last dot on).
std::string Stem(std::string_view name) {
  // Example: "a1-photo.tar.gz" gives "a1-photo.tar"; a name with no dot comes back whole, and
  // ".env" gives the empty string.
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

Result<Time> ModTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FailErrno("lstat " + path, errno);
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Status RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so deleting it twice is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno("remove " + path, errno);
  return {};
}

}  // namespace

// The conversation's transcript is loaded so the message can be found; the copy goes under
// MediaDir()/orig as the new id, a dash and the base name, so equal names never collide, and the
// message keeps the original name beside the stored path, which is returned.
Result<std::string> Store::SaveAttachment(std::string_view conversation_id, std::string_view message_id,
                                          std::string_view name, std::string_view data) {
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(conversation_id);
  if (c == nullptr) return Fail(ErrNotFound());
  if (auto st = EnsureLoadedLocked(conversation_id); !st) return Fail(st.error());
  // The pointer is fetched again after the load instead of being reused across it.
  c = FindLocked(conversation_id);
  auto m =
      std::find_if(c->Messages.begin(), c->Messages.end(), [&](const Message& msg) { return msg.ID == message_id; });
  if (m == c->Messages.end()) return Fail(ErrNotFound());
  const std::string folder = JoinPath(MediaDir(), "orig");
  if (auto st = MkdirAll(folder, kFolderPerm); !st) return Fail(st.error());
  const std::string path = JoinPath(folder, NewID() + "-" + BaseName(name));
  if (auto st = write_file_(path, data, kStateFilePerm); !st) return Fail(st.error());
  m->Attachments.push_back(Attachment{path, std::string(name)});
  SaveChangedLocked(*c, static_cast<size_t>(m - c->Messages.begin()));
  if (auto st = PersistLocked(); !st) return Fail(st.error());
  return path;
}

// Fills referenced with cleaned paths still in use: queued prompts always, messages from memory
// when the transcript is loaded, otherwise from the file on disk. A missing transcript is skipped;
// any other read error is returned at once.
Status Store::CollectReferencedMediaLocked(std::set<std::string>& referenced) {
  auto add = [&](const std::vector<Attachment>& list) {
    for (const auto& a : list) referenced.insert(CleanPath(a.Path));
  };
  for (const auto& [id, c] : convs_) {
    for (const auto& q : c.Queue) add(q.Attachments);
    if (c.transcriptLoaded) {
      for (const auto& m : c.Messages) add(m.Attachments);
      continue;
    }
    // A transcript on disk still refers to its media although it is not in memory.
    auto messages = ReadTranscript(TranscriptPath(id));
    if (!messages) {
      if (messages.error().SysErrno() == ENOENT) continue;
      return Fail(messages.error());
    }
    for (const auto& m : *messages) add(m.Attachments);
  }
  return {};
}

// Deletes unreferenced originals older than the grace window, then thumb and vision files that are
// also old and whose stem matches no kept original. result is reset first and counts what was
// removed even if a later error stops the sweep; with no orig folder nothing is done, the derived
// folders included.
Status Store::GCMedia(Time now, MediaGCResult& result) {
  result = MediaGCResult{};
  Guard g(*this, Notice::kSilent);
  const std::string orig = JoinPath(MediaDir(), "orig");
  auto originals = ListFolder(orig);
  if (!originals) {
    if (originals.error().SysErrno() == ENOENT) return {};
    return Fail(originals.error());
  }
  std::set<std::string> referenced;
  // Nothing is deleted unless every transcript could be read.
  if (auto st = CollectReferencedMediaLocked(referenced); !st) return st;
  // A zero or negative configured grace falls back to kMediaGrace.
  const auto grace =
      media_grace_ > std::chrono::nanoseconds::zero() ? media_grace_ : std::chrono::nanoseconds(kMediaGrace);
  const Time cutoff = now - grace;

  std::set<std::string> surviving_stems;
  for (const auto& e : *originals) {
    if (e.is_dir) continue;
    const std::string path = JoinPath(orig, e.name);
    auto mtime = ModTime(path);
    if (!mtime) return Fail(mtime.error());
    // Example: now 12:00 with a one-hour grace gives an 11:00 cutoff; an unreferenced file changed
    // at 11:30 stays, one changed at 10:30 is deleted.
    if (referenced.contains(CleanPath(path)) || *mtime > cutoff) {
      // Recording the stem keeps derived files named after this original, whatever their own
      // extension.
      surviving_stems.insert(Stem(e.name));
      continue;
    }
    if (auto st = RemoveFile(path); !st) return st;
    ++result.OriginalsRemoved;
  }
  for (const char* sub : {"thumb", "vision"}) {
    const std::string folder = JoinPath(MediaDir(), sub);
    auto entries = ListFolder(folder);
    if (!entries) {
      if (entries.error().SysErrno() == ENOENT) continue;
      return Fail(entries.error());
    }
    for (const auto& e : *entries) {
      // A derived file whose stem matches a kept original is left however old it is.
      if (e.is_dir || surviving_stems.contains(Stem(e.name))) continue;
      const std::string path = JoinPath(folder, e.name);
      auto mtime = ModTime(path);
      if (!mtime) return Fail(mtime.error());
      if (*mtime > cutoff) continue;
      if (auto st = RemoveFile(path); !st) return st;
      ++result.DerivedRemoved;
    }
  }
  return {};
}

}  // namespace kolu::agentchat
