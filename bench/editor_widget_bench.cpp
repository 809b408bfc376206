// The code editor on a 100,000-line C file, headless (a real ImGui context and font atlas, no
// renderer), through the same calls a file tab makes:
//   open    Manager::Open, then frames until the first one drawn with syntax colours;
//   keys    one typed character per frame in the middle of the file: UI-thread CPU per key
//           (edit, line index, highlighter update, the frame) and the worker's re-parse;
//   scroll  the whole file top to bottom, 30 lines per frame: UI-thread CPU per frame;
//   memory  resident memory added by one open 10 MB file with its widget, colours and parse.
// Goals: keys p99 under 2 ms of CPU, no scroll frame over 8 ms.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "editor/document.h"
#include "editor/syntax/syntax.h"
#include "frame_stats.h"
#include "ui/editor/editor_view.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"

namespace ed = kolu::editor;
namespace kit = kolu::ui::kit;
namespace uie = kolu::ui::editor;

namespace {

std::string CFile(int lines) {
  std::string t;
  t.reserve(static_cast<size_t>(lines) * 19);
  int i = 0;
  while (i < lines) {
    t += "/* block " + std::to_string(i) + " */\n";
    t += "int f" + std::to_string(i) + "(int a) {\n";
    t += "  if (a > 3) return a;\n";
    t += "  return \"x\"[a];\n";
    t += "}\n";
    i += 5;
  }
  return t;
}

long RssKb() { return kolu::bench::ProcessStatusKb("VmRSS"); }

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Headless {
  Headless() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    auto f = kit::FontSystem::New(ImGui::GetIO().Fonts);
    if (f) fonts = std::move(*f);
    if (fonts) {
      fonts->SetBakeBudget(std::chrono::hours(1));
      ui = std::make_unique<kit::Ui>(fonts.get());
    }
    ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
    ImGui::GetIO().DeltaTime = 1.0f / 60;
  }
  ~Headless() {
    ui.reset();
    fonts.reset();
    ImGui::DestroyContext();
  }
  void Frame(const ed::DocumentPtr& doc, std::vector<kit::InputEvent> events, bool focus = false) {
    fonts->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {1440, 900};
    in.now = now;
    now += std::chrono::milliseconds(16);
    in.events = std::move(events);
    ui->BeginFrame(in);
    ui->Box(kit::Style{}.Column().Fill(), [&] {
      uie::EditorViewOptions o;
      o.TakeFocus = focus;
      uie::RenderCodeEditor(*ui, doc, o);
    });
    ui->EndFrame();
    ImGui::Render();
  }
  std::unique_ptr<kit::FontSystem> fonts;
  std::unique_ptr<kit::Ui> ui;
  kit::Clock::time_point now = kit::Clock::time_point{} + std::chrono::hours(1);
};

void BM_Open100kLineCFileToFirstColouredFrame(benchmark::State& state) {
  kolu::testutil::TempDir dir("kolu-bench-editor");
  const std::string path = dir.Write("big.c", CFile(100000));
  Headless h;
  if (!h.ui) {
    state.SkipWithError("no fonts");
    return;
  }
  double open_ms = 0, frame_ms = 0;
  for (auto _ : state) {
    ed::Manager m;
    const auto t0 = std::chrono::steady_clock::now();
    auto doc = m.Open(path);
    const auto t1 = std::chrono::steady_clock::now();
    if (!doc) {
      state.SkipWithError(doc.error().Message().c_str());
      return;
    }
    h.Frame(*doc, {});
    const auto t2 = std::chrono::steady_clock::now();
    // The first frame must already be coloured: the lines on screen parsed by themselves.
    auto* hl = (*doc)->Widget->Highlighting();
    if (hl == nullptr || hl->Spans(0, 2000).empty()) state.SkipWithError("the first frame had no colours");
    open_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    frame_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.counters["bytes"] = static_cast<double>((*doc)->Buffer->Current().Size());
  }
  state.counters["open_ms"] = open_ms / static_cast<double>(state.iterations());
  state.counters["first_frame_ms"] = frame_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Open100kLineCFileToFirstColouredFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KeystrokeToFrame(benchmark::State& state) {
  kolu::testutil::TempDir dir("kolu-bench-editor");
  const std::string path = dir.Write("big.c", CFile(100000));
  Headless h;
  ed::Manager m;
  auto doc = m.Open(path);
  if (!h.ui || !doc) {
    state.SkipWithError("no fonts or no document");
    return;
  }
  h.Frame(*doc, {}, true);
  uie::CodeEditor& w = *(*doc)->Widget;
  w.Highlighting()->WaitParsed(w.Version(), std::chrono::seconds(30));
  w.GoTo(50000, 2);
  h.Frame(*doc, {});
  h.Frame(*doc, {});
  std::vector<double> ui_ms, all_ms;
  const char* keys = "abcdefghij";
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      kit::InputEvent ev;
      ev.type = kit::InputEvent::Type::kText;
      ev.text = std::string(1, keys[i % 10]);
      const double c0 = kolu::bench::ThreadCpuMs(), p0 = ProcessCpuMs();
      h.Frame(*doc, {ev});
      const double c1 = kolu::bench::ThreadCpuMs(), p1 = ProcessCpuMs();
      ui_ms.push_back(c1 - c0);
      all_ms.push_back(p1 - p0);
    }
  }
  state.counters["ui_p50_ms"] = kolu::bench::Percentile(ui_ms, 0.5);
  state.counters["ui_p99_ms"] = kolu::bench::Percentile(ui_ms, 0.99);
  state.counters["ui_max_ms"] = kolu::bench::Percentile(ui_ms, 1);
  // Process CPU in the same span: the worker's re-parses that ran meanwhile included.
  state.counters["process_p50_ms"] = kolu::bench::Percentile(all_ms, 0.5);
  state.counters["process_p99_ms"] = kolu::bench::Percentile(all_ms, 0.99);
}
BENCHMARK(BM_KeystrokeToFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScrollWholeFile(benchmark::State& state) {
  kolu::testutil::TempDir dir("kolu-bench-editor");
  const std::string path = dir.Write("big.c", CFile(100000));
  Headless h;
  ed::Manager m;
  auto doc = m.Open(path);
  if (!h.ui || !doc) {
    state.SkipWithError("no fonts or no document");
    return;
  }
  h.Frame(*doc, {});
  h.Frame(*doc, {});
  uie::CodeEditor& w = *(*doc)->Widget;
  w.Highlighting()->WaitParsed(w.Version(), std::chrono::seconds(30));
  std::vector<double> ms;
  for (auto _ : state) {
    w.scroll_line = 0;
    while (w.scroll_line + static_cast<float>(w.visible_lines) < static_cast<float>(w.LineCount())) {
      kit::InputEvent ev;
      ev.type = kit::InputEvent::Type::kWheel;
      ev.pos = {800, 400};
      ev.wheel = {0, -10};  // 30 lines
      const double c0 = kolu::bench::ThreadCpuMs();
      h.Frame(*doc, {ev});
      ms.push_back(kolu::bench::ThreadCpuMs() - c0);
    }
  }
  state.counters["frames"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = kolu::bench::Percentile(ms, 0.5);
  state.counters["p99_ms"] = kolu::bench::Percentile(ms, 0.99);
  state.counters["max_ms"] = kolu::bench::Percentile(ms, 1);
}
BENCHMARK(BM_ScrollWholeFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MemoryPerOpen10MBFile(benchmark::State& state) {
  kolu::testutil::TempDir dir("kolu-bench-editor");
  std::string text = CFile(560000);  // about 10 MB
  const std::string path = dir.Write("ten.c", text);
  Headless h;
  h.Frame(nullptr, {});
  for (auto _ : state) {
    // Through the document manager (it reads the first 2,000,000 bytes, read-only) ...
    const long before = RssKb();
    ed::Manager m;
    auto doc = m.Open(path);
    h.Frame(*doc, {});
    (*doc)->Widget->Highlighting()->WaitParsed((*doc)->Widget->Version(), std::chrono::seconds(60));
    h.Frame(*doc, {});
    state.counters["doc_rss_mb"] = static_cast<double>(RssKb() - before) / 1024;
    state.counters["doc_bytes"] = static_cast<double>((*doc)->Buffer->Current().Size());
    // ... and the widget over the whole 10 MB (buffer, its text, line index, tree).
    const long before_widget = RssKb();
    {
      auto w = std::make_unique<uie::CodeEditor>(std::make_shared<kolu::ui::textbuffer::Buffer>(text));
      w->SetLanguage("ten.c");
      w->Highlighting()->WaitParsed(w->Version(), std::chrono::seconds(60));
      state.counters["widget_10mb_rss_mb"] = static_cast<double>(RssKb() - before_widget) / 1024;
    }
  }
}
BENCHMARK(BM_MemoryPerOpen10MBFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
