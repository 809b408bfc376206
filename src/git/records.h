/*
 * Plain value records that the git service's parsers and gh wrappers fill in; they hold no
 * behaviour beyond their defaults, and each one defaults operator== so tests can compare whole
 * records at once.
 */
#pragma once
// The records the git service reads out of a repository.

#include <cstdint>
#include <string>
#include <vector>

namespace kolu::git {

struct FileChange {
  std::string Path;          // repository-relative, "/" separators
  std::string OriginalPath;  // source of a rename or copy
  std::string Code;          // one status letter
  bool operator==(const FileChange&) const = default;
};

struct SubmoduleStatus {
  // Defaults to a single space.
  std::string Prefix = " ";  // " ", "+", "-" or "U"
  std::string Commit;
  std::string Path;
  std::string Describe;
  bool operator==(const SubmoduleStatus&) const = default;
};

struct RepoStatus {
  std::string Repo;
  std::string OID;
  std::string Branch;
  std::string Upstream;
  // Ahead and Behind default to 0.
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<FileChange> Staged;
  std::vector<FileChange> Unstaged;
  std::vector<FileChange> Untracked;
  std::vector<FileChange> Conflicts;
  std::vector<std::string> ConflictedPaths;
  std::vector<SubmoduleStatus> Submodules;
  bool Detached = false;
  bool Rebasing = false;
  bool Merging = false;
  bool Clean = false;
  bool operator==(const RepoStatus&) const = default;
};

struct Branch {
  std::string Name;
  std::string Hash;
  std::string Upstream;
  bool Current = false;
  bool Remote = false;
  bool operator==(const Branch&) const = default;
};

struct Remote {
  std::string Name;
  std::string FetchURL;
  std::string PushURL;
  bool operator==(const Remote&) const = default;
};

struct Stash {
  int64_t Index = 0;
  std::string Ref;
  std::string Message;
  std::string RelativeDate;
  bool operator==(const Stash&) const = default;
};

struct CommitEntry {
  std::string Hash;
  std::string ShortHash;
  std::string Subject;
  std::string Author;
  std::string RelativeDate;
  std::string Refs;
  bool operator==(const CommitEntry&) const = default;
};

struct DiffLine {
  // Defaults to a space, the context line kind.
  char Kind = ' ';  // ' ', '+', '-' or '\\'
  std::string Text;
  bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
  int64_t OldStart = 0;
  // Both counts default to 1, as an omitted count in a unified diff hunk header means one line.
  int64_t OldCount = 1;
  int64_t NewStart = 0;
  int64_t NewCount = 1;
  std::string Header;
  std::vector<DiffLine> Lines;
  bool operator==(const DiffHunk&) const = default;
};

struct Worktree {
  std::string Path;
  std::string Head;
  std::string Branch;
  std::string Key;
  bool Detached = false;
  bool operator==(const Worktree&) const = default;
};

struct PullRequest {
  // Stays 0 when gh's JSON has no integer "number"; Mergeable and State keep gh's own text.
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string URL;
  std::string Head;
  std::string Base;
  std::string Author;
  std::string Body;
  std::string Mergeable;
  bool IsDraft = false;
  bool operator==(const PullRequest&) const = default;
};

// What the probe of the gh program found.
struct GHStatus {
  // False when gh is missing or its version probe fails; Authenticated is true only when auth
  // status exits 0.
  bool Available = false;
  std::string Version;
  bool Authenticated = false;
  std::string User;
  std::string Detail;  // one line: why not, or the sign-in query's first line
  bool operator==(const GHStatus&) const = default;
};

}  // namespace kolu::git
