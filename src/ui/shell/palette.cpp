// The command palette: a query over the workspaces, their tabs and quick files, or the commands.
#include "ui/shell/palette.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/fuzzy.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// The card's distance from the window's top: clear of the title bar.
constexpr float kPaletteTop = 56;

}  // namespace

// PaletteEntries, which palette.h declares, holds these, so they are not file-local.

// Where an entry comes from. The texts the State holds for it come first, in this order:
// title, branch and root of a workspace; title, path and address of a tab; the path of a
// quick file; usage key, title and detail of a command. Derived texts follow: the title a
// tab shows; a quick file's trimmed path and its name.
enum class Source : uint8_t { kCommand, kWorkspace, kTab, kFile };

constexpr uint32_t HeldTexts(Source source) { return source == Source::kFile ? 1 : 3; }

struct EntryRef {
  Source source = Source::kCommand;
  bool listed = true;    // a tab with nothing to show, or a blank quick file or one open in a tab, is not
  uint32_t owner = 0;    // the command, workspace or quick file
  uint32_t surface = 0;  // a tab's place in its workspace's walk
  uint32_t text = 0;     // its first text
  uint32_t scored = 0;   // its first text to match on, in the entries' FuzzyTexts
  uint32_t scored_count = 0;
};

// Texts kept end to end in one buffer, compared with the State's without a call per text.
class TextStore {
 public:
  void Reserve(size_t texts, size_t bytes) {
    ends_.reserve(texts);
    bytes_.reserve(bytes);
  }
  void Add(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
  std::string_view At(uint32_t k) const {
    const size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(bytes_).substr(begin, ends_[k] - begin);
  }
  uint32_t Size() const { return static_cast<uint32_t>(ends_.size()); }
  // Inlined into the walk: a call per text costs as much as the comparison.
  [[gnu::always_inline]] bool Equals(uint32_t k, std::string_view text) const {
    const size_t begin = k == 0 ? 0 : ends_[k - 1];
    size_t n = ends_[k] - begin;
    if (n != text.size()) return false;
    const char* a = bytes_.data() + begin;
    const char* b = text.data();
    for (; n >= 8; n -= 8, a += 8, b += 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    for (; n > 0; --n) {
      if (*a++ != *b++) return false;
    }
    return true;
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

namespace {

template <typename Node, typename F>
void WalkSurfaces(Node* node, const F& visit) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (auto& surf : node->Pane->Surfaces) visit(*node->Pane, surf);
  }
  WalkSurfaces(node->First.get(), visit);
  WalkSurfaces(node->Second.get(), visit);
}

std::string_view ShownTitle(std::string_view title, std::string_view path) {
  std::string_view shown = base::TrimSpace(title);
  return shown.empty() ? base::TrimSpace(path) : shown;
}

std::string_view BaseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos || cut + 1 >= path.size()) return path;
  return path.substr(cut + 1);
}

// The comparison keys of the paths open in tabs, gathered and then sorted once
// for lookups. Most paths are their own key and are kept as views; only the
// ones PathKey changes are copied.
class OpenPaths {
 public:
  void Insert(std::string_view path) {
    std::string_view key = base::TrimSpace(path);
    if (key.find('\\') != std::string_view::npos) key = rewritten_.emplace_back(PathKey(key));
    if (!key.empty()) keys_.push_back(key);
  }
  void Seal() { std::ranges::sort(keys_); }
  bool Contains(std::string_view path) const {
    std::string_view key = base::TrimSpace(path);
    if (key.find('\\') == std::string_view::npos) return std::ranges::binary_search(keys_, key);
    return std::ranges::binary_search(keys_, std::string_view(PathKey(key)));
  }

 private:
  std::deque<std::string> rewritten_;  // stable addresses for the views in keys_
  std::vector<std::string_view> keys_;
};

// Visits the entries of workspace mode in list order (each workspace, then its tabs; then the
// quick files) with the State's texts, until the visitor returns false.
template <typename Visit>
bool WalkWorkspaceEntries(const State& s, Visit&& visit) {
  for (size_t w = 0; w < s.Workspaces.size(); ++w) {
    const model::Workspace& ws = s.Workspaces[w];
    const std::array<std::string_view, 3> texts{ws.Title, ws.GitBranch, ws.RootPath};
    if (!visit(Source::kWorkspace, w, 0, texts)) return false;
    uint32_t ordinal = 0;
    bool more = true;
    WalkSurfaces(ws.RootSplit.get(), [&](const model::Pane&, const model::Surface& surf) {
      const std::array<std::string_view, 3> tab{surf.Title, surf.FilePath, surf.URL};
      if (more) more = visit(Source::kTab, w, ordinal, tab);
      ++ordinal;
    });
    if (!more) return false;
  }
  for (size_t f = 0; f < s.QuickFiles.size(); ++f) {
    const std::array<std::string_view, 3> path{s.QuickFiles[f], {}, {}};
    if (!visit(Source::kFile, f, 0, path)) return false;
  }
  return true;
}

template <typename Visit>
bool WalkCommandEntries(std::span<const CommandItem> items, Visit&& visit) {
  for (size_t c = 0; c < items.size(); ++c) {
    const std::array<std::string_view, 3> texts{items[c].ID, items[c].Title, items[c].Detail};
    if (!visit(Source::kCommand, c, 0, texts)) return false;
  }
  return true;
}

}  // namespace

// The palette's entries as they were scored: where each comes from, and copies of its texts,
// by which a later frame tells whether the State still holds the same entries.
struct PaletteEntries {
  bool commands = false;   // commands mode, else workspace mode
  bool fallbacks = false;  // the commands are the four fallbacks
  std::vector<EntryRef> refs;
  TextStore texts;

  // What each entry is matched on, title first: a workspace's title, branch and root; a tab's
  // shown title, path and address; a quick file's name and trimmed path; a command's title and
  // detail. Prepared once, for every query typed over these entries.
  FuzzyTexts scored;
};

// What the palette keeps between frames while it is open.
struct PaletteCache {
  std::shared_ptr<const PaletteEntries> entries;
  std::map<std::string, int64_t> mru;  // the usage the commands were scored with
  std::vector<int64_t> used;           // by command entry: its latest use in `mru`, 0 for none
  int64_t newest = 0;                  // the latest use in `mru`
  std::string query;                   // the scoring query of `results`
  std::shared_ptr<const PaletteResults> results;
  std::vector<uint32_t> matched;  // the entries of `results`, in list order
};

namespace {

// Records the walked entries, with the texts derived from theirs.
class EntriesRecord {
 public:
  explicit EntriesRecord(PaletteEntries& into) : into_(into) {}
  bool operator()(Source source, size_t owner, uint32_t surface, const std::array<std::string_view, 3>& held) {
    EntryRef ref{.source = source,
                 .listed = true,
                 .owner = static_cast<uint32_t>(owner),
                 .surface = surface,
                 .text = into_.texts.Size()};
    for (uint32_t i = 0; i < HeldTexts(source); ++i) into_.texts.Add(held[i]);
    FuzzyTexts& scored = into_.scored;
    ref.scored = scored.Size();
    switch (source) {
      case Source::kWorkspace:
        for (std::string_view text : held) scored.Add(text);
        break;
      case Source::kTab: {
        const std::string_view shown = ShownTitle(held[0], held[1]);
        ref.listed = !shown.empty();
        into_.texts.Add(shown);
        scored.Add(shown);
        scored.Add(held[1]);
        scored.Add(held[2]);
        break;
      }
      case Source::kFile: {
        const std::string_view path = base::TrimSpace(held[0]);
        into_.texts.Add(path);
        into_.texts.Add(BaseName(path));
        scored.Add(BaseName(path));
        scored.Add(path);
        break;
      }
      case Source::kCommand:
        scored.Add(held[1]);
        scored.Add(held[2]);
        break;
    }
    ref.scored_count = scored.Size() - ref.scored;
    into_.refs.push_back(ref);
    return true;
  }

 private:
  PaletteEntries& into_;
};

// Compares the walk with the recorded entries, stopping at the first difference.
class EntriesCheck {
 public:
  explicit EntriesCheck(const PaletteEntries& was) : was_(was) {}
  // Inlined into the walk, as every frame runs it over every entry.
  [[gnu::always_inline]] bool operator()(Source source, size_t owner, uint32_t surface,
                                         const std::array<std::string_view, 3>& held) {
    if (next_ >= was_.refs.size()) return false;
    const EntryRef& ref = was_.refs[next_++];
    if (ref.source != source || ref.owner != owner || ref.surface != surface) return false;
    for (uint32_t i = 0; i < HeldTexts(source); ++i) {
      if (!was_.texts.Equals(ref.text + i, held[i])) return false;
    }
    return true;
  }
  bool Complete() const { return next_ == was_.refs.size(); }

 private:
  const PaletteEntries& was_;
  size_t next_ = 0;
};

// Room for the texts a walk records, taken at once: growing the stores text by text costs more
// than scoring them. An entry holds up to three texts and derives up to two more (at most
// twice its bytes), and is matched on up to three (at most twice its bytes).
template <typename Walk>
void ReserveFor(PaletteEntries& e, const Walk& walk) {
  size_t entries = 0, bytes = 0;
  walk([&](Source, size_t, uint32_t, const std::array<std::string_view, 3>& held) {
    ++entries;
    for (std::string_view text : held) bytes += text.size();
    return true;
  });
  e.refs.reserve(entries);
  e.texts.Reserve(5 * entries, 3 * bytes);
  e.scored.Reserve(3 * entries, 2 * bytes);
}

std::shared_ptr<const PaletteEntries> RecordWorkspaceEntries(const State& s) {
  auto e = std::make_shared<PaletteEntries>();
  ReserveFor(*e, [&](auto&& visit) { WalkWorkspaceEntries(s, visit); });
  WalkWorkspaceEntries(s, EntriesRecord(*e));
  OpenPaths open_paths;
  for (const EntryRef& ref : e->refs) {
    if (ref.source == Source::kTab && ref.listed) open_paths.Insert(e->texts.At(ref.text + 1));
  }
  open_paths.Seal();
  for (EntryRef& ref : e->refs) {
    if (ref.source != Source::kFile) continue;
    const std::string_view path = e->texts.At(ref.text + 1);
    ref.listed = !path.empty() && !open_paths.Contains(path);
  }
  return e;
}

std::shared_ptr<const PaletteEntries> RecordCommandEntries(std::span<const CommandItem> items, bool fallbacks) {
  auto e = std::make_shared<PaletteEntries>();
  e->commands = true;
  e->fallbacks = fallbacks;
  ReserveFor(*e, [&](auto&& visit) { WalkCommandEntries(items, visit); });
  WalkCommandEntries(items, EntriesRecord(*e));
  return e;
}

// Each match of the new query matches the old one: every old token begins its new token, and
// the new query may add tokens. No tier finds a token without finding its beginning.
bool Narrows(const PreparedQuery& was, const PreparedQuery& now) {
  if (now.tokens.size() < was.tokens.size()) return false;
  for (size_t i = 0; i < was.tokens.size(); ++i) {
    if (!now.tokens[i].starts_with(was.tokens[i])) return false;
  }
  return true;
}

// The score of an entry, if it matches. Positions are left out here: only the rows shown need
// them, and they are found again for those.
std::optional<int64_t> ScoreEntry(const PaletteEntries& e, const PaletteCache& cache, uint32_t index,
                                  const CommandQuery& query) {
  const EntryRef& ref = e.refs[index];
  if (!ref.listed) return std::nullopt;
  if (ref.source != Source::kCommand) {
    const FuzzyMatch m = BestFuzzyScore(query.direct, e.scored, ref.scored, ref.scored_count);
    return m.found ? std::optional<int64_t>(m.score) : std::nullopt;
  }
  const FuzzyMatch m = MatchCommand(query, e.scored, ref.scored, ref.scored_count, false);
  if (!m.found) return std::nullopt;
  const int64_t used = index < cache.used.size() ? cache.used[index] : 0;
  return m.score + RecentUseBoost(used, cache.newest, query.blank);
}

// Best first, equal scores in list order; `matches` come in list order. Scores mostly lie in a
// narrow range, and then one counting pass orders them.
void SortMatches(std::vector<PaletteResults::Match>& matches) {
  if (matches.size() < 2) return;
  const auto [low, high] = std::ranges::minmax(matches, {}, &PaletteResults::Match::score);
  const uint64_t range = static_cast<uint64_t>(high.score) - static_cast<uint64_t>(low.score) + 1;
  if (range > 4 * matches.size() + 4096) {
    std::ranges::stable_sort(matches, std::ranges::greater{}, &PaletteResults::Match::score);
    return;
  }
  const int64_t top = high.score;
  std::vector<uint32_t> starts(range + 1, 0);
  for (const PaletteResults::Match& m : matches) ++starts[static_cast<size_t>(top - m.score) + 1];
  for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  std::vector<PaletteResults::Match> sorted(matches.size());
  for (const PaletteResults::Match& m : matches) sorted[starts[static_cast<size_t>(top - m.score)]++] = m;
  matches = std::move(sorted);
}

// Each command entry's latest use, looked up once for every query over these entries.
void RecordUse(PaletteCache& cache, const State& s) {
  cache.newest = 0;
  for (const auto& [key, seq] : s.CommandMRU) cache.newest = std::max(cache.newest, seq);
  const PaletteEntries& e = *cache.entries;
  cache.used.assign(e.refs.size(), 0);
  if (cache.newest <= 0) return;
  std::unordered_map<std::string_view, int64_t> used_at;
  used_at.reserve(s.CommandMRU.size());
  for (const auto& [key, seq] : s.CommandMRU) used_at.emplace(key, seq);
  for (size_t i = 0; i < e.refs.size(); ++i) {
    const uint32_t t = e.refs[i].text;
    // The usage key: the ID, or the title when the ID is empty.
    const std::string_view key = e.texts.At(t).empty() ? e.texts.At(t + 1) : e.texts.At(t);
    const auto it = used_at.find(key);
    if (it != used_at.end()) cache.used[i] = it->second;
  }
}

// A tab by its place in the walk of its workspace.
std::pair<model::Pane*, model::Surface*> SurfaceAt(model::Workspace& ws, uint32_t ordinal) {
  std::pair<model::Pane*, model::Surface*> found{nullptr, nullptr};
  uint32_t at = 0;
  WalkSurfaces(ws.RootSplit.get(), [&](model::Pane& pane, model::Surface& surf) {
    if (at++ == ordinal) found = {&pane, &surf};
  });
  return found;
}

void CloseAndReset(State& s) {
  s.CommandPaletteOpen = false;
  s.CommandPaletteQuery.clear();
  s.CommandPaletteIndex = 0;
  s.paletteQuerySeen.clear();
  s.paletteFromPrefix = false;
  s.paletteCache.reset();
}

void MoveSelection(State& s, int step, size_t count) {
  if (count == 0) return;
  const int n = static_cast<int>(count);
  s.CommandPaletteIndex = ((s.CommandPaletteIndex + step) % n + n) % n;
  s.PaletteList.ScrollTo(static_cast<size_t>(s.CommandPaletteIndex));
}

void Tag(kit::Ui& ui, const State& s, std::string_view text, const theme::Resolved& r) {
  ui.Box(Style{}.Pad(1, 5).Radius(4).Border(1, C(r.Separator)).NoShrink(),
         [&] { ui.Text(text, ShellText(s, 11, C(r.TextTertiary))); });
}

}  // namespace

void ApplyPalettePrefix(State& s) {
  std::string_view t = base::TrimSpace(s.CommandPaletteQuery);
  const bool prefixed = !t.empty() && t.front() == '>';
  if (prefixed && s.CommandPaletteMode != "commands") {
    s.CommandPaletteMode = "commands";
    s.paletteFromPrefix = true;
  } else if (!prefixed && s.paletteFromPrefix) {
    s.CommandPaletteMode = "workspace";
    s.paletteFromPrefix = false;
  }
}

std::string PaletteScoreQuery(const State& s) {
  std::string_view t = base::TrimSpace(s.CommandPaletteQuery);
  if (s.paletteFromPrefix || (s.CommandPaletteMode == "commands" && t.starts_with('>'))) {
    if (t.starts_with('>')) t.remove_prefix(1);
    return std::string(base::TrimSpace(t));
  }
  return s.CommandPaletteQuery;
}

std::string PathKey(std::string_view path) {
  std::string out(base::TrimSpace(path));
  std::ranges::replace(out, '\\', '/');
  return out;
}

std::vector<CommandItem> CommandItems(State& s, const Callbacks& cb) {
  if (!s.Commands.empty()) return s.Commands;
  return {
      {"new", i18n::T("titlebar.newWorkspace"), "", "Ctrl+N", cb.OnCreateWorkspace},
      {"open", i18n::T("titlebar.openFolder"), "", "Ctrl+O", cb.OnOpenFolder},
      {"ssh", i18n::T("titlebar.quickSSH"), "", "", cb.OnQuickSSH},
      {"settings", i18n::T("rail.settings"), "", "Ctrl+,",
       [&s, open = cb.OnOpenSettings] {
         s.SettingsOpen = true;
         if (open) open("app");
       }},
  };
}

PaletteResults::PaletteResults(std::shared_ptr<const PaletteEntries> entries, CommandQuery query,
                               std::vector<Match> matches)
    : entries_(std::move(entries)), query_(std::move(query)), matches_(std::move(matches)) {}

std::string PaletteResults::Key(size_t index) const {
  return index < matches_.size() ? "e" + std::to_string(matches_[index].entry) : std::string();
}

PaletteHit PaletteResults::Hit(State& s, const Callbacks& cb, size_t index) const {
  if (!entries_ || index >= matches_.size()) return {};
  const Match& match = matches_[index];
  const EntryRef& ref = entries_->refs[match.entry];
  // The highlights are found again on the texts the row was scored on.
  auto given = [&] { return MatchCommand(query_, entries_->scored, ref.scored, ref.scored_count, true).positions; };
  auto row_hit = [&](PaletteRow row) {
    std::vector<int> positions = BestFuzzy(query_.direct, entries_->scored, ref.scored, ref.scored_count).positions;
    return PaletteHit{nullptr, std::make_shared<const PaletteRow>(std::move(row)), match.score, std::move(positions)};
  };
  switch (ref.source) {
    case Source::kCommand: {
      if (!entries_->fallbacks) {
        if (ref.owner >= s.Commands.size()) return {};
        return {&s.Commands[ref.owner], nullptr, match.score, given()};
      }
      // The fallbacks live only for this call, so their hits keep a row of their own.
      const std::vector<CommandItem> fallbacks = CommandItems(s, cb);
      if (!s.Commands.empty() || ref.owner >= fallbacks.size()) return {};
      const CommandItem& c = fallbacks[ref.owner];
      PaletteRow row{.cmdID = c.ID.empty() ? c.Title : c.ID,
                     .title = c.Title,
                     .detail = c.Detail,
                     .shortcut = c.Shortcut,
                     .run = c.Run,
                     .kind = {},
                     .wsID = {}};
      return {nullptr, std::make_shared<const PaletteRow>(std::move(row)), match.score, given()};
    }
    case Source::kWorkspace: {
      if (ref.owner >= s.Workspaces.size()) return {};
      const model::Workspace& ws = s.Workspaces[ref.owner];
      return row_hit({.cmdID = {},
                      .title = ws.Title,
                      .detail = ws.GitBranch.empty() ? ws.RootPath : ws.GitBranch,
                      .shortcut = {},
                      .run = nullptr,
                      .kind = i18n::T("shell.palette.kind.workspace"),
                      .wsID = ws.ID});
    }
    case Source::kTab: {
      if (ref.owner >= s.Workspaces.size()) return {};
      model::Workspace& ws = s.Workspaces[ref.owner];
      auto [pane, surf] = SurfaceAt(ws, ref.surface);
      if (surf == nullptr) return {};
      const std::string_view shown = ShownTitle(surf->Title, surf->FilePath);
      std::string detail = ws.Title;
      if (!surf->FilePath.empty() && surf->FilePath != shown) detail += " · " + surf->FilePath;
      auto run = [&s, select = cb.OnSelectSurface, w = ws.ID, p = pane->ID, t = surf->ID] {
        s.Selection = model::kSidebarTabs;
        if (select) select(w, p, t);
      };
      return row_hit({.cmdID = {},
                      .title = std::string(shown),
                      .detail = std::move(detail),
                      .shortcut = {},
                      .run = run,
                      .kind = i18n::T("shell.palette.kind.tab"),
                      .wsID = ws.ID});
    }
    case Source::kFile: {
      if (ref.owner >= s.QuickFiles.size()) return {};
      const std::string_view path = base::TrimSpace(s.QuickFiles[ref.owner]);
      auto run = [open = cb.OnOpenFile, path = std::string(path)] {
        if (open) open(path);
      };
      return row_hit({.cmdID = {},
                      .title = std::string(BaseName(path)),
                      .detail = std::string(path),
                      .shortcut = {},
                      .run = run,
                      .kind = i18n::T("shell.palette.kind.file"),
                      .wsID = {}});
    }
  }
  return {};
}

std::shared_ptr<const PaletteResults> GetPaletteResults(State& s, const Callbacks& cb) {
  if (!s.paletteCache) s.paletteCache = std::make_shared<PaletteCache>();
  PaletteCache& cache = *s.paletteCache;
  const bool commands = s.CommandPaletteMode == "commands";
  std::vector<CommandItem> fallbacks;
  if (commands && s.Commands.empty()) fallbacks = CommandItems(s, cb);
  const std::span<const CommandItem> items =
      s.Commands.empty() ? std::span<const CommandItem>(fallbacks) : std::span<const CommandItem>(s.Commands);

  // The State's entries are compared with the ones scored last: the application replaces its
  // lists often with equal ones, and only a real change is scored again.
  bool same = cache.entries && cache.entries->commands == commands &&
              (!commands || cache.entries->fallbacks == s.Commands.empty());
  if (same) {
    EntriesCheck check(*cache.entries);
    same = (commands ? WalkCommandEntries(items, check) : WalkWorkspaceEntries(s, check)) && check.Complete();
  }
  bool rescore = !same || !cache.results;
  if (!same) cache.entries = commands ? RecordCommandEntries(items, s.Commands.empty()) : RecordWorkspaceEntries(s);
  if (commands && cache.mru != s.CommandMRU) {
    cache.mru = s.CommandMRU;
    rescore = true;
  }
  if (commands && rescore) RecordUse(cache, s);
  std::string query = PaletteScoreQuery(s);
  if (!rescore && query == cache.query) return cache.results;

  CommandQuery prepared;
  if (commands) {
    prepared = PrepareCommandQuery(query);
  } else {
    prepared.direct = PrepareQuery(query);
    prepared.blank = base::TrimSpace(query).empty();
  }
  const PaletteEntries& e = *cache.entries;
  std::vector<PaletteResults::Match> matches;
  auto score = [&](uint32_t index) {
    if (const std::optional<int64_t> m = ScoreEntry(e, cache, index, prepared)) matches.push_back({index, *m});
  };
  // Typing on: only what matched before can match now, unless the query's aliases bring in
  // commands of their own.
  if (!rescore && prepared.aliases.empty() && Narrows(cache.results->Query().direct, prepared.direct)) {
    matches.reserve(cache.matched.size());
    for (uint32_t index : cache.matched) score(index);
  } else {
    matches.reserve(e.refs.size());
    for (uint32_t index = 0; index < e.refs.size(); ++index) score(index);
  }
  cache.matched.clear();
  for (const PaletteResults::Match& m : matches) cache.matched.push_back(m.entry);
  SortMatches(matches);
  cache.query = std::move(query);
  cache.results = std::make_shared<const PaletteResults>(cache.entries, std::move(prepared), std::move(matches));
  return cache.results;
}

std::vector<PaletteHit> PaletteHits(State& s, const Callbacks& cb) {
  const std::shared_ptr<const PaletteResults> results = GetPaletteResults(s, cb);
  std::vector<PaletteHit> hits;
  hits.reserve(results->size());
  for (size_t i = 0; i < results->size(); ++i) hits.push_back(results->Hit(s, cb, i));
  return hits;
}

void ExecutePalette(State& s, const PaletteResults& results, const Callbacks& cb) {
  if (results.empty()) return;
  int index = s.CommandPaletteIndex;
  if (index < 0 || index >= static_cast<int>(results.size())) index = 0;
  // Copied first: the hit may point into the command list, which running it may change.
  const PaletteHit hit = results.Hit(s, cb, static_cast<size_t>(index));
  const std::string cmd_id(hit.CmdID());
  const std::string ws_id(hit.WsID());
  const std::function<void()> run = hit.Run();
  if (!cmd_id.empty()) RecordCommandMRU(&s, cmd_id);
  s.paletteExecuted = true;
  CloseAndReset(s);
  if (!ws_id.empty()) SelectWorkspace(&s, ws_id, cb);
  if (run) run();
}

void RenderCommandPalette(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  if (s.CommandPaletteOpen && !s.paletteWasOpen) {
    s.paletteWasOpen = true;
    s.paletteExecuted = false;
    if (cb.OnPaletteOpened) cb.OnPaletteOpened();
  }
  ApplyPalettePrefix(s);
  if (s.CommandPaletteQuery != s.paletteQuerySeen) {
    s.CommandPaletteIndex = 0;
    s.paletteQuerySeen = s.CommandPaletteQuery;
  }
  if (!s.CommandPaletteOpen) s.paletteCache.reset();  // closed elsewhere
  std::shared_ptr<const PaletteResults> results;
  if (s.CommandPaletteOpen) results = GetPaletteResults(s, cb);
  const size_t count = results ? results->size() : 0;
  if (s.CommandPaletteIndex < 0 || s.CommandPaletteIndex >= static_cast<int>(count)) s.CommandPaletteIndex = 0;

  bool execute = false;
  bool escaped = false;
  kit::ModalOptions mo;
  mo.card = Style{}.W(560).MaxH(440).Pad(8).Gap(4).Radius(10).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  mo.dismiss_on_escape = false;  // the search box's own Escape resets the palette
  // Pinned just below the title bar: the search box stays put while the results change.
  mo.top = kPaletteTop;
  const bool was_open = s.CommandPaletteOpen;
  ui.Modal("palette", &s.CommandPaletteOpen, mo, [&] {
    kit::InputOptions in;
    in.key = "palette-search";
    in.style = Style{}.FullWidth().H(32).Pad(0, 10).Radius(6).Bg(C(r.Canvas));
    in.text = ShellText(s, 13, C(r.TextPrimary));
    in.placeholder = s.CommandPaletteMode == "commands" ? i18n::T("shell.palette.commands")
                                                        : i18n::T("titlebar.goToWorkspace.placeholder");
    in.focus = &s.PaletteHandle;
    in.on_key = [&](kit::InputKeyEvent& ev) {
      using kit::Key;
      if (ev.key == Key::kEnter)
        execute = true;
      else if (ev.key == Key::kEscape)
        escaped = true;
      else if (ev.key == Key::kDown || (ev.key == Key::kN && ev.mods == kit::kCtrl))
        MoveSelection(s, 1, count);
      else if (ev.key == Key::kUp || (ev.key == Key::kP && ev.mods == kit::kCtrl))
        MoveSelection(s, -1, count);
      else
        return false;
      return true;
    };
    if (s.paletteFocus) {
      s.PaletteHandle.Focus();
      s.paletteFocus = false;
    }
    ui.TextInput(in, &s.CommandPaletteQuery);
    if (count == 0) {
      ui.Box(Style{}.Pad(8), [&] { ui.Text(i18n::T("shell.palette.empty"), ShellText(s, 12, C(r.TextTertiary))); });
      return;
    }
    kit::VirtualListOptions lo;
    lo.key = "palette-list";
    // The list is as tall as its rows, up to 360: a viewport of its own needs a height.
    float rows_height = 0;
    for (size_t i = 0; i < count && rows_height <= 360; ++i) {
      rows_height += results->Hit(s, cb, i).Detail().empty() ? 32 : 46;
    }
    lo.style = Style{}.FullWidth().H(std::min(rows_height, 360.0f));
    lo.estimated_row_height = 34;
    // Rows are built only for the window the list shows; the rest are known by their keys.
    ui.VirtualList(
        s.PaletteList, lo, count, [&](size_t i) { return results->Key(i); },
        [&](size_t i) {
          const PaletteHit h = results->Hit(s, cb, i);
          const std::string key = fmt::format("pal-{}-{}-{}", h.Kind(), h.Title(), i);
          kit::Interaction st = ui.State(key);
          const bool selected = static_cast<int>(i) == s.CommandPaletteIndex;
          Style row;
          row.key = key;
          row.axis = kit::Axis::kRow;
          row.width_pct = 100;
          row.min_height = 32;
          row.padding = kit::Edges::VH(6, 8);
          row.gap = 4;
          row.radius = 6;
          row.align = kit::Align::kCenter;
          row.cursor = kit::Cursor::kPointer;
          row.interactive = true;
          row.role = "button";
          row.label = std::string(h.Title());
          if (selected) {
            row.background = C(r.SidebarFocused);
            row.border_width = 1;
            row.border_color = C(r.SidebarSelectionBorder);
          } else if (st.hovered) {
            row.background = C(r.SidebarHover);
          }
          ui.Box(row, [&] {
            if (!h.Kind().empty()) Tag(ui, s, h.Kind(), r);
            ui.Box(Style{}.Grow().MinW(0).Gap(1), [&] {
              ui.RichText(HighlightSpans(h.Title(), h.positions, r), ShellText(s, 13, C(r.TextPrimary)),
                          Style{}.MinW(0));
              if (!h.Detail().empty()) ui.Text(h.Detail(), ShellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
            });
            if (!h.Shortcut().empty()) Tag(ui, s, h.Shortcut(), r);
          });
          if (st.clicked) {
            s.CommandPaletteIndex = static_cast<int>(i);
            execute = true;
          }
        });
  });
  if (was_open && !s.CommandPaletteOpen) CloseAndReset(s);  // the modal's own dismissal
  if (escaped) CloseAndReset(s);
  if (execute && s.CommandPaletteOpen) {
    // Checked against the current State, as a click may follow a change in this frame.
    ExecutePalette(s, *GetPaletteResults(s, cb), cb);
  }
  if (!s.CommandPaletteOpen && s.paletteWasOpen) {
    s.paletteWasOpen = false;
    const bool executed = s.paletteExecuted;
    s.paletteExecuted = false;
    if (!executed && cb.OnPaletteDismissed) cb.OnPaletteDismissed();
  }
}

}  // namespace kolu::ui::shell
