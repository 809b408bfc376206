/*
 * Keeps an in-memory trigram index of the regular text files under one root folder. Sync walks the
 * tree and reuses documents whose modification time and size are unchanged. It reads and lowers
 * the rest and hands each one to UpsertDocLocked, which keeps the path-to-ID map and the sorted
 * posting lists in step. Paths not seen during the walk are then dropped, and one digest over all
 * paths and content hashes is recomputed. Search narrows candidates by intersecting the posting
 * lists of the lowered query's trigrams, then confirms each candidate with a plain substring scan
 * of its lines; one shared mutex guards every map.
 */
#include "explorer/trigram_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "crypto/sha256.h"
#include "explorer/fsread.h"
#include "explorer/tree.h"
#include "explorer/unicode.h"

namespace kolu::explorer {
namespace {

// Packs the three bytes at i into the low 24 bits, first byte highest, so "abc" gives 0x616263;
// the caller keeps i + 2 in range.
uint32_t Key(std::string_view s, size_t i) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

// Gives each distinct trigram once, in order of first appearance, so "aaaa" yields a single key;
// texts under three bytes have none.
std::vector<uint32_t> UniqueTrigrams(std::string_view s) {
  std::vector<uint32_t> out;
  if (s.size() < 3) return out;
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    const uint32_t k = Key(s, i);
    if (seen.insert(k).second) out.push_back(k);
  }
  return out;
}

// Splits on LF only and keeps a trailing empty piece: "a\nb\n" gives "a", "b", "" and an empty
// text gives one empty line. The pieces are views into s, so s must outlive them.
std::vector<std::string_view> SplitLF(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Writes lower-case hex, two digits per byte with the high nibble first, so 32 bytes give 64
// characters.
std::string Hex(const std::array<uint8_t, 32>& digest) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Matches whole folder names only, so a folder named ".gitx" is still walked.
bool SkippedFolder(std::string_view name) { return name == ".git" || name == "node_modules" || name == ".kolu"; }

}  // namespace

TrigramIndex::TrigramIndex(std::string root) : root_(std::move(root)) {}

// IDs start at 1 because next_id_ is pre-incremented, so 0 never names a document.
uint32_t TrigramIndex::DocID(const std::string& rel) const {
  std::shared_lock lock(mu_);
  auto it = by_path_.find(rel);
  return it == by_path_.end() ? 0 : it->second;
}

std::pair<SyncStats, std::optional<Error>> TrigramIndex::Sync(std::stop_token stop) {
  SyncStats stats;
  // A blank root indexes nothing and leaves the index as it was.
  if (TrimUnicodeSpace(root_).empty()) return {stats, std::nullopt};
  std::set<std::string> seen;
  std::optional<Error> err;
  std::string buffer;
  const std::string trimmed_root = CleanPath(root_);
  const size_t slash = trimmed_root.rfind('/');
  // When the root folder itself has a skipped name, nothing is walked, so seen stays empty and the
  // removal pass below drops every indexed document.
  const bool root_skipped = SkippedFolder(slash == std::string::npos ? trimmed_root : trimmed_root.substr(slash + 1));
  if (!root_skipped) {
    Walk(root_, [&](const WalkEntry& e) {
      // Cancellation is checked once per entry. The error makes Sync return before the removal
      // pass, so documents upserted so far stay while merkle_root_ keeps its old value.
      if (stop.stop_requested()) {
        err = CanceledError();
        return WalkAction::kStop;
      }
      if (e.is_dir) return SkippedFolder(e.name) ? WalkAction::kSkip : WalkAction::kContinue;
      // Links are neither followed nor indexed.
      if (e.is_symlink) return WalkAction::kContinue;
      const std::string name(e.name);
      struct stat st;
      // Non-regular files and files over the limit are left out of seen, so an indexed file that
      // grows past the limit is removed at the end of this Sync; a file of exactly
      // kTrigramMaxFileBytes bytes is kept.
      if (::fstatat(e.DirFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size > static_cast<off_t>(kTrigramMaxFileBytes)) {
        return WalkAction::kContinue;
      }
      const std::string rel(e.rel);
      // The path is recorded before the reuse check and the read, so a file that fails to read or
      // looks binary keeps its earlier document instead of being removed.
      seen.insert(rel);
      // Gives nanoseconds since the epoch: 1000 s and 5 ns give 1000000000005.
      const int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      {
        std::shared_lock lock(mu_);
        auto it = by_path_.find(rel);
        if (it != by_path_.end()) {
          auto d = docs_.find(it->second);
          // Reuse needs both mtime and size to match. A reused file counts as indexed too, so
          // IndexedFiles covers every file kept.
          if (d != docs_.end() && d->second->modUnix == mod && d->second->size == st.st_size) {
            ++stats.ReusedFiles;
            ++stats.IndexedFiles;
            return WalkAction::kContinue;
          }
        }
      }
      auto read = base::ReadRegularAt(e.DirFd(), name.c_str(), kTrigramMaxFileBytes);
      if (!read) return WalkAction::kContinue;
      buffer = std::move(*read);
      // A NUL byte within the first kBinarySniffBytes marks the file as binary.
      if (!buffer.empty() && std::memchr(buffer.data(), '\0', std::min(buffer.size(), kBinarySniffBytes)) != nullptr) {
        return WalkAction::kContinue;
      }
      Doc doc;
      doc.relPath = rel;
      doc.absPath = std::string(e.path);
      doc.modUnix = mod;
      doc.size = st.st_size;
      // The digest is over the bytes as read, before CR LF is folded, so two files that differ
      // only in line endings get different digests.
      doc.sha256 = crypto::Sha256(buffer);
      doc.content.reserve(buffer.size());
      for (size_t i = 0; i < buffer.size(); ++i) {
        // Drops a CR only when an LF follows; a lone CR stays in content.
        if (buffer[i] == '\r' && i + 1 < buffer.size() && buffer[i + 1] == '\n') continue;
        doc.content.push_back(buffer[i]);
      }
      doc.lower = base::LowerUnicode(doc.content);
      // Trigrams come from the lowered text, so the posting lists serve case-sensitive and
      // case-insensitive queries alike.
      doc.trigrams = UniqueTrigrams(doc.lower);
      // UpsertDocLocked takes the unique lock itself; the shared lock above was released at the
      // end of its block.
      UpsertDocLocked(std::move(doc));
      ++stats.IndexedFiles;
      return WalkAction::kContinue;
    });
  }
  if (err) return {stats, err};
  std::unique_lock lock(mu_);
  // Any indexed path not seen in this walk is dropped together with its posting entries.
  for (auto it = by_path_.begin(); it != by_path_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    auto d = docs_.find(it->second);
    if (d != docs_.end()) {
      RemovePostingsLocked(it->second, d->second->trigrams);
      docs_.erase(d);
    }
    it = by_path_.erase(it);
    ++stats.RemovedFiles;
  }
  merkle_root_ = ComputeMerkleRootLocked();
  stats.MerkleRoot = merkle_root_;
  return {stats, std::nullopt};
}

// Replaces the document at an existing path under its old ID, removing its old postings first, or
// gives a new path the next ID. The old Doc, and every view into it, is freed when docs_[id] is
// overwritten.
void TrigramIndex::UpsertDocLocked(Doc doc) {
  auto owned = std::make_unique<Doc>(std::move(doc));
  // Views into the strings are taken once the document sits at its final address.
  owned->lines = SplitLF(owned->content);
  owned->lowerLines = SplitLF(owned->lower);
  std::unique_lock lock(mu_);
  auto it = by_path_.find(owned->relPath);
  uint32_t id;
  if (it != by_path_.end()) {
    id = it->second;
    auto d = docs_.find(id);
    if (d != docs_.end()) RemovePostingsLocked(id, d->second->trigrams);
  } else {
    // New IDs only grow, which lets InsertPostingsLocked append in the common case.
    id = ++next_id_;
    by_path_[owned->relPath] = id;
  }
  InsertPostingsLocked(id, owned->trigrams);
  docs_[id] = std::move(owned);
}

// Keeps each posting list sorted ascending with no duplicates. A new largest ID is appended;
// otherwise lower_bound finds its place: with {2, 5, 9}, 5 is skipped and 7 goes between 5 and 9.
void TrigramIndex::InsertPostingsLocked(uint32_t id, const std::vector<uint32_t>& trigrams) {
  for (uint32_t t : trigrams) {
    std::vector<uint32_t>& list = postings_[t];
    if (list.empty() || list.back() < id) {
      list.push_back(id);
      continue;
    }
    if (list.back() == id) continue;
    auto at = std::lower_bound(list.begin(), list.end(), id);
    if (at == list.end() || *at != id) list.insert(at, id);
  }
}

// Lists left empty are erased, so any trigram present in postings_ has at least one document,
// which IntersectLocked's early exit relies on.
void TrigramIndex::RemovePostingsLocked(uint32_t id, const std::vector<uint32_t>& trigrams) {
  for (uint32_t t : trigrams) {
    auto p = postings_.find(t);
    if (p == postings_.end()) continue;
    auto at = std::lower_bound(p->second.begin(), p->second.end(), id);
    if (at != p->second.end() && *at == id) p->second.erase(at);
    if (p->second.empty()) postings_.erase(p);
  }
}

// Sorts documents by path and hashes each one's path, a NUL and its 32 raw SHA-256 bytes into one
// SHA-256 shown as hex. Sorting makes the result independent of IDs and map order; an empty index
// gives an empty string.
std::string TrigramIndex::ComputeMerkleRootLocked() const {
  if (docs_.empty()) return "";
  std::vector<const Doc*> sorted;
  for (const auto& [id, doc] : docs_) sorted.push_back(doc.get());
  std::sort(sorted.begin(), sorted.end(), [](const Doc* a, const Doc* b) { return a->relPath < b->relPath; });
  std::string feed;
  for (const Doc* d : sorted) {
    feed += d->relPath;
    feed.push_back('\0');
    feed.append(reinterpret_cast<const char*>(d->sha256.data()), d->sha256.size());
  }
  return Hex(crypto::Sha256(feed));
}

// Callers pass at least three bytes, so lists is not empty when front is read. A trigram with no
// posting list means no document can match.
std::vector<uint32_t> TrigramIndex::IntersectLocked(std::string_view lower_query) const {
  std::vector<const std::vector<uint32_t>*> lists;
  for (uint32_t t : UniqueTrigrams(lower_query)) {
    auto p = postings_.find(t);
    if (p == postings_.end()) return {};
    lists.push_back(&p->second);
  }
  // Putting the smallest list first bounds the working set by the rarest trigram; the loop stops
  // once the result is empty.
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<uint32_t> result = *lists.front();
  for (size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    std::vector<uint32_t> merged;
    std::set_intersection(result.begin(), result.end(), lists[i]->begin(), lists[i]->end(), std::back_inserter(merged));
    result.swap(merged);
  }
  return result;
}

std::vector<SearchHit> TrigramIndex::Search(std::string_view query, bool case_sensitive, int limit) const {
  std::vector<SearchHit> hits;
  // A query of only whitespace finds nothing.
  if (TrimUnicodeSpace(query).empty()) return hits;
  if (limit <= 0) limit = kDefaultMaxHits;
  const std::string lower_query = base::LowerUnicode(query);
  // Candidates come from lowered trigrams in both modes; the needle decides the case rule when
  // each candidate is checked.
  const std::string needle = case_sensitive ? std::string(query) : lower_query;
  std::shared_lock lock(mu_);
  std::vector<const Doc*> candidates;
  // Queries under three bytes have no trigrams, so every document is a candidate.
  if (lower_query.size() >= 3) {
    for (uint32_t id : IntersectLocked(lower_query)) {
      auto d = docs_.find(id);
      if (d != docs_.end()) candidates.push_back(d->second.get());
    }
  } else {
    for (const auto& [id, doc] : docs_) candidates.push_back(doc.get());
  }
  // Path order keeps the hits, and the cut at limit, the same between calls.
  std::sort(candidates.begin(), candidates.end(), [](const Doc* a, const Doc* b) { return a->relPath < b->relPath; });
  for (const Doc* doc : candidates) {
    const std::string& body = case_sensitive ? doc->content : doc->lower;
    // Trigram candidates can be false positives, so each one is confirmed on its whole body before
    // its lines are scanned.
    if (body.find(needle) == std::string::npos) continue;
    const auto& lines = case_sensitive ? doc->lines : doc->lowerLines;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only the first match in a line is reported, so "foo foo" yields one hit at column 1.
      const size_t at = lines[i].find(needle);
      if (at == std::string_view::npos) continue;
      SearchHit hit;
      hit.Path = doc->relPath;
      hit.Line = static_cast<int>(i + 1);
      hit.Column = static_cast<int>(at) + 1;
      // LineText comes from the original-case lines even when matching used the lowered ones.
      hit.LineText = i < doc->lines.size() ? std::string(doc->lines[i]) : std::string();
      hit.MatchStart = static_cast<int>(at);
      hit.MatchLen = static_cast<int>(query.size());
      hits.push_back(std::move(hit));
      // Returns as soon as limit hits are collected, so later documents are not scanned.
      if (static_cast<int>(hits.size()) >= limit) return hits;
    }
  }
  return hits;
}

// Returns the digest from the last Sync that finished; a cancelled Sync leaves it unchanged.
std::string TrigramIndex::MerkleRoot() const {
  std::shared_lock lock(mu_);
  return merkle_root_;
}

}  // namespace kolu::explorer
