// Palette filtering cost per keystroke beside a 2 ms target: 10,000 commands
// scored against each prefix of a typed query (English, multi-token, a Chinese
// term that only matches through its aliases, and a blank query that lists
// everything), and workspace mode over 10,000 entries (workspaces, their tabs
// and quick files), typed on or retyped so that every keystroke scores all of
// them. Each keystroke goes through the open palette as the workbench's does,
// and builds the rows a list window shows. The open cases time the first
// listing of a palette just opened, which prepares its entries. Besides the mean, each case reports the median and the
// 99th percentile of a single keystroke (p50_ms, p99_ms). The frame cases draw the open palette headless, one keystroke
// per frame, so the list's own work counts too; the idle cases are frames in which nothing changed.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"
#include "ui/shell/aliases.h"
#include "ui/shell/areas.h"
#include "ui/shell/fuzzy.h"
#include "ui/shell/palette.h"
#include "ui/shell/state.h"
#include "ui/shell/strings.h"
#include "ui/shell/widgets.h"

namespace kit = kolu::ui::kit;
namespace shell = kolu::ui::shell;
namespace model = kolu::model;

namespace {

constexpr size_t kEntries = 10'000;

const std::array<const char*, 16> kVerbs{"New",  "Open", "Close",  "Split", "Toggle", "Focus", "Move",   "Rename",
                                         "Save", "Show", "Reload", "Copy",  "Search", "Run",   "Select", "Zoom"};
const std::array<const char*, 16> kNouns{
    "Terminal", "Workspace",  "Pane",         "Tab",   "Settings",  "Sidebar",     "Notifications", "Document",
    "Browser",  "Agent Chat", "Port Forward", "Theme", "Font Size", "Remote Host", "Diff View",     "Commit"};
const std::array<const char*, 4> kDetails{"", "workbench", "editor", "git"};

// Times each keystroke on its own, for the percentiles.
class KeystrokeTimes {
 public:
  template <typename F>
  void Time(F&& keystroke) {
    const auto start = std::chrono::steady_clock::now();
    keystroke();
    times_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  void Report(benchmark::State& state) {
    if (times_.empty()) return;
    std::ranges::sort(times_);
    auto at = [&](double q) { return times_[std::min(times_.size() - 1, static_cast<size_t>(q * times_.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }

 private:
  std::vector<double> times_;
};

std::vector<shell::CommandItem> Commands() {
  std::vector<shell::CommandItem> out;
  out.reserve(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    shell::CommandItem c;
    c.ID = "cmd." + std::to_string(i);
    c.Title = std::string(kVerbs[i % kVerbs.size()]) + " " + kNouns[(i / kVerbs.size()) % kNouns.size()] + " " +
              std::to_string(i);
    c.Detail = kDetails[i % kDetails.size()];
    c.Shortcut = i % 8 == 0 ? "Ctrl+Shift+" + std::to_string(i % 10) : "";
    c.Run = [i] { benchmark::DoNotOptimize(i); };
    out.push_back(std::move(c));
  }
  return out;
}

// Every prefix of the query, as typed one key (one code point) at a time.
std::vector<std::string> Keystrokes(const std::string& query) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= query.size(); ++i) {
    if (i == query.size() || (static_cast<unsigned char>(query[i]) & 0xC0) != 0x80) out.push_back(query.substr(0, i));
  }
  return out;
}

void FillCommands(shell::State& s) {
  s.Commands = Commands();
  for (size_t i = 0; i < 200; ++i) shell::RecordCommandMRU(&s, s.Commands[i * 37].ID);
}

constexpr size_t kShownRows = 12;  // the rows a list window builds

// One keystroke: the palette's matches for the query it holds, and the rows of its list window.
void Keystroke(shell::State& s, const shell::Callbacks& cb) {
  auto results = shell::GetPaletteResults(s, cb);
  for (size_t i = 0; i < std::min(kShownRows, results->size()); ++i) benchmark::DoNotOptimize(results->Hit(s, cb, i));
}

// A Chinese term arrives whole from the input method, so it is not split: it is typed, then
// cleared, and typed again.
void BM_CommandsPerKeystroke(benchmark::State& state, std::string query, bool typed) {
  shell::State s;
  FillCommands(s);
  shell::Callbacks cb;
  shell::OpenPalette(s, "commands");
  std::vector<std::string> keys = typed ? Keystrokes(query) : std::vector<std::string>{query, ""};
  size_t k = 0;
  KeystrokeTimes times;
  for (auto _ : state) {
    s.CommandPaletteQuery = keys[k++ % keys.size()];
    times.Time([&] { Keystroke(s, cb); });
  }
  times.Report(state);
  state.counters["entries"] = static_cast<double>(s.Commands.size());
}
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, english, std::string("split term"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, scattered, std::string("ntrml"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, chinese_alias, std::string("终端"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CommandsPerKeystroke, blank, std::string(" "), false)->Unit(benchmark::kMillisecond);

model::Surface Tab(std::string id, std::string title, std::string path) {
  model::Surface t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.FilePath = std::move(path);
  return t;
}

// 2,000 workspaces with two tabs each and 4,000 quick files: 10,000 entries.
void FillWorkspaces(shell::State& s) {
  constexpr size_t kWorkspaces = 2'000;
  s.Workspaces.reserve(kWorkspaces);
  for (size_t i = 0; i < kWorkspaces; ++i) {
    model::Workspace ws;
    ws.ID = "ws-" + std::to_string(i);
    ws.Title = std::string(kNouns[i % kNouns.size()]) + " project " + std::to_string(i);
    ws.GitBranch = i % 3 == 0 ? "main" : "feature/palette-" + std::to_string(i);
    ws.RootPath = "/home/dev/src/project-" + std::to_string(i);
    model::SplitNode leaf;
    leaf.Pane = model::Pane{
        "p-" + ws.ID,
        {Tab("t1-" + ws.ID, "", ws.RootPath + "/src/main.cpp"), Tab("t2-" + ws.ID, "shell " + std::to_string(i), "")},
        ""};
    ws.RootSplit = model::DeepPtr<model::SplitNode>(leaf);
    s.Workspaces.push_back(std::move(ws));
  }
  for (size_t i = 0; i < 2 * kWorkspaces; ++i) {
    s.QuickFiles.push_back("/home/dev/src/project-" + std::to_string(i / 2) + "/src/" + kNouns[i % kNouns.size()] +
                           "_" + std::to_string(i) + (i % 2 ? ".h" : ".cpp"));
  }
}

// A keystroke scores the entries and builds the rows of the list's window (a dozen fit in it).
// `retyped`: each query replaces the last one (no typing on), so every keystroke scores all entries.
void BM_WorkspaceModePerKeystroke(benchmark::State& state, std::string query, bool retyped = false) {
  shell::State s;
  FillWorkspaces(s);
  shell::Callbacks cb;
  shell::OpenPalette(s, "workspace");
  std::vector<std::string> keys = Keystrokes(query);
  if (retyped) {
    keys.clear();
    for (size_t at = 0; at < query.size();) {
      const size_t end = std::min(query.find(' ', at), query.size());
      keys.push_back(query.substr(at, end - at));
      at = end + 1;
    }
  }
  size_t k = 0;
  KeystrokeTimes times;
  for (auto _ : state) {
    s.CommandPaletteQuery = keys[k++ % keys.size()];
    times.Time([&] { Keystroke(s, cb); });
  }
  times.Report(state);
}
BENCHMARK_CAPTURE(BM_WorkspaceModePerKeystroke, branch, std::string("feat pal"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkspaceModePerKeystroke, file, std::string("term cpp"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkspaceModePerKeystroke, retyped, std::string("p feat t cpp pal"), true)
    ->Unit(benchmark::kMillisecond);

// A palette just opened lists everything: its entries are recorded and prepared, then scored.
void BM_PaletteOpen(benchmark::State& state, std::string mode) {
  shell::State s;
  if (mode == "commands")
    FillCommands(s);
  else
    FillWorkspaces(s);
  shell::Callbacks cb;
  KeystrokeTimes times;
  for (auto _ : state) {
    s.paletteCache.reset();
    shell::OpenPalette(s, mode);
    times.Time([&] { Keystroke(s, cb); });
  }
  times.Report(state);
}
BENCHMARK_CAPTURE(BM_PaletteOpen, workspace, std::string("workspace"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaletteOpen, commands, std::string("commands"))->Unit(benchmark::kMillisecond);

// The matcher alone over 10,000 (title, branch, path) entries, the query prepared once as the
// palette does; the texts as given, each read on every keystroke.
void BM_WorkspaceMatcherPerKeystroke(benchmark::State& state) {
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
  KeystrokeTimes times;
  for (auto _ : state) {
    times.Time([&] {
      const shell::PreparedQuery q = shell::PrepareQuery(keys[k++ % keys.size()]);
      size_t found = 0;
      for (const Entry& e : entries) {
        const std::array<std::string_view, 3> candidates{e.title, e.branch, e.path};
        found += shell::BestFuzzy(q, candidates).found ? 1 : 0;
      }
      benchmark::DoNotOptimize(found);
    });
  }
  times.Report(state);
}
BENCHMARK(BM_WorkspaceMatcherPerKeystroke)->Unit(benchmark::kMillisecond);

// The same with the texts prepared once, as the palette keeps them, and scored without highlights.
void BM_PreparedMatcherPerKeystroke(benchmark::State& state) {
  shell::FuzzyTexts texts;
  for (size_t i = 0; i < kEntries; ++i) {
    texts.Add(std::string(kNouns[i % kNouns.size()]) + " project " + std::to_string(i));
    texts.Add(i % 3 == 0 ? "main" : "feature/palette-" + std::to_string(i));
    texts.Add("/home/dev/src/project-" + std::to_string(i));
  }
  std::vector<std::string> keys = Keystrokes("feat pal");
  size_t k = 0;
  KeystrokeTimes times;
  for (auto _ : state) {
    times.Time([&] {
      const shell::PreparedQuery q = shell::PrepareQuery(keys[k++ % keys.size()]);
      size_t found = 0;
      for (uint32_t e = 0; e < kEntries; ++e) found += shell::BestFuzzyScore(q, texts, 3 * e, 3).found ? 1 : 0;
      benchmark::DoNotOptimize(found);
    });
  }
  times.Report(state);
}
BENCHMARK(BM_PreparedMatcherPerKeystroke)->Unit(benchmark::kMillisecond);

// The palette drawn headless in a real ImGui context, as the workbench draws it.
class PaletteFrames {
 public:
  bool Make(benchmark::State& state) {
    context_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
    if (!fonts) {
      state.SkipWithError(fonts.error().Message().c_str());
      return false;
    }
    fonts_ = std::move(*fonts);
    fonts_->SetBakeBudget(std::chrono::hours(1));
    ui_ = std::make_unique<kit::Ui>(fonts_.get());
    shell::RegisterShellTexts();
    kolu::i18n::SetLocale("en");
    return true;
  }
  ~PaletteFrames() {
    ui_.reset();
    fonts_.reset();
    if (context_ != nullptr) ImGui::DestroyContext(context_);
  }
  void Draw(shell::State& s, const shell::Callbacks& cb) {
    fonts_->PrepareFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1440, 900);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {1440, 900};
    ui_->BeginFrame(in);
    shell::Frame f;
    f.ui = ui_.get();
    f.width = 1440;
    shell::RenderCommandPalette(f, s, cb, shell::ColorsOf(s));
    ui_->EndFrame();
    ImGui::Render();
  }

 private:
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<kit::FontSystem> fonts_;
  std::unique_ptr<kit::Ui> ui_;
};

// One keystroke per frame; with `idle`, the query stays and every frame is a redraw of the same list.
void BM_PaletteFrame(benchmark::State& state, std::string mode, std::string query, bool idle) {
  PaletteFrames frames;
  if (!frames.Make(state)) return;
  auto s = shell::NewState();
  if (mode == "commands")
    FillCommands(*s);
  else
    FillWorkspaces(*s);
  shell::Callbacks cb;
  shell::OpenPalette(*s, mode);
  const std::vector<std::string> keys = idle ? std::vector<std::string>{query} : Keystrokes(query);
  for (const std::string& key : keys) {  // glyphs baked, rows measured
    s->CommandPaletteQuery = key;
    frames.Draw(*s, cb);
  }
  size_t k = 0;
  KeystrokeTimes times;
  for (auto _ : state) {
    s->CommandPaletteQuery = keys[k++ % keys.size()];
    times.Time([&] { frames.Draw(*s, cb); });
  }
  times.Report(state);
}
BENCHMARK_CAPTURE(BM_PaletteFrame, commands_english, std::string("commands"), std::string("split term"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaletteFrame, commands_chinese_alias, std::string("commands"), std::string("终端"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaletteFrame, workspace_branch, std::string("workspace"), std::string("feat pal"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaletteFrame, workspace_file, std::string("workspace"), std::string("term cpp"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaletteFrame, workspace_idle, std::string("workspace"), std::string("pro"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaletteFrame, commands_idle, std::string("commands"), std::string("term"), true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
