/*
 * Records diff-review decisions per workspace root and file, under keys normalised by
 * NormalizeReviewKey. Two nested maps share one mutex: decisions_ holds root, then path, then
 * hunk, then whether it is kept; counts_ holds each file's hunk count. A hunk with no decision
 * reads as kept. SetHunk and SetAll build a DiffSync from the normalised keys, update the maps
 * under the lock and publish the event afterwards.
 */
#include "editor/diffreview/diff_review.h"

#include <vector>

#include "base/text.h"
#include "eventbus/eventbus.h"

namespace kolu::editor {
namespace {

// Lexical cleaning of slash-separated text.
std::string Clean(std::string_view path) {
  // Empty and "." segments are dropped. ".." removes the segment before it; at the root it is
  // dropped, and in a relative path it is kept. "/../x" gives "/x" and "../a/../../b" gives
  // "../../b".
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // The loop runs one step past the last '/', so the final segment is read. After that, i passes
  // the size and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  // A path that cleans to nothing, such as "./", becomes ".".
  return s.empty() ? "." : s;
}

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Blank input stays empty rather than becoming ".". Backslashes become slashes before any other
// step. A "//" prefix marks a network path: the rest is cleaned as rooted, a second slash is put
// back, and the whole key is lower-cased. A drive path is also lower-cased. Other paths keep their
// case.
std::string NormalizeReviewKey(std::string_view key) {
  std::string s(base::TrimSpace(key));
  if (s.empty()) return s;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.size() > 2 && s.starts_with("//")) {
    return base::ToLowerASCII("/" + Clean("/" + s.substr(2)));
  }
  const bool drive = s.size() >= 2 && s[1] == ':' && IsASCIILetter(s[0]);
  std::string cleaned = Clean(s);
  return drive ? base::ToLowerASCII(cleaned) : cleaned;
}

void DiffReviewStore::SetHunkCount(std::string_view root, std::string_view path, int n) {
  // A negative count is ignored and the old one stays. Zero is stored, which makes Pending false.
  if (n < 0) return;
  const std::string r = NormalizeReviewKey(root);
  const std::string p = NormalizeReviewKey(path);
  std::lock_guard lock(mu_);
  counts_[r][p] = n;
}

int DiffReviewStore::HunkCount(std::string_view root, std::string_view path) const {
  const std::string r = NormalizeReviewKey(root);
  const std::string p = NormalizeReviewKey(path);
  std::lock_guard lock(mu_);
  auto w = counts_.find(r);
  if (w == counts_.end()) return 0;
  auto f = w->second.find(p);
  return f == w->second.end() ? 0 : f->second;
}

// A missing root, file or hunk reads as kept; only a stored false reads as reverted.
bool DiffReviewStore::Accepted(std::string_view root, std::string_view path, int hunk) const {
  const std::string r = NormalizeReviewKey(root);
  const std::string p = NormalizeReviewKey(path);
  std::lock_guard lock(mu_);
  auto w = decisions_.find(r);
  if (w == decisions_.end()) return true;
  auto f = w->second.find(p);
  if (f == w->second.end()) return true;
  auto h = f->second.find(hunk);
  return h == f->second.end() || h->second;
}

void DiffReviewStore::SetHunk(std::string_view root, std::string_view path, int hunk, bool accepted) {
  // The normalised keys go into the event and also serve as map keys, so listeners see the keys
  // the store uses.
  DiffSync sync{NormalizeReviewKey(root), NormalizeReviewKey(path), hunk, accepted, "hunk"};
  {
    std::lock_guard lock(mu_);
    decisions_[sync.WorkspaceRoot][sync.Path][hunk] = accepted;
    (void)counts_[sync.WorkspaceRoot];
  }
  // The event is published outside the locked block, so mu_ is not held while the bus runs.
  Publish(std::move(sync));
}

void DiffReviewStore::SetAll(std::string_view root, std::string_view path, bool accepted) {
  DiffSync sync{NormalizeReviewKey(root), NormalizeReviewKey(path), -1, accepted, "all"};
  {
    std::lock_guard lock(mu_);
    auto& file = decisions_[sync.WorkspaceRoot][sync.Path];
    auto& counts = counts_[sync.WorkspaceRoot];
    int n = 0;
    if (auto it = counts.find(sync.Path); it != counts.end()) n = it->second;
    // With no count, or a count of 0, n is the number of hunks decided so far, and hunks 0 to n-1
    // are set. Decisions on 0 and 1 give n = 2. A file with nothing decided changes nothing, but
    // the event is still published.
    if (n == 0) n = static_cast<int>(file.size());
    for (int i = 0; i < n; ++i) file[i] = accepted;
  }
  Publish(std::move(sync));
}

// When a root has no files left, its entry is removed as well.
void DiffReviewStore::ClearFile(std::string_view root, std::string_view path) {
  const std::string r = NormalizeReviewKey(root);
  const std::string p = NormalizeReviewKey(path);
  std::lock_guard lock(mu_);
  if (auto w = decisions_.find(r); w != decisions_.end()) {
    w->second.erase(p);
    if (w->second.empty()) decisions_.erase(w);
  }
  if (auto w = counts_.find(r); w != counts_.end()) {
    w->second.erase(p);
    if (w->second.empty()) counts_.erase(w);
  }
}

void DiffReviewStore::ClearWorkspace(std::string_view root) {
  const std::string r = NormalizeReviewKey(root);
  std::lock_guard lock(mu_);
  decisions_.erase(r);
  counts_.erase(r);
}

// A store built without a bus records decisions but announces nothing.
void DiffReviewStore::Publish(DiffSync sync) const {
  if (bus_ != nullptr) bus_->Publish(eventbus::kDiffReviewSynced, std::move(sync));
}

}  // namespace kolu::editor
