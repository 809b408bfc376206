#pragma once
// DiffReviewStore: for each workspace root and file, how many hunks its pending diff has and,
// per hunk, whether the user kept (true) or reverted (false) it. Every decision is published on
// the bus as "diffreview.synced" with a DiffSync, after the store's lock is released. Keys are
// normalised on entry. Any thread; nothing is written to disk.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kolu::eventbus {
class Bus;
}

namespace kolu::editor {

struct DiffSync {
  std::string WorkspaceRoot;
  std::string Path;
  int Hunk = -1;  // -1: the whole file
  bool Accepted = false;
  std::string Scope;  // "hunk" or "all"
  friend bool operator==(const DiffSync&, const DiffSync&) = default;
};

// Trimmed, "\" as "/", cleaned; drive and network paths lower-cased.
std::string NormalizeReviewKey(std::string_view key);

class DiffReviewStore {
 public:
  explicit DiffReviewStore(eventbus::Bus* bus = nullptr) : bus_(bus) {}
  DiffReviewStore(const DiffReviewStore&) = delete;
  DiffReviewStore& operator=(const DiffReviewStore&) = delete;

  void SetHunkCount(std::string_view root, std::string_view path, int n);
  int HunkCount(std::string_view root, std::string_view path) const;
  bool Pending(std::string_view root, std::string_view path) const { return HunkCount(root, path) > 0; }
  // True until the hunk is reverted.
  bool Accepted(std::string_view root, std::string_view path, int hunk) const;
  void AcceptHunk(std::string_view root, std::string_view path, int hunk) { SetHunk(root, path, hunk, true); }
  void RejectHunk(std::string_view root, std::string_view path, int hunk) { SetHunk(root, path, hunk, false); }
  void AcceptAll(std::string_view root, std::string_view path) { SetAll(root, path, true); }
  void RejectAll(std::string_view root, std::string_view path) { SetAll(root, path, false); }
  void SetHunk(std::string_view root, std::string_view path, int hunk, bool accepted);
  // Every hunk of the count (or, without a count, every hunk decided so far).
  void SetAll(std::string_view root, std::string_view path, bool accepted);
  void ClearFile(std::string_view root, std::string_view path);
  void ClearWorkspace(std::string_view root);

 private:
  void Publish(DiffSync sync) const;

  eventbus::Bus* bus_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::map<int, bool>>> decisions_;
  std::map<std::string, std::map<std::string, int>> counts_;
};

}  // namespace kolu::editor
