/*
 * Keeps chat conversations in a data folder: a catalog JSON file with each conversation's catalog
 * fields, one JSONL transcript per conversation, and a checkpoint list. Load reads the catalog, or
 * rebuilds it from the transcript files when it cannot be read, then loads the checkpoints and
 * settles turns left in flight. Transcripts are read on first use, tracked in an LRU list and
 * evicted above a resident limit. Each write goes through WriteTranscriptLocked, which appends
 * text-tail records and replacement lines when the per-message byte record in disk_ allows it, and
 * replaces the whole file otherwise. Streaming writes are throttled by kStreamPersistInterval
 * through a timer whose callback reaches the store only through a shared flush gate. Public
 * methods take Guard or mu_ and then call the Locked helpers.
 */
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
#include <unordered_map>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/records_json.h"
#include "agentchat/store/store_internal.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "config/store.h"
#include "crypto/sha256.h"

namespace kolu::agentchat {

// Parents are created first by recursion. The recursion stops when DirName returns the path
// itself. An existing non-directory fails with ENOTDIR, and EEXIST from a concurrent mkdir counts
// as success.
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

// The error_code overload never throws; a failure to remove anything is ignored.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// An ID passes only if it works as one plain file name. It must not be empty or ".", must hold no
// slash, backslash or NUL, and must hold no "..", so "a..b" also fails. BaseName must also return
// it unchanged.
bool SafeConvID(std::string_view id) {
  if (id.empty() || id == ".") return false;
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (id.find("..") != std::string_view::npos) return false;
  return BaseName(id) == id;
}

Result<std::vector<Message>> ReadTranscript(std::string_view path) { return ReadTranscript(path, nullptr); }

namespace {

// A text-tail record: ["append", message ID, content, reasoning].
constexpr std::string_view kTextTailTag = "append";

// The pointers refer into the parsed document and are valid only while that document lives.
struct TextTail {
  const std::string* id;
  const std::string* content;
  const std::string* reasoning;
};

// Anything other than exactly four strings with the tag first gives nullopt, and the caller then
// tries the line as a message.
std::optional<TextTail> DecodeTextTail(const nlohmann::json& doc) {
  if (!doc.is_array() || doc.size() != 4) return std::nullopt;
  for (const auto& el : doc) {
    if (!el.is_string()) return std::nullopt;
  }
  if (doc[0].get_ref<const std::string&>() != kTextTailTag) return std::nullopt;
  return TextTail{&doc[1].get_ref<const std::string&>(), &doc[2].get_ref<const std::string&>(),
                  &doc[3].get_ref<const std::string&>()};
}

}  // namespace

// Each later line with the same message ID replaces the earlier message in place, and each
// text-tail record appends to a message already read. Lines that fail to parse or decode are
// skipped without an error. line_bytes[i] counts the bytes of message i's live line plus its
// tails, so the file size minus their sum is the superseded space.
Result<std::vector<Message>> ReadTranscript(std::string_view path, TranscriptFileInfo* info) {
  const std::string p(path);
  // O_NONBLOCK keeps open from waiting on a FIFO; anything that is not a regular file is then
  // rejected after fstat.
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return FailErrno("open " + p, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FailErrno("stat " + p, errno);
  if (!S_ISREG(st.st_mode))
    return Fail("agentchat: " + base::Quote(p) + " is not a regular file", std::string(base::kInvalidArgument));
  std::vector<Message> out;
  std::vector<uint64_t> line_bytes;
  std::unordered_map<std::string, size_t> index_of;  // message ID -> position in out
  int64_t total = 0;
  std::string pending;
  std::string chunk(65536, '\0');
  // size_with_lf is the line's size on disk including its line feed. An unterminated last line has
  // no line feed, so the sizes add up exactly to the bytes read.
  auto take_line = [&](std::string_view raw, size_t size_with_lf) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty()) return;
    nlohmann::json doc;
    // Skipping a line that does not parse lets a torn last line from a crash leave the earlier
    // messages readable.
    if (!base::ParseJSONBounded(line, doc)) return;
    const auto size = static_cast<uint64_t>(size_with_lf);
    if (auto tail = DecodeTextTail(doc)) {
      auto it = index_of.find(*tail->id);
      if (it == index_of.end()) return;  // its message's line is gone: nothing to add to
      out[it->second].Content += *tail->content;
      out[it->second].Reasoning += *tail->reasoning;
      // Tail bytes join their message's line size, so a later replacement line supersedes the line
      // and all its tails together.
      line_bytes[it->second] += size;
      return;
    }
    auto m = DecodeMessage(doc);
    if (!m) return;
    // Messages without an ID are never matched; each one is appended as a new message.
    if (!m->ID.empty()) {
      auto [it, added] = index_of.try_emplace(m->ID, out.size());
      if (!added) {  // a newer state of an earlier message
        // The newer state takes the first occurrence's position, so message order follows first
        // appearance.
        out[it->second] = std::move(*m);
        line_bytes[it->second] = size;
        return;
      }
    }
    out.push_back(std::move(*m));
    line_bytes.push_back(size);
  };
  // A line must fit in 8 MiB together with its line feed.
  const size_t max_line = static_cast<size_t>(Store::kMaxTranscriptLineBytes) - 1;
  auto too_long = [&] { return Fail(ErrTooLarge("transcript line in", path, Store::kMaxTranscriptLineBytes)); };
  for (;;) {
    // Reads in 64 KiB chunks and retries on EINTR; any other read error fails the whole read.
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("read " + p, errno);
    }
    if (n == 0) break;
    total += n;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      // With no line feed left in the chunk, the rest waits in pending; the limit is checked here
      // as well, so a line feed that never comes cannot grow pending without bound.
      if (lf == std::string_view::npos) {
        pending.append(data);
        if (pending.size() > max_line) return too_long();
        break;
      }
      // Checks the joined length before copying; for example, 10 pending bytes plus a line feed at
      // offset 5 make a 15-byte line.
      if (pending.size() + lf > max_line) return too_long();
      // When the whole line lies in this chunk, it is parsed in place without copying.
      if (pending.empty()) {
        take_line(data.substr(0, lf), lf + 1);
      } else {
        pending.append(data.substr(0, lf));
        take_line(pending, pending.size() + 1);
        pending.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }
  // ends_clean is false when the file does not end in a line feed; the final piece is still parsed
  // and counted without one.
  const bool ends_clean = pending.empty();
  if (!pending.empty()) take_line(pending, pending.size());
  if (info != nullptr) {
    info->bytes = total;
    info->line_bytes = std::move(line_bytes);
    info->ends_clean = ends_clean;
  }
  return out;
}

namespace {

// The largest text of a message that cutting can shorten.
std::string* LargestText(Message& m) {
  // Looks at content, reasoning, and each tool event's output, live tail, args and repair hint; a
  // tie keeps the earlier one, so content wins over an equal reasoning.
  std::string* best = &m.Content;
  auto consider = [&](std::string& s) {
    if (s.size() > best->size()) best = &s;
  };
  consider(m.Reasoning);
  for (auto& t : m.ToolEvents) {
    consider(t.Output);
    consider(t.LiveTail);
    consider(t.Args);
    consider(t.RepairHint);
  }
  return best;
}

// Shortens text so that its JSON form loses at least excess bytes, at a
// character boundary, and says how much was cut.
void CutText(std::string& text, size_t excess) {
  // The callers pass only non-empty text, so the ratio never divides by zero.
  constexpr size_t kNoteRoom = 64;
  std::string encoded;
  base::AppendJSONString(encoded, text);
  // Escapes make a byte take up to six in JSON: cut by the text's own ratio.
  const double per_byte = std::max(1.0, static_cast<double>(encoded.size()) / static_cast<double>(text.size()));
  const auto raw_excess = static_cast<size_t>(static_cast<double>(excess) / per_byte) + 1;
  // When too little would remain to hold the note as well, the text is emptied and gets no note.
  if (text.size() <= raw_excess + kNoteRoom) {
    text.clear();
    return;
  }
  size_t keep = text.size() - raw_excess - kNoteRoom;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const size_t cut = text.size() - keep;
  text.resize(keep);
  text += fmt::format("\n[{} bytes cut: too large to store]", cut);
}

// Where text[from..] ends when a character whose bytes are not all there
// yet is left out; bytes that can never form a character count as complete.
size_t CompleteCharsEnd(std::string_view text, size_t from) {
  // Looks at no more than the last three bytes after from. For example, text ending in E2 82
  // returns end−2: 82 is a continuation byte, and E2 wants three bytes but has only two. A
  // trailing ASCII byte, or three continuation bytes with no lead byte before them, returns end.
  const size_t end = text.size();
  for (size_t back = 1; back <= 3 && back <= end - from; ++back) {
    const auto b = static_cast<unsigned char>(text[end - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t want = 1;
    if ((b & 0xE0) == 0xC0) {
      want = 2;
    } else if ((b & 0xF0) == 0xE0) {
      want = 3;
    } else if ((b & 0xF8) == 0xF0) {
      want = 4;
    }
    return back < want ? end - back : end;
  }
  return end;
}

// The end of at most max bytes of text from `from`, not inside a character
// (from itself when max is too small for the next one).
size_t PieceEnd(std::string_view text, size_t from, size_t max) {
  // Backs up over at most three continuation bytes so the piece does not end inside a character.
  if (text.size() - from <= max) return text.size();
  size_t end = from + max;
  for (int k = 0; k < 3 && end > from && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
  return end;
}

// Raw text per text-tail record: six-fold JSON escaping still fits the line limit.
constexpr size_t kTextTailPieceBytes = 1 << 20;
static_assert(6 * kTextTailPieceBytes + 4096 < static_cast<size_t>(Store::kMaxTranscriptLineBytes));

}  // namespace

// Writes content[content_from, content_end) and reasoning[reasoning_from, reasoning_end) as
// text-tail records. Each record holds at most kTextTailPieceBytes raw bytes; content fills a
// record first and reasoning gets the rest of the room. Example: 1.5 MiB of content and 100 bytes
// of reasoning make two records. The first holds 1 MiB of content; the second holds 0.5 MiB of
// content plus the 100 bytes. The ends returned become the new on-disk share, and a character that
// is not yet complete waits for a later write.
std::pair<size_t, size_t> AppendTextTailLines(std::string& out, std::string_view message_id, std::string_view content,
                                              size_t content_from, std::string_view reasoning, size_t reasoning_from) {
  const size_t content_end = CompleteCharsEnd(content, content_from);
  const size_t reasoning_end = CompleteCharsEnd(reasoning, reasoning_from);
  size_t c = content_from, r = reasoning_from;
  while (c < content_end || r < reasoning_end) {
    const size_t c_next = PieceEnd(content.substr(0, content_end), c, kTextTailPieceBytes);
    const size_t room = kTextTailPieceBytes - std::min(kTextTailPieceBytes, c_next - c);
    const size_t r_next = room == 0 ? r : PieceEnd(reasoning.substr(0, reasoning_end), r, room);
    out.push_back('[');
    base::AppendJSONString(out, kTextTailTag);
    out.push_back(',');
    base::AppendJSONString(out, message_id);
    out.push_back(',');
    base::AppendJSONString(out, content.substr(c, c_next - c));
    out.push_back(',');
    base::AppendJSONString(out, reasoning.substr(r, r_next - r));
    out += "]\n";
    c = c_next;
    r = r_next;
  }
  return {content_end, reasoning_end};
}

// The line is kept under the limit by shrinking m itself, so the caller's message in memory loses
// the same text, events or attachments. The largest text is cut first, then the last tool events
// go, then the last attachments. When nothing is left to shrink, the oversize line is written as
// it is.
void AppendTranscriptLine(std::string& out, Message& m) {
  const size_t start = out.size();
  const size_t limit = static_cast<size_t>(Store::kMaxTranscriptLineBytes) - 1;
  for (;;) {
    AppendMessageJSON(out, m);
    const size_t size = out.size() - start;
    if (size <= limit) break;
    // The oversize attempt is removed before the message is shrunk and encoded again.
    out.resize(start);
    std::string* largest = LargestText(m);
    if (!largest->empty()) {
      CutText(*largest, size - limit);
    } else if (!m.ToolEvents.empty()) {
      m.ToolEvents.pop_back();  // thousands of small rows: the last ones go
    } else if (!m.Attachments.empty()) {
      m.Attachments.pop_back();
    } else {
      AppendMessageJSON(out, m);
      break;
    }
  }
  out.push_back('\n');
}

// The coalescer is built on write_file_, so the catalog writes use the same writer as the
// transcripts.
Store::Store(std::string dir, StoreOptions options)
    : dir_(std::move(dir)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      write_file_(options.write_file ? std::move(options.write_file) : DefaultWriteFile()),
      append_file_(options.append_file ? std::move(options.append_file) : DefaultAppendFile()),
      coalescer_(write_file_),
      flush_gate_(std::make_shared<FlushGate>()) {
  // The gate's back pointer is how timer callbacks reach the store; clearing it turns later
  // callbacks into no-ops.
  flush_gate_->store = this;
}

// Close writes any unwritten changes. Taking the gate's mutex then waits out a flush callback that
// is already running, and the null pointer stops any later one.
Store::~Store() {
  (void)Close();
  std::lock_guard gate(flush_gate_->mu);  // waits for a running flush callback
  flush_gate_->store = nullptr;
}

Result<std::unique_ptr<Store>> Store::OpenStore(std::string_view dir, StoreOptions options) {
  std::string folder;
  // A blank folder argument means the platform's application data folder.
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
    // The gate is cleared before the failed store is destroyed, so no timer callback reaches it.
    store->flush_gate_->store = nullptr;
    return Fail(st.error());
  }
  return store;
}

// An unsafe ID still gets a file inside the transcript folder: "invalid-" plus the first 16 hex
// digits of its SHA-256.
std::string Store::TranscriptPath(std::string_view id) const {
  const std::string folder = JoinPath(dir_, kTranscriptDirName);
  if (SafeConvID(id)) return JoinPath(folder, std::string(id) + ".jsonl");
  return JoinPath(folder, "invalid-" + crypto::Sha256Hex(id).substr(0, 16) + ".jsonl");
}
std::string Store::CatalogPath() const { return JoinPath(dir_, kCatalogFileName); }
std::string Store::CheckpointListPath() const { return JoinPath(dir_, kCheckpointListFileName); }
std::string Store::CheckpointBlobDir() const { return JoinPath(dir_, kCheckpointBlobDirName); }
std::string Store::MediaDir() const { return JoinPath(dir_, kMediaDirName); }

// The steps run in order: stale temporary files are removed, the catalog is read or rebuilt, the
// checkpoints are read, and turns left in flight are settled. A catalog that is missing, empty,
// corrupt, not a regular file, or that fails to decode leads to a rebuild; any other read error
// fails the load.
Status Store::Load() {
  RemoveStaleTempFilesLocked();
  const std::string path = CatalogPath();
  nlohmann::json doc;
  bool rebuild = false;
  if (auto r = ReadJSON(path, doc); !r) {
    // A FIFO or device in the catalog's place is as unreadable as a corrupt file.
    if (!base::IsNotExist(r.error()) && !r.error().Is(kErrEmptyJSON) && !r.error().Is(base::kCorrupt) &&
        !r.error().Is(base::kInvalidArgument)) {
      return r;
    }
    rebuild = true;
  }
  std::optional<CatalogFile> catalog;
  if (!rebuild) {
    if (auto decoded = DecodeCatalog(doc)) {
      catalog = std::move(*decoded);
    } else {
      rebuild = true;
    }
  }
  if (rebuild) {
    // An unreadable catalog is kept beside for a person to look at; the
    // transcripts are what the store is rebuilt from.
    if (::access(path.c_str(), F_OK) == 0) ::rename(path.c_str(), (path + ".corrupt").c_str());
  } else {
    // The active map is replaced only when the file has one; otherwise active_ is left as it is.
    if (catalog->active) {
      active_.clear();
      for (auto& [ws, id] : *catalog->active) active_[ws] = id;
    }
    for (auto& c : catalog->conversations) {
      // Unsafe IDs are dropped, and a missing mode or run phase gets a default; for a duplicate
      // ID, the later entry in the file wins.
      if (!SafeConvID(c.ID)) continue;
      if (c.Mode.empty()) c.Mode = "agent";
      if (c.RunPhase.empty()) c.RunPhase = "idle";
      std::string id = c.ID;
      convs_.insert_or_assign(std::move(id), std::move(c));
    }
  }
  // The checkpoint list is read also without a catalog: saving it as null
  // would orphan the blobs it points to.
  if (auto st = LoadCheckpoints(); !st) return st;
  // The rebuild adds only transcripts not already in convs_, which after a failed catalog read
  // means every safe one.
  if (rebuild) RebuildCatalogLocked();
  SettleCrashedTurnsLocked();
  return {};
}

void Store::RemoveStaleTempFilesLocked() {
  // The writer's temporary files are ".kolu-tmp-" and digits; only the
  // store's own folders are cleaned (the data folder is shared with others).
  auto is_temp = [](std::string_view name) {
    constexpr std::string_view kPrefix = ".kolu-tmp-";
    // The bare prefix with no digits does not count as a temporary file.
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
    return name.substr(kPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto clean = [&](const std::string& folder, bool descend) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return std::vector<std::string>{};
    std::vector<std::string> stale, subfolders;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (is_temp(name)) {
        stale.emplace_back(name);
      } else if (descend && e->d_type == DT_DIR && SafeConvID(name)) {
        subfolders.emplace_back(name);
      }
    }
    ::closedir(d);
    // Unlinking happens after closedir, and its errors are ignored.
    for (const auto& name : stale) ::unlink(JoinPath(folder, name).c_str());
    return subfolders;
  };
  clean(JoinPath(dir_, kTranscriptDirName), false);
  // Transcripts are cleaned at the top level only; checkpoint blobs one level down, in each safely
  // named subfolder.
  for (const auto& sub : clean(CheckpointBlobDir(), true)) clean(JoinPath(CheckpointBlobDir(), sub), false);
}

// Each safely named .jsonl file not in convs_ gets an entry. Its title comes from the first user
// message with a non-blank first line, cut to kMaxTitleRunes. It is marked in flight if any
// message is running or awaiting. UpdatedAt is the later of the file's mtime in whole seconds and
// the newest message time.
void Store::RebuildCatalogLocked() {
  const std::string folder = JoinPath(dir_, kTranscriptDirName);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.ends_with(".jsonl")) continue;
    name.remove_suffix(6);
    if (SafeConvID(name) && !convs_.contains(name)) ids.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& id : ids) {
    // The workspace is not in the transcript: the conversation is kept, but
    // belongs to no workspace.
    Conversation c;
    c.ID = id;
    c.Title = std::string(kNewChatTitle);
    c.Mode = "agent";
    c.RunPhase = "idle";
    struct stat st {};
    if (::stat(TranscriptPath(id).c_str(), &st) == 0) {
      c.UpdatedAt = Time(std::chrono::seconds(st.st_mtim.tv_sec));
    }
    // An unreadable transcript still gets an entry with the defaults, but its dialogue stays
    // unknown.
    if (auto messages = ReadTranscript(TranscriptPath(id))) {
      for (const auto& m : *messages) {
        if (m.Role == "user" && c.Title == kNewChatTitle && !OneLine(m.Content).empty()) {
          c.Title = TruncateRunes(OneLine(m.Content), kMaxTitleRunes);
        }
        if (m.State == "running" || m.State == "awaiting") c.InFlight = true;
        if (m.CreatedAt > c.UpdatedAt) c.UpdatedAt = m.CreatedAt;
      }
      c.dialogueKnown = true;
      c.dialogue = HoldsDialogue(*messages);
    }
    convs_.insert_or_assign(id, std::move(c));
  }
  // The catalog is written only when something was added; a write failure is ignored here.
  if (!ids.empty()) (void)WriteCatalogLocked();
}

void Store::SettleCrashedTurnsLocked() {
  // No turn runs while the store opens: one marked in flight was cut off by
  // the end of the last run, and would refuse every new turn.
  std::vector<std::string> ids;
  // The IDs are collected first because the loop below loads, persists and evicts conversations.
  for (const auto& [id, c] : convs_) {
    if (c.InFlight) ids.push_back(id);
  }
  for (const auto& id : ids) {
    Conversation* c = FindLocked(id);
    // UpdatedAt is taken before loading and passed to SettleInterrupted; the pointer is looked up
    // again after loading rather than reused.
    const Time updated = c->UpdatedAt;
    const bool loaded = EnsureLoadedLocked(id).has_value();
    c = FindLocked(id);
    if (loaded) {
      SettleInterrupted(*c, updated);
      // SaveMutatedLocked sets rewrite, so the settled transcript is replaced whole rather than
      // appended.
      SaveMutatedLocked(*c);
    } else {
      c->InFlight = false;  // its messages cannot be read; the catalog still says it is over
      c->RunPhase = "idle";
    }
    if (!c->Queue.empty()) c->RunPhase = "queued";
    // When the write fails, the settled messages stay in memory so the changes are not lost; an
    // unloaded conversation has nothing to release.
    if (!PersistOneLocked(id) || !loaded) continue;
    // Every conversation starts cold after opening.
    c->Messages.clear();
    c->Messages.shrink_to_fit();
    c->transcriptLoaded = false;
    ForgetDiskLocked(id);
    DropLRULocked(id);
  }
}

// Unlike the catalog, only a missing file is accepted; any other read or decode error fails Load.
// A null list becomes an empty one and clears checkpoints_null_, so the next save writes a list.
Status Store::LoadCheckpoints() {
  nlohmann::json doc;
  if (auto r = ReadJSON(CheckpointListPath(), doc); !r) {
    if (base::IsNotExist(r.error())) return {};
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

// Candidates are every conversation with unwritten changes, plus unwritten-stream IDs no longer in
// convs_. For the latter, PersistOneLocked only clears the mark and fails with NotFound, which is
// ignored. Every write is tried; the first other error is returned.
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
  if (catalog_stale_) {
    if (auto st = WriteCatalogLocked(); !st && !first) first = st.error();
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

// The conversation is looked up again after loading and not kept from before.
Result<Conversation*> Store::RequireConvLocked(std::string_view id) {
  if (FindLocked(id) == nullptr) return Fail(ErrNotFound());
  if (auto st = EnsureLoadedLocked(id); !st) return Fail(st.error());
  return FindLocked(id);
}

// lru_ runs from coldest at the front to most recent at the back; moving an ID is a linear scan.
void Store::TouchLRULocked(std::string_view id) {
  DropLRULocked(id);
  lru_.emplace_back(id);
}

void Store::DropLRULocked(std::string_view id) {
  std::erase_if(lru_, [&](const std::string& x) { return x == id; });
}

// A missing transcript file loads as an empty conversation. Any other read error is returned and
// leaves the conversation unloaded.
Status Store::EnsureLoadedLocked(std::string_view id) {
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  if (c->transcriptLoaded) {
    TouchLRULocked(id);
    return {};
  }
  TranscriptFileInfo info;
  auto messages = ReadTranscript(TranscriptPath(id), &info);
  TranscriptDisk disk;
  if (!messages) {
    if (!base::IsNotExist(messages.error())) return Fail(messages.error());
    messages = std::vector<Message>{};
  } else {
    int64_t live = 0;
    for (uint64_t n : info.line_bytes) live += static_cast<int64_t>(n);
    // A torn last line would glue onto the next appended one: replace instead.
    disk.bytes = info.ends_clean ? info.bytes : -1;
    disk.superseded = info.bytes - live;
    disk.line_bytes = std::move(info.line_bytes);
  }
  disk_.insert_or_assign(std::string(id), std::move(disk));
  c->Messages = std::move(*messages);
  c->transcriptLoaded = true;
  c->transcriptDirty = false;
  c->dialogueKnown = true;
  c->dialogue = HoldsDialogue(c->Messages);
  TouchLRULocked(id);
  // The conversation just loaded is spared so the caller can use it.
  EvictColdTranscriptsLocked(id);
  return {};
}

// The first evictable ID in LRU order wins. A loaded conversation missing from lru_ is found
// through convs_. An empty string means that nothing is evictable.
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

// Evicts until at most kMaxResidentTranscripts are loaded. A victim with unwritten changes is
// written first, and a failed write ends the loop. The dialogue flag is kept, so listing still
// works while a conversation is cold.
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
    ForgetDiskLocked(victim);
    DropLRULocked(victim);
  }
}

void Store::SaveMutatedLocked(Conversation& conv) {
  // rewrite makes the next write replace the whole file.
  disk_[conv.ID].rewrite = true;
  SaveChangedLocked(conv, 0);
}

void Store::SaveChangedLocked(Conversation& conv, size_t first_changed) {
  MarkChangedLocked(conv, first_changed);
  NoteUnwrittenLocked(conv);
}

void Store::NoteUnwrittenLocked(Conversation& conv) {
  conv.transcriptLoaded = true;
  conv.transcriptDirty = true;
  conv.dialogueKnown = true;
  conv.dialogue = HoldsDialogue(conv.Messages);
  TouchLRULocked(conv.ID);
}

// std::min keeps the earliest changed index across calls until a write resets it.
void Store::MarkChangedLocked(const Conversation& conv, size_t first_changed) {
  TranscriptDisk& disk = disk_[conv.ID];
  disk.changed_from = std::min(disk.changed_from, first_changed);
}

// Text-tail records can be used only for a message with an ID, whose line is on disk unchanged
// since the last write, with a known file size and no rewrite pending; any other message is marked
// changed from its index. The sizes recorded on the first call are taken as the on-disk share, so
// the call must come before that message's text grows.
void Store::MarkStreamedLocked(const Conversation& conv, size_t index) {
  TranscriptDisk& disk = disk_[conv.ID];
  const bool on_disk_unchanged = disk.bytes >= 0 && !disk.rewrite && index < disk.changed_from &&
                                 index < disk.line_bytes.size() && index < conv.Messages.size() &&
                                 !conv.Messages[index].ID.empty();
  if (!on_disk_unchanged) {
    disk.changed_from = std::min(disk.changed_from, index);
    return;
  }
  for (const auto& s : disk.streamed) {
    if (s.index == index) return;  // the disk's share of its texts is known already
  }
  const Message& m = conv.Messages[index];
  disk.streamed.push_back({index, m.Content.size(), m.Reasoning.size()});
}

void Store::ForgetDiskLocked(std::string_view id) {
  if (auto it = disk_.find(id); it != disk_.end()) disk_.erase(it);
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

// Returns a copy that includes all the messages, loading the transcript if needed.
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

// A negative before, or one beyond the total, pages back from the end. The walk goes back until
// limit messages are taken, or until the next one's cost would exceed max_page_bytes. Cost is
// content capped at max_text_bytes. Example: caps 1000 and 1500 with two 2000-byte messages: the
// first costs 1000; the second would make 2000, so the page holds one. A limit of 0 gives an empty
// page.
Result<Store::MessagePage> Store::MessagesPage(std::string_view id, int64_t before, size_t limit, size_t max_text_bytes,
                                               size_t max_page_bytes) {
  Guard g(*this, Notice::kSilent);
  auto c = RequireConvLocked(id);
  if (!c) return Fail(c.error());
  const auto& all = (*c)->Messages;
  MessagePage page;
  page.Total = static_cast<int64_t>(all.size());
  int64_t end = before < 0 || before > page.Total ? page.Total : before;
  int64_t first = end;
  size_t used = 0;
  while (first > 0 && static_cast<size_t>(end - first) < limit) {
    const Message& m = all[static_cast<size_t>(first - 1)];
    const size_t cost = std::min(m.Content.size(), max_text_bytes);
    if (first < end && used + cost > max_page_bytes) break;  // a page asked for holds at least one message
    used += cost;
    --first;
  }
  page.First = first;
  // Page messages carry only ID, role, state, time and content cut to max_text_bytes; FullBytes
  // holds each full content length, so the caller can tell what was cut.
  for (int64_t i = first; i < end; ++i) {
    const Message& m = all[static_cast<size_t>(i)];
    Message out;
    out.ID = m.ID;
    out.Role = m.Role;
    out.State = m.State;
    out.CreatedAt = m.CreatedAt;
    size_t n = std::min(m.Content.size(), max_text_bytes);
    while (n > 0 && n < m.Content.size() && (static_cast<unsigned char>(m.Content[n]) & 0xC0) == 0x80) --n;
    out.Content = m.Content.substr(0, n);
    page.FullBytes.push_back(static_cast<int64_t>(m.Content.size()));
    page.Messages.push_back(std::move(out));
  }
  return page;
}

// Returns a copy of the first message with that ID; an unknown conversation, a failed load or no
// match all give nullopt.
std::optional<Message> Store::GetMessageTail(std::string_view id, std::string_view message_id) {
  Guard g(*this, Notice::kSilent);
  auto c = RequireConvLocked(id);
  if (!c) return std::nullopt;
  for (const auto& m : (*c)->Messages) {
    if (m.ID == message_id) return m;
  }
  return std::nullopt;
}

namespace {

// The catalog fields of a conversation alone: messages are read on use.
Conversation CatalogEntry(const Conversation& c) {
  Conversation entry;
  entry.ID = c.ID;
  entry.WorkspaceID = c.WorkspaceID;
  entry.Title = c.Title;
  entry.Mode = c.Mode;
  entry.Pinned = c.Pinned;
  entry.UpdatedAt = c.UpdatedAt;
  entry.InFlight = c.InFlight;
  entry.RunPhase = c.RunPhase;
  entry.Queue = c.Queue;
  entry.ForkedFrom = c.ForkedFrom;
  entry.dialogueKnown = c.dialogueKnown;
  entry.dialogue = c.dialogue;
  return entry;
}

void SortCatalog(std::vector<Conversation>& out) {
  // Pinned conversations come first, then the newest; the stable sort keeps the map's order for
  // equal times.
  std::stable_sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) {
    if (a.Pinned != b.Pinned) return a.Pinned;
    return a.UpdatedAt > b.UpdatedAt;
  });
}

}  // namespace

std::vector<Conversation> Store::ListByWorkspace(std::string_view workspace_id) {
  Guard g(*this, Notice::kSilent);
  std::vector<Conversation> out;
  for (const auto& [id, c] : convs_) {
    if (c.WorkspaceID == workspace_id) out.push_back(CatalogEntry(c));
  }
  SortCatalog(out);
  return out;
}

std::vector<Conversation> Store::ListLiveChats() {
  Guard g(*this, Notice::kSilent);
  std::vector<Conversation> out;
  for (const auto& [id, c] : convs_) {
    // Conversations whose dialogue is still unknown are left out unless in flight.
    if (c.InFlight || (c.dialogueKnown && c.dialogue)) out.push_back(CatalogEntry(c));
  }
  SortCatalog(out);
  return out;
}

// Conversations with more than keep messages release their whole transcript, not just the excess.
// The return value counts only the messages beyond keep. A negative keep counts as 0.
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
    ForgetDiskLocked(id);
    DropLRULocked(id);
  }
  return released;
}

// ---------- persistence ----------

std::string Store::EncodeCatalogLocked() {
  std::vector<const Conversation*> entries;
  entries.reserve(convs_.size());
  for (const auto& [id, c] : convs_) entries.push_back(&c);
  // Orders by UpdatedAt alone, newest first; unlike SortCatalog, pinned conversations are not
  // moved first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Conversation* a, const Conversation* b) { return a->UpdatedAt > b->UpdatedAt; });
  // Copied into a std::map so the keys are written in sorted order.
  std::map<std::string, std::string> active(active_.begin(), active_.end());
  return EncodeCatalog(entries, active);
}

Status Store::WriteCatalogLocked() {
  auto r = coalescer_.WriteEncodedIfChanged(CatalogPath(), EncodeCatalogLocked());
  if (!r) return Fail(r.error());
  // catalog_stale_ is cleared only when the write succeeds.
  catalog_stale_ = false;
  return {};
}

namespace {

// Superseded lines are tolerated up to this much, or the live size when
// larger; beyond it the file is replaced by its live lines.
constexpr int64_t kCompactAboveBytes = 1LL << 20;

}  // namespace

// Only what changed goes to disk: text streamed into a message already on
// disk goes out as text-tail records, the lines of other changed and new
// messages are appended (a newer line of a message replaces the older one on
// reading), and the whole file is replaced when messages were removed or
// reordered, when the file is not what the store last left there, or when
// replaced lines pile up.
Status Store::WriteTranscriptLocked(Conversation& conv) {
  TranscriptDisk& disk = disk_[conv.ID];
  const std::string path = TranscriptPath(conv.ID);
  const size_t count = conv.Messages.size();
  const size_t on_disk = disk.line_bytes.size();
  // Replaces the file when its size is unknown, a rewrite is pending, or messages were removed.
  if (disk.bytes < 0 || disk.rewrite || count < on_disk) return ReplaceTranscriptLocked(conv);
  // With nothing changed, the file must still have the size the store last left; any other size
  // means it changed on disk, and it is replaced.
  if (disk.changed_from == kClean && disk.streamed.empty() && count == on_disk) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == disk.bytes) return {};
    return ReplaceTranscriptLocked(conv);
  }
  // from is the first message whose whole line is appended; it is clipped to on_disk, so new
  // messages start there.
  size_t from = std::min(disk.changed_from, on_disk);
  for (const auto& s : disk.streamed) {
    if (s.index >= count) return ReplaceTranscriptLocked(conv);
    // Text that shrank was not streamed: the message is written whole.
    const Message& m = conv.Messages[s.index];
    // Shrunken text cannot be expressed by appended tails, so such a message is appended whole.
    if (m.Content.size() < s.content_on_disk || m.Reasoning.size() < s.reasoning_on_disk) {
      from = std::min(from, s.index);
    }
  }
  int64_t superseded = disk.superseded;
  int64_t live = disk.bytes - disk.superseded;
  std::string lines;
  struct TailWritten {
    size_t entry;
    uint64_t bytes;
    size_t content_end, reasoning_end;
  };
  std::vector<TailWritten> tails;
  for (size_t k = 0; k < disk.streamed.size(); ++k) {
    const StreamedText& s = disk.streamed[k];
    // A message at or after from gets a whole new line, which already holds its streamed text.
    if (s.index >= from) continue;  // its whole line goes out below
    const Message& m = conv.Messages[s.index];
    const size_t before = lines.size();
    auto [content_end, reasoning_end] =
        AppendTextTailLines(lines, m.ID, m.Content, s.content_on_disk, m.Reasoning, s.reasoning_on_disk);
    tails.push_back({k, lines.size() - before, content_end, reasoning_end});
    live += static_cast<int64_t>(tails.back().bytes);
  }
  std::vector<uint64_t> sizes;
  sizes.reserve(count - from);
  for (size_t i = from; i < count; ++i) {
    if (i < on_disk) {
      // The reader appends ID-less lines as new messages, so a newer line could not replace the
      // old one.
      if (conv.Messages[i].ID.empty()) return ReplaceTranscriptLocked(conv);  // no ID to replace it by
      // The old line and its tails become superseded space.
      superseded += static_cast<int64_t>(disk.line_bytes[i]);
      live -= static_cast<int64_t>(disk.line_bytes[i]);
    }
    const size_t before = lines.size();
    AppendTranscriptLine(lines, conv.Messages[i]);
    sizes.push_back(lines.size() - before);
    live += static_cast<int64_t>(sizes.back());
  }
  // Example: 3 MiB live and 3.5 MiB superseded is replaced; 200 KiB live and 900 KiB superseded is
  // appended, because 1 MiB is the floor.
  if (superseded > std::max(live, kCompactAboveBytes)) return ReplaceTranscriptLocked(conv);
  if (!lines.empty()) {
    // The expected current size disk.bytes is passed along with the lines.
    if (auto st = append_file_(path, disk.bytes, lines); !st) {
      // Not the file the store left there: replace it. Otherwise it still
      // holds its old lines and the changes wait for the next write.
      if (!st.error().Is(kErrAppendMismatch)) return st;
      disk.bytes = -1;
      return ReplaceTranscriptLocked(conv);
    }
  }
  // The tail bookkeeping is updated only after the append succeeds, so a failed append leaves
  // disk_ as it was.
  for (const auto& t : tails) {
    StreamedText& s = disk.streamed[t.entry];
    disk.line_bytes[s.index] += t.bytes;
    s.content_on_disk = t.content_end;
    s.reasoning_on_disk = t.reasoning_end;
  }
  // Kept: a message with a character still waiting for its last bytes.
  std::erase_if(disk.streamed, [&](const StreamedText& s) {
    const Message& m = conv.Messages[s.index];
    return s.index >= from || (s.content_on_disk == m.Content.size() && s.reasoning_on_disk == m.Reasoning.size());
  });
  // Lines before from keep their sizes; the appended lines' sizes are stored from from.
  disk.line_bytes.resize(count);
  std::copy(sizes.begin(), sizes.end(), disk.line_bytes.begin() + static_cast<ptrdiff_t>(from));
  disk.bytes += static_cast<int64_t>(lines.size());
  disk.superseded = superseded;
  disk.changed_from = kClean;
  return {};
}

Status Store::ReplaceTranscriptLocked(Conversation& conv) {
  TranscriptDisk& disk = disk_[conv.ID];
  std::string data;
  size_t guess = 0;
  // Reserves each message's texts plus 160 bytes; this is only a size hint.
  for (const auto& m : conv.Messages) guess += m.Content.size() + m.Reasoning.size() + 160;
  data.reserve(guess);
  std::vector<uint64_t> sizes;
  sizes.reserve(conv.Messages.size());
  for (auto& m : conv.Messages) {
    const size_t before = data.size();
    AppendTranscriptLine(data, m);
    sizes.push_back(data.size() - before);
  }
  // On a failed write, disk_ is left as it was, including rewrite, so the next write replaces the
  // file again.
  if (auto st = write_file_(TranscriptPath(conv.ID), data, kStateFilePerm); !st) return st;
  disk.bytes = static_cast<int64_t>(data.size());
  disk.line_bytes = std::move(sizes);
  disk.superseded = 0;
  disk.changed_from = kClean;
  disk.rewrite = false;
  disk.streamed.clear();
  return {};
}

// An unsafe or unknown ID clears its unwritten-stream mark and fails. The transcript is written
// only if loaded, and the catalog is always written. The dirty flag clears only after both
// succeed.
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

// Streamed text changes only the transcript and the conversation's time; the
// catalog follows with the next other change (or Close), so a stream costs
// the appended lines alone.
Status Store::PersistStreamLocked(std::string_view id) {
  Conversation* c = FindLocked(id);
  // A missing, unsafe or unloaded conversation falls back to the full PersistOneLocked, catalog
  // included.
  if (c == nullptr || !SafeConvID(id) || !c->transcriptLoaded) return PersistOneLocked(id);
  if (auto st = WriteTranscriptLocked(*c); !st) return st;
  catalog_stale_ = true;
  c->transcriptDirty = false;
  ClearDirtyIDLocked(id);
  last_persist_ = clock_->MonoNow();
  return {};
}

// A loaded transcript is checked directly, and a known answer is reused. Otherwise a stat error
// other than ENOENT counts as dialogue, so the conversation is kept. A missing file means none;
// any non-empty file counts as dialogue.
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

// Kept are pinned, in-flight and active conversations and those with dialogue. They are ranked
// pinned, active, in flight, then newest, and those beyond kMaxConversations are dropped too. Only
// memory changes here; PersistLocked deletes the files.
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
    ForgetDiskLocked(id);
    DropLRULocked(id);
  }
  // Workspaces whose active conversation was dropped lose their entry.
  std::erase_if(active_, [&](const auto& kv) { return !convs_.contains(kv.second); });
  return kept;
}

Status Store::SaveCheckpointsLocked() {
  // A list that was absent at load is written back as null.
  const std::string bytes = EncodeCheckpointList(checkpoints_null_ ? nullptr : &checkpoints_);
  return write_file_(CheckpointListPath(), bytes, kStateFilePerm);
}

// A transcript write error returns before the stray files are deleted and before the catalog or
// checkpoints are written.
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
      // A file matching no kept safe ID is deleted, so "invalid-" files always go.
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
  // The timer stops once no conversation has unwritten streamed text.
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

// Marks the ID as having unwritten streamed text. When nothing has been written yet, or the
// interval has passed, it writes now and returns whether that write succeeded. Otherwise it arms
// the timer and returns false. A failed write leaves the ID marked, so the timer retries it.
bool Store::NoteStreamingPersistLocked(std::string_view id) {
  append_dirty_.emplace(id);
  const MonoTime now = clock_->MonoNow();
  if (!last_persist_ || now - *last_persist_ >= kStreamPersistInterval) {
    const bool wrote = PersistStreamLocked(id).has_value();
    if (!append_dirty_.empty()) ArmAppendFlushLocked();
    return wrote;
  }
  ArmAppendFlushLocked();
  return false;
}

// Only one timer runs at a time. Its delay is whatever remains of the interval since the last
// write, or a full interval. The generation identifies this timer so a stale firing can be told
// apart.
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
  // The callback holds the shared gate, not the store, and takes the gate's mutex so the
  // destructor can wait for it.
  append_flush_ = clock_->AfterFunc(delay, [gate = flush_gate_, generation] {
    std::lock_guard lock(gate->mu);
    if (gate->store != nullptr) gate->store->FlushAppendPersist(generation);
  });
}

void Store::FlushAppendPersist(uint64_t generation) {
  Guard g(*this, Notice::kPublish);
  if (generation != append_flush_generation_) {
    g.SetPublish(false);  // stopped or replaced after it fired
    return;
  }
  append_flush_ = 0;
  append_flush_generation_ = 0;
  // The IDs are copied first because each successful PersistStreamLocked removes its ID from
  // append_dirty_.
  const std::vector<std::string> ids(append_dirty_.begin(), append_dirty_.end());
  for (const auto& id : ids) (void)PersistStreamLocked(id);
  // IDs whose write failed are still marked, so the timer is armed again for them.
  if (!append_dirty_.empty()) ArmAppendFlushLocked();
}

}  // namespace kolu::agentchat
