/*
 * Keeps text as a persistent piece table: an immutable Root holds leaves of pieces, and each piece
 * points into bytes that its owner keeps alive. Edit builds a new Root that rebuilds only the
 * leaves covering the edited range and shares all other leaves, so older snapshots stay valid.
 * Buffer makes each change under mu_: AddBytes copies the new bytes into shared storage, Edit
 * yields the new Root, and Publish wraps it in a Snapshot with a fresh version. Undo and redo swap
 * whole snapshots, and the content number marks a text state, so Modified compares it with the
 * saved one.
 */
#include "ui/textbuffer/text_buffer.h"

#include <algorithm>
#include <cstring>

namespace kolu::ui::textbuffer {
namespace {

// The most pieces RootOf puts in one leaf; leaves that an edit does not touch keep the sizes they
// had.
constexpr size_t kLeafPieces = 64;
// A chunk that cannot take the next text is replaced; the old one lives on through the pieces that
// point into it.
constexpr size_t kAddChunk = 64 * 1024;
// Larger insertions get a chunk of their own instead of filling the typing chunk.
constexpr size_t kOwnChunk = 4096;
// Undo steps kept; the oldest go first.
constexpr size_t kMaxUndo = 10000;

// One empty root serves all empty texts; it is allocated once and never freed, so it stays valid
// during static destruction.
const std::shared_ptr<const Root>& EmptyRoot() {
  static const auto* const kEmpty = new std::shared_ptr<const Root>(std::make_shared<const Root>());
  return *kEmpty;
}

std::shared_ptr<const Root> RootOf(std::vector<Piece> pieces) {
  auto root = std::make_shared<Root>();
  size_t i = 0;
  while (i < pieces.size()) {
    // Even leaves: 65 pieces make two leaves of 33 and 32, not 64 and 1.
    const size_t left = pieces.size() - i;
    // First the leaves still needed, then the pieces per leaf: 130 pieces give 3 leaves and 44
    // pieces, and the 86 left give 2 leaves of 43 each. No pieces at all give a root with no
    // leaves.
    const size_t leaves = (left + kLeafPieces - 1) / kLeafPieces;
    const size_t take = (left + leaves - 1) / leaves;
    auto leaf = std::make_shared<Leaf>();
    for (size_t k = 0; k < take; ++k, ++i) {
      leaf->bytes += pieces[i].size;
      leaf->pieces.push_back(std::move(pieces[i]));
    }
    root->bytes += leaf->bytes;
    root->leaves.push_back(std::move(leaf));
  }
  return root;
}

// There is no bounds check: callers pass from <= to <= p.size. The slice shares the owner, so no
// bytes are copied.
Piece Slice(const Piece& p, size_t from, size_t to) { return Piece{p.owner, p.data + from, to - from}; }

// The root with bytes [pos, pos + len) replaced by ins (which may be empty).
std::shared_ptr<const Root> Edit(const Root& r, size_t pos, size_t len, const Piece& ins) {
  pos = std::min(pos, r.bytes);
  len = std::min(len, r.bytes - pos);
  const size_t end = pos + len;
  if (r.leaves.empty()) {
    if (ins.size == 0) return EmptyRoot();
    return RootOf({ins});
  }
  // Leaves a..b (inclusive) hold the edited range; start is where leaf a begins.
  size_t a = 0;
  // The first loop stops at the leaf holding pos; a pos on a leaf boundary moves into the next
  // leaf but never past the last one, so an append at the end edits the last leaf. b then grows
  // until its leaves reach end.
  size_t start = 0;
  while (a + 1 < r.leaves.size() && start + r.leaves[a]->bytes <= pos) start += r.leaves[a++]->bytes;
  size_t b = a;
  size_t b_end = start + r.leaves[a]->bytes;
  while (b + 1 < r.leaves.size() && b_end < end) b_end += r.leaves[++b]->bytes;

  std::vector<Piece> before;
  std::vector<Piece> after;
  size_t off = start;
  for (size_t li = a; li <= b; ++li) {
    for (const Piece& p : r.leaves[li]->pieces) {
      const size_t p_end = off + p.size;
      // A piece straddling the range gives its head to before and its tail to after: a piece at
      // offset 10 of size 10, with pos 12 and end 15, gives [0,2) and [5,10). Pieces wholly inside
      // the range are dropped.
      if (off < pos) before.push_back(Slice(p, 0, std::min(p_end, pos) - off));
      if (p_end > end) after.push_back(Slice(p, std::max(off, end) - off, p.size));
      off = p_end;
    }
  }
  std::vector<Piece> mid = std::move(before);
  if (ins.size > 0) {
    // Typing appends to the chunk right behind the previous piece: grow that piece.
    if (!mid.empty() && mid.back().owner == ins.owner && mid.back().data + mid.back().size == ins.data) {
      mid.back().size += ins.size;
    } else {
      mid.push_back(ins);
    }
  }
  for (Piece& p : after) mid.push_back(std::move(p));

  auto middle = RootOf(std::move(mid));
  auto root = std::make_shared<Root>();
  root->leaves.reserve(r.leaves.size() - (b - a + 1) + middle->leaves.size());
  // Leaves before a and after b are shared by pointer, not copied.
  root->leaves.insert(root->leaves.end(), r.leaves.begin(), r.leaves.begin() + static_cast<ptrdiff_t>(a));
  root->leaves.insert(root->leaves.end(), middle->leaves.begin(), middle->leaves.end());
  root->leaves.insert(root->leaves.end(), r.leaves.begin() + static_cast<ptrdiff_t>(b + 1), r.leaves.end());
  root->bytes = r.bytes - len + ins.size;
  return root;
}

Piece OwnedPiece(std::string text) {
  if (text.empty()) return {};
  auto owned = std::make_shared<const std::string>(std::move(text));
  return Piece{owned, owned->data(), owned->size()};
}

}  // namespace

Snapshot::Snapshot() : root_(EmptyRoot()) {}

void Snapshot::ForEachChunk(const std::function<bool(std::string_view)>& visit) const {
  for (const auto& leaf : root_->leaves) {
    for (const Piece& p : leaf->pieces) {
      if (!visit(std::string_view(p.data, p.size))) return;
    }
  }
}

std::string Snapshot::Text() const {
  std::string out;
  out.reserve(root_->bytes);
  ForEachChunk([&](std::string_view s) {
    out.append(s);
    return true;
  });
  return out;
}

// Whole leaves before pos are skipped by their byte counts; from is the offset into the first
// piece reached, and later pieces start at 0.
std::string Snapshot::Substr(size_t pos, size_t n) const {
  std::string out;
  if (pos >= root_->bytes) return out;
  n = std::min(n, root_->bytes - pos);
  out.reserve(n);
  size_t off = 0;
  for (const auto& leaf : root_->leaves) {
    if (off + leaf->bytes <= pos) {
      off += leaf->bytes;
      continue;
    }
    for (const Piece& p : leaf->pieces) {
      const size_t p_end = off + p.size;
      if (p_end > pos) {
        const size_t from = pos > off ? pos - off : 0;
        const size_t take = std::min(p.size - from, n - out.size());
        out.append(p.data + from, take);
        if (out.size() == n) return out;
      }
      off = p_end;
    }
  }
  return out;
}

size_t Snapshot::PieceCount() const {
  size_t n = 0;
  for (const auto& leaf : root_->leaves) n += leaf->pieces.size();
  return n;
}

// The first text gets version 1 and content 1 and counts as saved, so a new buffer is not
// modified.
Buffer::Buffer(std::string text) {
  auto root = text.empty() ? EmptyRoot() : RootOf({OwnedPiece(std::move(text))});
  current_ = Snapshot(std::move(root), next_version_++, next_content_++);
  saved_content_ = current_.content_;
}

Snapshot Buffer::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Piece Buffer::AddBytes(std::string_view text) {
  if (text.size() >= kOwnChunk) return OwnedPiece(std::string(text));
  if (add_ == nullptr || add_cap_ - add_used_ < text.size()) {
    add_ = std::shared_ptr<char[]>(new char[kAddChunk]);
    add_used_ = 0;
    add_cap_ = kAddChunk;
  }
  // Bytes below add_used_ are read by snapshots and never written again.
  char* at = add_.get() + add_used_;
  std::memcpy(at, text.data(), text.size());
  add_used_ += text.size();
  // The aliasing shared_ptr shares ownership of the whole chunk while the piece points at its own
  // bytes.
  return Piece{std::shared_ptr<const void>(add_, add_.get()), at, text.size()};
}

// Callers hold mu_. The version is always new; the content is new for edits and reused by undo and
// redo.
void Buffer::Publish(std::shared_ptr<const Root> root, uint64_t content) {
  current_ = Snapshot(std::move(root), next_version_++, content);
}

void Buffer::Replace(size_t pos, size_t len, std::string_view text) {
  std::lock_guard lock(mu_);
  ReplaceLocked(pos, len, text);
}

void Buffer::ReplaceLocked(size_t pos, size_t len, std::string_view text) {
  pos = std::min(pos, current_.Size());
  len = std::min(len, current_.Size() - pos);
  // An edit that changes nothing leaves the history, the redo list and the merge run alone.
  if (len == 0 && text.empty()) return;
  Piece ins = text.empty() ? Piece{} : AddBytes(text);
  auto root = Edit(*current_.root_, pos, len, ins);
  merging_ = false;
  undo_.push_back(current_);
  // The snapshot from before the edit becomes the newest undo step; past kMaxUndo steps the oldest
  // is dropped.
  if (undo_.size() > kMaxUndo) undo_.erase(undo_.begin());
  redo_.clear();
  Publish(std::move(root), next_content_++);
}

std::shared_ptr<const Root> Buffer::ApplyLocked(const Root& root, size_t pos, size_t len, std::string_view text) {
  pos = std::min(pos, root.bytes);
  len = std::min(len, root.bytes - pos);
  if (len == 0 && text.empty()) return nullptr;
  Piece ins = text.empty() ? Piece{} : AddBytes(text);
  return Edit(root, pos, len, ins);
}

void Buffer::ReplaceMany(const std::vector<Change>& changes, bool merge) {
  std::lock_guard lock(mu_);
  // Each change applies to the root the previous ones left, and only the final root is published,
  // so readers never see a half-applied set.
  std::shared_ptr<const Root> root = current_.root_;
  bool changed = false;
  for (const Change& c : changes) {
    if (auto next = ApplyLocked(*root, c.pos, c.len, c.text)) {
      root = std::move(next);
      changed = true;
    }
  }
  if (!changed) return;
  // A merging edit that follows a merging edit adds no step, so the newest step still holds the
  // text from before the run.
  if (!(merge && merging_ && !undo_.empty())) {
    undo_.push_back(current_);
    if (undo_.size() > kMaxUndo) undo_.erase(undo_.begin());
  }
  merging_ = merge;
  redo_.clear();
  Publish(std::move(root), next_content_++);
}

void Buffer::BreakMerge() {
  std::lock_guard lock(mu_);
  merging_ = false;
}

void Buffer::SetText(std::string_view text) {
  // One lock for the size and the edit: text typed in between is replaced too.
  std::lock_guard lock(mu_);
  ReplaceLocked(0, current_.Size(), text);
}

bool Buffer::SetTextIfVersion(uint64_t version, std::string_view text) {
  std::lock_guard lock(mu_);
  if (current_.Version() != version) return false;
  ReplaceLocked(0, current_.Size(), text);
  return true;
}

bool Buffer::Undo() {
  std::lock_guard lock(mu_);
  if (undo_.empty()) return false;
  merging_ = false;
  redo_.push_back(current_);
  Snapshot back = std::move(undo_.back());
  undo_.pop_back();
  // The restored state gets a new version but its old content number, so undoing back to the saved
  // text makes Modified false.
  Publish(back.root_, back.content_);
  return true;
}

bool Buffer::Redo() {
  std::lock_guard lock(mu_);
  if (redo_.empty()) return false;
  merging_ = false;
  undo_.push_back(current_);
  Snapshot again = std::move(redo_.back());
  redo_.pop_back();
  Publish(again.root_, again.content_);
  return true;
}

bool Buffer::CanUndo() const {
  std::lock_guard lock(mu_);
  return !undo_.empty();
}

bool Buffer::CanRedo() const {
  std::lock_guard lock(mu_);
  return !redo_.empty();
}

void Buffer::MarkSaved() {
  std::lock_guard lock(mu_);
  saved_content_ = current_.content_;
}

// Saving an earlier snapshot marks its content; edits made since keep Modified true until they are
// undone back to it.
void Buffer::MarkSaved(const Snapshot& saved) {
  std::lock_guard lock(mu_);
  saved_content_ = saved.content_;
}

void Buffer::ResetSaved(std::string text) {
  std::lock_guard lock(mu_);
  undo_.clear();
  redo_.clear();
  merging_ = false;
  auto root = text.empty() ? EmptyRoot() : RootOf({OwnedPiece(std::move(text))});
  Publish(std::move(root), next_content_++);
  saved_content_ = current_.content_;
}

bool Buffer::Modified() const {
  std::lock_guard lock(mu_);
  return current_.content_ != saved_content_;
}

void Buffer::SetLanguage(std::string language) {
  std::lock_guard lock(mu_);
  language_ = std::move(language);
}

std::string Buffer::Language() const {
  std::lock_guard lock(mu_);
  return language_;
}

}  // namespace kolu::ui::textbuffer
