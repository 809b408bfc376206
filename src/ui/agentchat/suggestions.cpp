/*
 * Ranks the composer's slash-command and @-mention suggestions against a typed query. FilterSlash
 * trims the query, drops one leading slash and lowercases it. It then collects options in tiers:
 * an exact command name, a command prefix, an alias word, and finally a substring of the command,
 * title or detail. Each command is kept once, at the first tier it reaches, and a stable sort
 * keeps the input order within a tier. FilterMention drops a leading "@" and ranks paths and
 * labels through MentionRank's four tiers, capping the result at kMentionLimit. An empty query
 * returns every slash option, or the first kMentionLimit mentions.
 */
#include "ui/agentchat/suggestions.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "ui/agentchat/triggers.h"

namespace kolu::ui::agentchat {
namespace {

struct Alias {
  std::string_view word;
  std::vector<std::string_view> commands;
};

// Whole query words that stand for commands, Chinese words and "git" among them.
const std::vector<Alias>& SlashAliases() {
  // The table is built once on first use. A query must equal an alias word exactly, and "git"
  // widens to four commands.
  static const std::vector<Alias> kTable = {
      {"提交", {"commit"}},
      {"审查", {"review"}},
      {"对比", {"diff"}},
      {"回滚", {"rollback", "rewind"}},
      {"修复", {"fix"}},
      {"测试", {"test"}},
      {"计划", {"plan"}},
      {"压缩", {"compact"}},
      {"git", {"commit", "diff", "review", "rollback"}},
  };
  return kTable;
}

std::string_view WithoutSlash(std::string_view s) {
  // Only a single leading slash is removed.
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::vector<SlashOption> FilterSlash(const std::vector<SlashOption>& options, std::string_view query) {
  std::string q = LowerUnicode(WithoutSlash(TrimUnicodeSpace(query)));
  // An empty query returns every option unchanged and unranked.
  if (q.empty()) return options;

  struct Ranked {
    const SlashOption* opt;
    int rank;
  };
  std::vector<Ranked> ranked;
  // Deduplication uses the Command strings, which are views into options and stay valid for the
  // whole call. Two options with the same command keep only the first.
  std::unordered_set<std::string_view> taken;
  auto add = [&](const SlashOption& o, int rank) {
    if (taken.insert(o.Command).second) ranked.push_back({&o, rank});
  };
  std::vector<std::string> names;
  names.reserve(options.size());
  // Names are lower-cased with the slash removed, so tiers 0 to 2 compare only the bare command.
  // Example: "/commit" and "/compact" both get rank 1 for the query "/Com".
  for (const SlashOption& o : options) names.push_back(LowerUnicode(WithoutSlash(o.Command)));

  for (size_t i = 0; i < options.size(); ++i) {
    if (names[i] == q)
      add(options[i], 0);
    else if (names[i].starts_with(q))
      add(options[i], 1);
  }
  // Example: the query "git" adds, at rank 2, every untaken option whose name starts with commit,
  // diff, review or rollback, in that alias order.
  for (const Alias& a : SlashAliases()) {
    if (a.word != q) continue;
    for (std::string_view command : a.commands)
      for (size_t i = 0; i < options.size(); ++i)
        if (names[i].starts_with(command)) add(options[i], 2);
  }
  for (const SlashOption& o : options) {
    if (taken.contains(o.Command)) continue;
    // This pass lower-cases the raw Command, slash included, along with the title and the detail.
    // Because q never has a slash, the match is still on the name.
    if (Contains(LowerUnicode(o.Command), q) || Contains(LowerUnicode(o.Title), q) ||
        Contains(LowerUnicode(o.Detail), q))
      add(o, 3);
  }
  // The stable sort separates ranks 0 and 1, which were added interleaved in one pass, while
  // keeping their original order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<SlashOption> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(*r.opt);
  return out;
}

std::string_view PathBase(std::string_view path) {
  // Only '/' counts as a separator. "a/b.txt" gives "b.txt", and a trailing slash gives "".
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// q must already be lower-case, as FilterMention passes it. Example with path "src/ui/Pane.cpp":
// "pane" ranks 0, "src/ui" ranks 1, "ane" ranks 2, "ui/pa" ranks 3, and "zzz" gives nullopt.
std::optional<int> MentionRank(std::string_view path, std::string_view label, std::string_view q) {
  std::string p = LowerUnicode(path), l = LowerUnicode(label);
  std::string_view pb = PathBase(p), lb = PathBase(l);
  // An empty label is skipped, so only the path can match.
  bool has_label = !l.empty();
  if (pb.starts_with(q) || (has_label && lb.starts_with(q))) return 0;
  if (std::string_view(p).starts_with(q) || (has_label && std::string_view(l).starts_with(q))) return 1;
  if (Contains(pb, q) || (has_label && Contains(lb, q))) return 2;
  if (Contains(p, q) || (has_label && Contains(l, q))) return 3;
  return std::nullopt;
}

std::vector<MentionOption> FilterMention(const std::vector<MentionOption>& options, std::string_view query) {
  std::string_view raw = query;
  // The "@" is removed before trimming, so it is stripped only when it is the very first
  // character.
  if (!raw.empty() && raw.front() == '@') raw.remove_prefix(1);
  std::string q = LowerUnicode(TrimUnicodeSpace(raw));
  std::vector<MentionOption> out;
  if (q.empty()) {
    // An empty query returns the first kMentionLimit options in input order.
    size_t n = std::min(options.size(), kMentionLimit);
    out.assign(options.begin(), options.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  // Stable by rank, ties in input order: one bucket per rank, filled in order.
  std::array<std::vector<const MentionOption*>, 4> by_rank;
  for (const MentionOption& o : options)
    if (auto rank = MentionRank(o.Path, o.Label, q)) by_rank[static_cast<size_t>(*rank)].push_back(&o);
  for (const auto& bucket : by_rank)
    for (const MentionOption* o : bucket) {
      // Filling stops once the cap is reached, so lower tiers are cut first.
      if (out.size() == kMentionLimit) return out;
      out.push_back(*o);
    }
  return out;
}

}  // namespace kolu::ui::agentchat
