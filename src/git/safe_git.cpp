/*
 * Rewrites every git argument list into a hardened form before it runs. Harden finds the
 * subcommand with SubcommandIndex and always prepends options that turn off the pager and
 * fsmonitor and make paths literal. For an untrusted workspace it first runs `git config --list
 * --show-scope -z` on the same repository. It hands that listing to ScanRepoConfig, which parses
 * it with ParseListing and Split into "-c" overrides, remote blockers and upload/receive-pack
 * flags. Harden then either refuses a remote operation or splices the overrides and per-command
 * flags into the run. The caller's Options are rewritten in place, and every failure puts the
 * caller's own arguments back into o.Args.
 */
#include "git/safe_git.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "git/service.h"
#include "procutil/run.h"

namespace kolu::git {
namespace {

// The scan has its own limits of ten seconds and 1 MiB. A scan that hits either limit fails the
// run instead of acting on a partial listing.
constexpr auto kScanTimeout = std::chrono::seconds(10);
constexpr int64_t kScanCap = 1 << 20;

// Programs named by one key each: the value used when only the repository sets it.
struct SingleKey {
  std::string_view key;
  std::string_view fallback;
};
// ":" is git's own "no editor".
constexpr SingleKey kSingleKeys[] = {
    {"core.sshcommand", "ssh"},
    {"core.editor", ":"},
    {"sequence.editor", ":"},
    {"core.askpass", ""},
    {"core.pager", "cat"},
    {"core.alternaterefscommand", ""},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.ssh.defaultkeycommand", ""},
    // The repository asking for signatures is not the user asking: unsigned unless the user asks.
    {"commit.gpgsign", "false"},
    {"tag.gpgsign", "false"},
    {"log.showsignature", "false"},
};

// A merge driver the repository defines is replaced by git's own three-way merge.
constexpr std::string_view kSafeMergeDriver = "git merge-file --marker-size=%L %A %O %B";

struct Entry {
  bool repo = false;  // from the repository's own files
  std::string key;
  std::string value;
};

// With -z, each record is scope NUL key LF value NUL. For example "local\0core.editor\nvim\0"
// gives scope "local", key "core.editor" and value "vim". A key with no LF keeps an empty value.
std::vector<Entry> ParseListing(std::string_view listing) {
  std::vector<Entry> out;
  size_t pos = 0;
  auto next = [&]() -> std::string_view {
    size_t end = listing.find('\0', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view item = listing.substr(pos, end - pos);
    pos = end + 1;
    return item;
  };
  while (pos < listing.size()) {
    std::string_view scope = next();
    // A scope with nothing after it leaves pos past the end, so no half record is added.
    if (pos > listing.size()) break;
    std::string_view kv = next();
    size_t nl = kv.find('\n');
    Entry e;
    e.repo = scope == "local" || scope == "worktree";
    e.key = std::string(kv.substr(0, nl));
    if (nl != std::string_view::npos) e.value = std::string(kv.substr(nl + 1));
    out.push_back(std::move(e));
  }
  return out;
}

// section.subsection.variable; the subsection may hold dots itself.
struct KeyParts {
  std::string_view section, subsection, variable;
};
// Both dots are searched, so the middle keeps its own dots. "merge.a.b.driver" gives merge / "a.b"
// / driver, and "core.editor" gives core / "" / editor. A key with no dot is all section.
KeyParts Split(std::string_view key) {
  size_t first = key.find('.');
  size_t last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}};
  if (first == last) return {key.substr(0, first), {}, key.substr(last + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

void Set(RepoPrograms& p, std::string_view key, std::string_view value) {
  p.Overrides.push_back("-c");
  p.Overrides.push_back(std::string(key) + "=" + std::string(value));
}

// sub must index args, and Harden checks this first. "remote" counts only with update, show, prune
// or set-head, so "remote add" does not.
bool IsRemoteOperation(const std::vector<std::string>& args, size_t sub) {
  static constexpr std::string_view kRemote[] = {"fetch", "pull", "push", "ls-remote", "clone", "submodule"};
  const std::string& cmd = args[sub];
  if (std::find(std::begin(kRemote), std::end(kRemote), cmd) != std::end(kRemote)) return true;
  if (cmd == "remote" && sub + 1 < args.size()) {
    const std::string& what = args[sub + 1];
    return what == "update" || what == "show" || what == "prune" || what == "set-head";
  }
  return false;
}

}  // namespace

// Only keys the repository itself sets are overridden, and the user's or system's values pass
// through untouched. For a single key, the last outside value wins because later entries overwrite
// earlier ones in the map. With local core.pager=x and global core.pager=less, the result is "-c
// core.pager=less", and with no global value it is "-c core.pager=cat".
RepoPrograms ScanRepoConfig(std::string_view listing) {
  RepoPrograms p;
  const std::vector<Entry> entries = ParseListing(listing);
  std::map<std::string, std::string> outside;  // last value of each key from the user's and system's files
  for (const auto& e : entries)
    if (!e.repo) outside[e.key] = e.value;
  std::vector<std::string> done;
  // The same key may be listed several times (for example through includes), and once() makes it
  // yield one set of overrides.
  auto once = [&](const std::string& key) {
    if (std::find(done.begin(), done.end(), key) != done.end()) return false;
    done.push_back(key);
    return true;
  };
  bool credentials = false;
  for (const auto& e : entries) {
    if (!e.repo) continue;
    const KeyParts k = Split(e.key);
    // Any key under filter.<name> empties the whole driver. For example filter.lfs.smudge gives
    // "-c filter.lfs.clean=", "-c filter.lfs.smudge=", "-c filter.lfs.process=" and "-c
    // filter.lfs.required=false".
    if (k.section == "filter" && !k.subsection.empty()) {
      const std::string name(k.subsection);
      if (!once("filter." + name)) continue;
      for (std::string_view var : {"clean", "smudge", "process"}) Set(p, "filter." + name + "." + std::string(var), "");
      Set(p, "filter." + name + ".required", "false");
    } else if (k.section == "merge" && !k.subsection.empty() && k.variable == "driver") {
      if (once(e.key)) Set(p, e.key, kSafeMergeDriver);
    } else if (k.section == "remote" && !k.subsection.empty() && k.variable == "uploadpack") {
      // Only the fact is kept, not the value, because Harden answers it with the command's own
      // option or a refusal.
      p.UploadPack = true;
    } else if (k.section == "remote" && !k.subsection.empty() && k.variable == "receivepack") {
      p.ReceivePack = true;
    } else if ((k.section == "remote" && !k.subsection.empty() && k.variable == "vcs") || e.key == "core.gitproxy") {
      // The blockers are deduplicated and kept in first-seen order, and Harden reports the first
      // one.
      if (std::find(p.RemoteBlockers.begin(), p.RemoteBlockers.end(), e.key) == p.RemoteBlockers.end())
        p.RemoteBlockers.push_back(e.key);
    } else if (k.section == "credential" && k.variable == "helper") {
      credentials = true;
    } else {
      for (const auto& s : kSingleKeys) {
        if (e.key != s.key || !once(e.key)) continue;
        auto it = outside.find(e.key);
        Set(p, e.key, it != outside.end() ? std::string_view(it->second) : s.fallback);
      }
    }
  }
  if (credentials) {
    // An empty helper empties the list; the user's own helpers come back after it.
    Set(p, "credential.helper", "");
    // The outside helpers are re-added in listing order, each under its own full key, so
    // URL-scoped helpers keep their scope.
    for (const auto& e : entries) {
      if (e.repo) continue;
      const KeyParts k = Split(e.key);
      if (k.section == "credential" && k.variable == "helper") Set(p, e.key, e.value);
    }
  }
  return p;
}

size_t SubcommandIndex(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') return i;
    if (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace")
      i += 2;
    else
      ++i;
  }
  return args.size();
}

Status Harden(std::stop_token stop, procutil::Options& o, bool trusted) {
  // The arguments are moved out, and each early return moves them back so o is left as given.
  std::vector<std::string> args = std::move(o.Args);
  size_t sub = SubcommandIndex(args);
  std::vector<std::string> prefix = {"--no-pager", "-c", "core.fsmonitor=false"};
  if (sub < args.size() && args[sub] == "stash") {
    // git stash's own inner runs need pathspec magic: its caller's paths are marked literal one by one.
    auto dashes = std::find(args.begin() + static_cast<std::ptrdiff_t>(sub), args.end(), "--");
    // Each argument after the first "--" is prefixed, so "a*.txt" becomes ":(literal)a*.txt".
    if (dashes != args.end())
      for (auto it = dashes + 1; it != args.end(); ++it) *it = ":(literal)" + *it;
  } else {
    prefix.push_back("--literal-pathspecs");
  }
  if (!trusted && sub < args.size()) {
    procutil::Options scan;
    scan.Path = o.Path;
    // The same repository as the run: its own folder options, then the listing.
    for (size_t i = 0; i < sub; ++i) {
      const std::string& a = args[i];
      // The caller's repository-selecting options are copied so the scan reads the same repository
      // as the run. The value of -c or --namespace is skipped, and a valued option counts only if
      // its value comes before the subcommand.
      const bool valued = a == "-C" || a == "--git-dir" || a == "--work-tree";
      if (valued && i + 1 < sub) {
        scan.Args.insert(scan.Args.end(), {a, args[i + 1]});
        ++i;
      } else if (a.starts_with("--git-dir=") || a.starts_with("--work-tree=")) {
        scan.Args.push_back(a);
      } else if (a == "-c" || a == "--namespace") {
        ++i;
      }
    }
    scan.Args.insert(scan.Args.end(), {"config", "--list", "--show-scope", "-z"});
    scan.Dir = o.Dir;
    scan.Env = o.Env;
    scan.Timeout = kScanTimeout;
    scan.MaxOutputBytes = kScanCap;
    procutil::Outcome got = procutil::Run(stop, scan);
    if (!got.status) {
      o.Args = std::move(args);
      return Fail(got.status.error());
    }
    if (got.result.TimedOut || got.result.Truncated || got.result.ExitCode != 0) {
      o.Args = std::move(args);
      return Fail(
          "git: cannot read the repository's configuration: " + base::TrimSpaceCopy(got.result.Stderr.substr(0, 500)),
          kCommandFailed);
    }
    RepoPrograms programs = ScanRepoConfig(got.result.Stdout);
    const std::string cmd = args[sub];
    std::vector<std::string> flags;
    std::string blocker = programs.RemoteBlockers.empty() ? "" : programs.RemoteBlockers.front();
    // Fetch, pull and ls-remote accept --upload-pack, which pins the program. Push does not use
    // it, and any other remote operation gets a blocker.
    if (programs.UploadPack) {
      if (cmd == "fetch" || cmd == "pull" || cmd == "ls-remote")
        flags.push_back("--upload-pack=git-upload-pack");
      else if (blocker.empty() && cmd != "push")
        blocker = "remote.<name>.uploadpack";
    }
    if (programs.ReceivePack) {
      if (cmd == "push")
        flags.push_back("--receive-pack=git-receive-pack");
      else if (blocker.empty() && cmd != "fetch" && cmd != "pull" && cmd != "ls-remote")
        blocker = "remote.<name>.receivepack";
    }
    // A blocker refuses only operations that reach a remote, so local commands still run.
    if (!blocker.empty() && IsRemoteOperation(args, sub)) {
      std::string why = "git: " + args[sub] +
                        " refused until the workspace is trusted: the repository's configuration sets " + blocker;
      o.Args = std::move(args);
      return Fail(why, kUntrusted);
    }
    prefix.insert(prefix.end(), {"-c", "core.hooksPath=/dev/null", "-c", "protocol.ext.allow=never", "-c",
                                 "submodule.recurse=false", "-c", "fetch.recurseSubmodules=false"});
    prefix.insert(prefix.end(), programs.Overrides.begin(), programs.Overrides.end());
    // Diff programs and text conversions come from configuration too, and a
    // submodule's own configuration is not read here: its work tree is not looked into.
    size_t at = sub + 1;
    if (cmd == "stash" && at < args.size() && args[at] == "show") ++at;
    if (cmd == "diff" || cmd == "show" || cmd == "log" || cmd == "whatchanged" || (cmd == "stash" && at == sub + 2))
      flags.insert(flags.end(), {"--no-ext-diff", "--no-textconv"});
    else if (cmd == "blame")
      flags.push_back("--no-textconv");
    if (cmd == "status" || cmd == "diff") flags.push_back("--ignore-submodules=dirty");
    // The flags go right after the subcommand, or after "stash show", so they come before any
    // "--". For example ["-C","x","diff","--","f"] becomes
    // ["-C","x","diff","--no-ext-diff","--no-textconv","--ignore-submodules=dirty","--","f"].
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), flags.begin(), flags.end());
  }
  // The final order is the hardened prefix (including the overrides), then the caller's global
  // options, subcommand and rest.
  prefix.insert(prefix.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  o.Args = std::move(prefix);
  return {};
}

}  // namespace kolu::git
