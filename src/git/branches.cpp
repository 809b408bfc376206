// Branches, remotes, fetch, pull and push, merges and rebases.

#include "base/text.h"
#include "git/parse.h"
#include "git/service.h"

namespace kolu::git {

// Parses the output of the for-each-ref format in BranchesUncached: each line holds tab-separated
// fields for the HEAD marker, short name, short hash and upstream. Empty fields are kept, so
// "*\tmain\tab12\t" gives four fields and an empty upstream. Lines with fewer than three fields
// are skipped.
std::vector<Branch> ParseBranches(std::string_view text, bool remote) {
  std::vector<Branch> out;
  for (const auto& line : SplitLines(text)) {
    if (base::IsBlank(line)) continue;
    std::vector<std::string> f;
    size_t pos = 0;
    while (true) {
      size_t t = line.find('\t', pos);
      f.push_back(line.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
      if (t == std::string::npos) break;
      pos = t + 1;
    }
    if (f.size() < 3) continue;
    Branch b;
    b.Name = f[1];
    b.Hash = f[2];
    if (f.size() > 3) b.Upstream = f[3];
    b.Remote = remote;
    // Only a local branch can be current, and only when its marker is "*".
    b.Current = !remote && base::TrimSpace(f[0]) == "*";
    out.push_back(std::move(b));
  }
  return out;
}

// Folds "remote -v" lines such as "origin\tURL (push)" into one Remote per name, kept in
// first-seen order. A line with no trailing " (kind)" keeps its whole text as a fetch URL.
std::vector<Remote> ParseRemotes(std::string_view text) {
  std::vector<Remote> out;
  for (const auto& line : SplitLines(text)) {
    if (base::IsBlank(line)) continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    std::string rest = line.substr(tab + 1);
    std::string url = rest, kind = "fetch";
    size_t paren = rest.rfind(" (");
    if (paren != std::string::npos && rest.ends_with(")")) {
      url = base::TrimSpaceCopy(rest.substr(0, paren));
      // The kind lies between " (" and the final ")": for "u (push)", paren is 1 and size is 8, so
      // substr(3, 4) gives "push". Any kind other than "push" fills FetchURL.
      kind = rest.substr(paren + 2, rest.size() - paren - 3);
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const Remote& r) { return r.Name == name; });
    if (it == out.end()) {
      out.push_back({name, "", ""});
      it = out.end() - 1;
    }
    (kind == "push" ? it->PushURL : it->FetchURL) = url;
  }
  return out;
}

// The %09 in the format puts a tab between the fields ParseBranches splits on. Remote entries
// named HEAD or ending in "/HEAD" are dropped, because they point at another branch.
Result<std::vector<Branch>> BranchesUncached(const Service& s, const Context& ctx, bool remote) {
  auto out = s.Run(ctx, {"for-each-ref", remote ? "refs/remotes" : "refs/heads",
                         "--format=%(HEAD)%09%(refname:short)%09%(objectname:short)%09%(upstream:short)"});
  if (!out) return Fail(out.error());
  auto list = ParseBranches(*out, remote);
  if (remote) std::erase_if(list, [](const Branch& b) { return b.Name == "HEAD" || b.Name.ends_with("/HEAD"); });
  return list;
}

// A failure listing local branches is returned as it is. A failure listing remote branches is
// ignored, and the local list comes back alone.
Result<std::vector<Branch>> Service::AllBranches(const Context& ctx) const {
  auto local = Branches(ctx);
  if (!local) return local;
  if (auto remote = RemoteBranches(ctx)) local->insert(local->end(), remote->begin(), remote->end());
  return local;
}

namespace {

// Refuses a ref that is empty after trimming or starts with "-", since git would read it as an
// option.
Status CheckRef(std::string_view ref) {
  std::string_view t = base::TrimSpace(ref);
  if (t.empty() || t.starts_with("-")) return Fail("git: invalid ref", kRefused);
  return {};
}

}  // namespace

// With checkout, "checkout -b" creates the branch and switches to it. Otherwise "branch" only
// creates it, and "--" goes before the name when there is no start point. A start point that
// UnsafeGitToken flags is refused.
Status Service::CreateBranch(const Context& ctx, std::string_view name_in, std::string_view start_in,
                             bool checkout) const {
  if (auto ok = ValidateBranch(name_in); !ok) return ok;
  std::string name(name_in);
  std::string start = base::TrimSpaceCopy(start_in);
  if (!start.empty() && UnsafeGitToken(start)) return Fail("git: invalid start point", kRefused);
  return Note(Locked(ctx, [&]() -> Status {
    std::vector<std::string> args;
    if (checkout) {
      args = {"checkout", "-b", name};
      if (!start.empty()) args.push_back(start);
    } else if (start.empty()) {
      args = {"branch", "--", name};
    } else {
      args = {"branch", name, start};
    }
    return Done(Run(ctx, args));
  }));
}

Status Service::DeleteBranch(const Context& ctx, std::string_view name, bool force) const {
  if (auto ok = ValidateBranch(name); !ok) return ok;
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"branch", force ? "-D" : "-d", "--", std::string(name)})); }));
}

Status Service::Checkout(const Context& ctx, std::string_view ref) const {
  if (auto ok = CheckRef(ref); !ok) return ok;
  std::string r = base::TrimSpaceCopy(ref);
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"checkout", r})); }));
}

// Tries three checkouts and returns at the first that works. First "--track name", which makes a
// local tracking branch. Then the part after the first slash, so "origin/feat/x" tries "feat/x".
// Last the name itself, whose result is returned.
Status Service::CheckoutRemote(const Context& ctx, std::string_view name_in) const {
  if (auto ok = CheckRef(name_in); !ok) return ok;
  std::string name = base::TrimSpaceCopy(name_in);
  return Note(Locked(ctx, [&]() -> Status {
    if (Run(ctx, {"checkout", "--track", name})) return {};
    size_t slash = name.find('/');
    if (slash != std::string::npos && slash + 1 < name.size())
      if (Run(ctx, {"checkout", name.substr(slash + 1)})) return {};
    return Done(Run(ctx, {"checkout", name}));
  }));
}

Result<std::vector<Remote>> Service::Remotes(const Context& ctx) const {
  auto out = Run(ctx, {"remote", "-v"});
  if (!out) return Fail(out.error());
  return ParseRemotes(*out);
}

// Fetch, Pull and Push give Run kSyncTimeout; the local-only commands do not.
Status Service::Fetch(const Context& ctx) const {
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"fetch", "--prune"}, kSyncTimeout)); }));
}

Status Service::Pull(const Context& ctx) const {
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"pull", "--no-edit"}, kSyncTimeout)); }));
}

// When set_upstream is set and there is no upstream yet, pushes HEAD to origin with -u so the
// upstream is recorded.
Status Service::Push(const Context& ctx, bool set_upstream) const {
  return Note(Locked(ctx, [&]() -> Status {
    if (set_upstream && !HasUpstream(ctx)) return Done(Run(ctx, {"push", "-u", "origin", "HEAD"}, kSyncTimeout));
    return Done(Run(ctx, {"push"}, kSyncTimeout));
  }));
}

Status Service::Merge(const Context& ctx, std::string_view ref) const {
  if (auto ok = CheckRef(ref); !ok) return ok;
  std::string r = base::TrimSpaceCopy(ref);
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"merge", "--no-edit", r})); }));
}

Status Service::MergeAbort(const Context& ctx) const {
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"merge", "--abort"})); }));
}
// core.editor=true runs the "true" command in place of an editor, which keeps the prepared message
// and never waits for input.
Status Service::MergeContinue(const Context& ctx) const {
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"-c", "core.editor=true", "merge", "--continue"})); }));
}
Status Service::RebaseContinue(const Context& ctx) const {
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"-c", "core.editor=true", "rebase", "--continue"})); }));
}
Status Service::RebaseAbort(const Context& ctx) const {
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"rebase", "--abort"})); }));
}

// Tries the branch that origin/HEAD points to, then the first local branch among main, master,
// develop and trunk. It falls back to "main" even when no such branch exists, and an empty Repo
// gives "main" at once.
std::string Service::ResolveDefaultBaseBranch(const Context& ctx) const {
  if (Repo.empty()) return "main";
  // A ref counts as present only when show-ref finished without timing out and exited with zero.
  auto exists = [&](const std::string& ref) {
    auto r = Raw(ctx, {}, {}, {"show-ref", "--verify", "--quiet", ref});
    return r && !r->TimedOut && r->ExitCode == 0;
  };
  if (auto head = Run(ctx, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"})) {
    std::string name = base::TrimSpaceCopy(*head);
    // "refs/remotes/origin/" is 20 characters and "origin/" is 7, so "refs/remotes/origin/main"
    // becomes "main". A name with whitespace, or one that exists neither on origin nor locally,
    // falls through to the fixed list.
    if (name.starts_with("refs/remotes/origin/"))
      name = name.substr(20);
    else if (name.starts_with("origin/"))
      name = name.substr(7);
    if (!name.empty() && name.find_first_of(" \t\r\n") == std::string::npos) {
      if (exists("refs/remotes/origin/" + name) || exists("refs/heads/" + name)) return name;
    }
  }
  for (const char* c : {"main", "master", "develop", "trunk"})
    if (exists(std::string("refs/heads/") + c)) return c;
  return "main";
}

// An empty base resolves to the default branch, and a base starting with "-" is refused.
// "b...HEAD" diffs HEAD against its merge base with b, so only changes made on HEAD's side appear,
// with three lines of context.
Result<std::string> Service::BaseBranchDiff(const Context& ctx, std::string_view base_in) const {
  std::string b = base::TrimSpaceCopy(base_in);
  if (b.empty()) b = ResolveDefaultBaseBranch(ctx);
  if (b.starts_with("-")) return Fail("git: invalid base branch", kRefused);
  return Run(ctx, {"diff", "--unified=3", b + "...HEAD"});
}

}  // namespace kolu::git
