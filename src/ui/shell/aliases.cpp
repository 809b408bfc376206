/*
 * Widens command-palette search across two languages and ranks the results. ExpandBilingualAliases
 * looks up a whole trimmed query in a fixed table of term-to-alias rows. PrepareCommandQuery
 * prepares the query once for direct fuzzy matching and each alias for strict matching, so
 * MatchCommand can try the direct match first and fall back to the aliases in order.
 * ScoreCommandsWithAliases runs this over every command's title and detail, adds a boost from the
 * state's recent-use sequence numbers, and stable-sorts best first. PaletteHit's accessors read
 * from either the pointed-at command or the shared row, so both kinds of hit list alike.
 */
#include "ui/shell/aliases.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "base/unicode.h"
#include "ui/shell/fuzzy.h"

namespace kolu::ui::shell {
namespace {

// One table row: a term and up to three alternatives in the other language, filled from the front
// because lookup stops at the first empty slot.
struct AliasEntry {
  std::string_view term;
  std::array<std::string_view, 3> aliases;  // unused slots empty
};

// Keys are unique after lower-casing, so at most one entry matches a term.
constexpr std::array<AliasEntry, 76> kAliases{{
    {"分屏", {"split", "pane"}},
    {"拆分", {"split", "pane"}},
    {"终端", {"terminal", "term", "shell"}},
    {"体检", {"doctor", "diagnostic", "health"}},
    {"诊断", {"doctor", "diagnostic"}},
    {"禅模式", {"zen"}},
    {"专注模式", {"zen"}},
    {"端口", {"port", "forward"}},
    {"设置", {"settings", "preferences", "config"}},
    {"工作区", {"workspace", "project"}},
    {"插件", {"plugin", "extension"}},
    {"搜索", {"search", "find"}},
    {"浏览器", {"browser", "webview"}},
    {"调试", {"debug", "debugger"}},
    {"提交", {"commit"}},
    {"对比", {"diff", "compare"}},
    {"差异", {"diff", "compare"}},
    {"文件", {"file", "files"}},
    {"新建", {"new", "create"}},
    {"打开", {"open"}},
    {"关闭", {"close", "exit"}},
    {"保存", {"save"}},
    {"复制", {"copy"}},
    {"粘贴", {"paste"}},
    {"命令", {"command", "palette"}},
    {"通知", {"notification", "notifications"}},
    {"账户", {"account", "accounts"}},
    {"更新", {"update", "upgrade"}},
    {"侧边栏", {"sidebar"}},
    {"聊天", {"chat", "agent"}},
    {"代理", {"agent"}},
    {"主题", {"theme"}},
    {"字体", {"font"}},
    {"快捷键", {"shortcut", "keybinding"}},
    {"远程", {"remote", "ssh"}},
    {"同步", {"sync"}},
    {"缩放", {"zoom"}},
    {"重命名", {"rename"}},
    {"最大化", {"maximize"}},
    {"最小化", {"minimize"}},
    {"split", {"分屏", "拆分"}},
    {"terminal", {"终端"}},
    {"doctor", {"体检", "诊断"}},
    {"zen", {"禅模式", "专注模式"}},
    {"port", {"端口"}},
    {"settings", {"设置"}},
    {"workspace", {"工作区"}},
    {"plugin", {"插件"}},
    {"search", {"搜索"}},
    {"browser", {"浏览器"}},
    {"debug", {"调试"}},
    {"commit", {"提交"}},
    {"diff", {"对比", "差异"}},
    {"file", {"文件"}},
    {"new", {"新建"}},
    {"open", {"打开"}},
    {"close", {"关闭"}},
    {"save", {"保存"}},
    {"copy", {"复制"}},
    {"paste", {"粘贴"}},
    {"command", {"命令"}},
    {"notification", {"通知"}},
    {"account", {"账户"}},
    {"update", {"更新"}},
    {"sidebar", {"侧边栏"}},
    {"chat", {"聊天"}},
    {"agent", {"代理"}},
    {"theme", {"主题"}},
    {"font", {"字体"}},
    {"shortcut", {"快捷键"}},
    {"remote", {"远程"}},
    {"sync", {"同步"}},
    {"zoom", {"缩放"}},
    {"rename", {"重命名"}},
    {"maximize", {"最大化"}},
    {"minimize", {"最小化"}},
}};

// Lowers code point by code point through base::LowerRune, so non-ASCII letters fold too and table
// keys and queries compare in the same form.
std::string Lowered(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : ToCodePoints(s)) base::AppendUTF8(out, base::LowerRune(c));
  return out;
}

}  // namespace

// The whole term is looked up, not its words, so "split pane" has no entry and comes back alone.
// The query stays first and unchanged, so callers skip index 0. Aliases are appended in their
// table spelling, and duplicates are compared lowercased.
std::vector<std::string> ExpandBilingualAliases(std::string_view query) {
  std::vector<std::string> out{std::string(query)};
  std::string_view term = base::TrimSpace(query);
  // A leading '>' is dropped and the rest trimmed again, so "> split " looks up the same key as
  // "split".
  if (term.starts_with('>')) term = base::TrimSpace(term.substr(1));
  if (term.empty()) return out;
  std::string key = Lowered(term);
  // Seeding with the key keeps an alias equal to the query itself out of the result.
  std::unordered_set<std::string> seen{key};
  for (const AliasEntry& entry : kAliases) {
    // Every row is scanned, and each table term is lowercased at the moment it is compared.
    if (Lowered(entry.term) != key) continue;
    for (std::string_view alias : entry.aliases) {
      if (alias.empty()) break;
      if (seen.insert(Lowered(alias)).second) out.emplace_back(alias);
    }
  }
  return out;
}

// Takes 40% of the strict score (integer division), subtracts the 1-based alias position, adds 20
// and floors at 1. For example, strict 94 at position 2 gives 37 - 2 + 20 = 55.
int AliasScore(int strict_score, int position) { return std::max(1, 4 * strict_score / 10 - position + 20); }

namespace {

// The key that recent use is recorded under: the ID, or the title when the ID is empty.
std::string_view UsageKey(const CommandItem& c) { return c.ID.empty() ? c.Title : c.ID; }

}  // namespace

// Each accessor prefers the command when one is set, then the row, and otherwise gives an empty
// view, so a default hit reads as empty.
std::string_view PaletteHit::CmdID() const {
  if (command != nullptr) return UsageKey(*command);
  return row ? std::string_view(row->cmdID) : std::string_view();
}
std::string_view PaletteHit::Title() const {
  if (command != nullptr) return command->Title;
  return row ? std::string_view(row->title) : std::string_view();
}
std::string_view PaletteHit::Detail() const {
  if (command != nullptr) return command->Detail;
  return row ? std::string_view(row->detail) : std::string_view();
}
std::string_view PaletteHit::Shortcut() const {
  if (command != nullptr) return command->Shortcut;
  return row ? std::string_view(row->shortcut) : std::string_view();
}
std::string_view PaletteHit::Kind() const { return row ? std::string_view(row->kind) : std::string_view(); }
std::string_view PaletteHit::WsID() const { return row ? std::string_view(row->wsID) : std::string_view(); }
// A reference is returned, so the empty function used when there is neither a command nor a row is
// a function-local static that outlives the call.
const std::function<void()>& PaletteHit::Run() const {
  if (command != nullptr) return command->Run;
  static const std::function<void()> kNone;
  return row ? row->run : kNone;
}

// terms[0] is the query itself, already covered by direct, so the aliases start at k = 1.
CommandQuery PrepareCommandQuery(std::string_view query) {
  CommandQuery q;
  q.direct = PrepareQuery(query);
  const std::vector<std::string> terms = ExpandBilingualAliases(query);
  for (size_t k = 1; k < terms.size(); ++k) q.aliases.push_back(PrepareStrict(terms[k]));
  q.blank = base::TrimSpace(query).empty();
  return q;
}

namespace {

// The alias loop runs only when the direct match found nothing. It stops at the first alias that
// matches, and alias k (0-based) is scored at position k + 1. When nothing matches, the last
// strict miss is returned.
template <typename Direct, typename Strict>
FuzzyMatch MatchCommandWith(const CommandQuery& query, const Direct& direct, const Strict& strict) {
  FuzzyMatch m = direct(query.direct);
  for (size_t k = 0; k < query.aliases.size() && !m.found; ++k) {
    m = strict(query.aliases[k]);
    if (m.found) m.score = AliasScore(m.score, static_cast<int>(k + 1));
  }
  return m;
}

}  // namespace

FuzzyMatch MatchCommand(const CommandQuery& query, std::span<const std::string_view> candidates) {
  return MatchCommandWith(
      query, [&](const PreparedQuery& q) { return BestFuzzy(q, candidates); },
      [&](const PreparedStrict& q) { return BestFuzzyStrict(q, candidates); });
}

// With positions false the direct pass uses BestFuzzyScore; the strict pass always calls
// BestFuzzyStrict.
FuzzyMatch MatchCommand(const CommandQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count,
                        bool positions) {
  return MatchCommandWith(
      query,
      [&](const PreparedQuery& q) {
        return positions ? BestFuzzy(q, texts, first, count) : BestFuzzyScore(q, texts, first, count);
      },
      [&](const PreparedStrict& q) { return BestFuzzyStrict(q, texts, first, count); });
}

// There is no boost when nothing was ever used (newest <= 0) or this command wasn't (used <= 0). A
// blank query adds 10 * used: sequences 1 and 2 give 11 and 21 over a base of 1. A typed query
// adds ceil(30 * used / newest): used 1, newest 2 gives (2 + 30 - 1) / 2 = 15, and the latest use
// gets 30.
int64_t RecentUseBoost(int64_t used, int64_t newest, bool blank) {
  if (newest <= 0 || used <= 0) return 0;
  return blank ? 10 * used : (newest + 30 * used - 1) / newest;
}

std::vector<PaletteHit> ScoreCommandsWithAliases(const State& s, std::span<const CommandItem> items,
                                                 std::string_view query) {
  // newest is 0 when the recent-use list is empty, which skips both building the map and boosting.
  int64_t newest = 0;
  for (const auto& [key, seq] : s.CommandMRU) newest = std::max(newest, seq);
  // Looked up per hit by the command's own key, without building a string.
  std::unordered_map<std::string_view, int64_t> used_at;
  if (newest > 0) {
    used_at.reserve(s.CommandMRU.size());
    // The views in the map point into s.CommandMRU's keys, so they stay valid only while s is
    // unchanged; for a repeated key, emplace keeps the first entry.
    for (const auto& [key, seq] : s.CommandMRU) used_at.emplace(key, seq);
  }
  const CommandQuery prepared = PrepareCommandQuery(query);
  std::vector<PaletteHit> hits;
  hits.reserve(items.size());
  for (const CommandItem& item : items) {
    // Title first, detail second, so a match on the detail alone still lists the command.
    const std::array<std::string_view, 2> candidates{item.Title, item.Detail};
    FuzzyMatch m = MatchCommand(prepared, candidates);
    if (!m.found) continue;
    int64_t score = m.score;
    if (newest > 0) {
      auto it = used_at.find(UsageKey(item));
      score += RecentUseBoost(it == used_at.end() ? 0 : it->second, newest, prepared.blank);
    }
    // The hit points at the element of items, so items must outlive the returned hits.
    hits.push_back({&item, nullptr, score, std::move(m.positions)});
  }
  // stable_sort keeps commands with equal scores in their list order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const PaletteHit& a, const PaletteHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace kolu::ui::shell
