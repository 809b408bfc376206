// Palette filtering cost per keystroke beside a 2 ms target: 10,000 commands
// scored against each prefix of a typed query (English, multi-token, and a
// Chinese term that only matches through its aliases), and 10,000 workspace
// entries (title, branch, path) through the best-of-candidates matcher.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "ui/shell/aliases.h"
#include "ui/shell/fuzzy.h"
#include "ui/shell/state.h"

namespace shell = kolu::ui::shell;

namespace {

constexpr size_t kEntries = 10'000;

const std::array<const char*, 16> kVerbs{"New", "Open", "Close", "Split", "Toggle", "Focus", "Move", "Rename",
                                         "Save", "Show", "Reload", "Copy", "Search", "Run", "Select", "Zoom"};
const std::array<const char*, 16> kNouns{"Terminal", "Workspace", "Pane", "Tab", "Settings", "Sidebar",
                                         "Notifications", "Document", "Browser", "Agent Chat", "Port Forward",
                                         "Theme", "Font Size", "Remote Host", "Diff View", "Commit"};
const std::array<const char*, 4> kDetails{"", "workbench", "editor", "git"};

std::vector<shell::CommandItem> Commands() {
  std::vector<shell::CommandItem> out;
  out.reserve(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    shell::CommandItem c;
    c.ID = "cmd." + std::to_string(i);
    c.Title = std::string(kVerbs[i % kVerbs.size()]) + " " + kNouns[(i / kVerbs.size()) % kNouns.size()] + " " +
              std::to_string(i);
    c.Detail = kDetails[i % kDetails.size()];
    out.push_back(std::move(c));
  }
  return out;
}

// Every prefix of the query, as typed one key at a time.
std::vector<std::string> Keystrokes(const std::string& query) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= query.size(); ++i) out.push_back(query.substr(0, i));
  return out;
}

// A Chinese term arrives whole from the input method, so it is not split.
void BM_CommandsPerKeystroke(benchmark::State& state, std::string query, bool typed) {
  shell::State s;
  std::vector<shell::CommandItem> items = Commands();
  for (size_t i = 0; i < 200; ++i) shell::RecordCommandMRU(&s, items[i * 37].ID);
  std::vector<std::string> keys = typed ? Keystrokes(query) : std::vector<std::string>{query};
  size_t k = 0;
  for (auto _ : state) {
    auto hits = shell::scoreCommandsWithAliases(s, items, keys[k++ % keys.size()]);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["entries"] = static_cast<double>(items.size());
}
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, english, std::string("split term"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, scattered, std::string("ntrml"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, chinese_alias, std::string("终端"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, blank, std::string(" "), false)->Unit(benchmark::kMillisecond);

void BM_WorkspacesPerKeystroke(benchmark::State& state) {
  struct Entry {
    std::string title, branch, path;
  };
  std::vector<Entry> entries;
  entries.reserve(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    entries.push_back({std::string(kNouns[i % kNouns.size()]) + " project " + std::to_string(i),
                       i % 3 == 0 ? "main" : "feature/palette-" + std::to_string(i),
                       "/home/dev/src/project-" + std::to_string(i)});
  }
  std::vector<std::string> keys = Keystrokes("feat pal");
  size_t k = 0;
  for (auto _ : state) {
    const std::string& q = keys[k++ % keys.size()];
    size_t found = 0;
    for (const Entry& e : entries) {
      const std::array<std::string_view, 3> candidates{e.title, e.branch, e.path};
      found += shell::bestFuzzy(q, candidates).found ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_WorkspacesPerKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
