// One whole frame of the chat pane (header, a 2,000-message transcript, the composer; with the
// argument also the drawers and the find bar) while an
// answer streams at 1 MB/s and the user types: each frame the engine's streaming snapshot (the
// whole answer so far, as the orchestrator hands it out) is projected into the pane by the
// application's own projection, one typed character reaches the focused composer, and the pane
// is laid out, drawn and rendered into ImGui's draw lists. Reported: wall and CPU p50/p99 of the
// frame, the frame rate they allow, and how many frames a typed character took to show in the
// composer (the target: 30 frames/s and every character within the frame it was typed in). The
// second benchmark renders the same frames with OpenGL in a real window and swaps them.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "agentchat/engine/snapshot.h"
#include "app/agent/pane_view.h"
#include "frame_stats.h"
#include "i18n/i18n.h"
#include "shot_host.h"
#include "transcript_fixture.h"
#include "ui/agentchat/composer.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/state.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"

namespace kit = kolu::ui::kit;
namespace chat = kolu::ui::agentchat;

namespace {

constexpr float kWidth = 480, kHeight = 900;
constexpr int kMessages = 2000;
constexpr size_t kBytesPerFrame = (1u << 20) / 60;

std::string AnswerText(int i) {
  return "Here is how **step " + std::to_string(i) +
         "** works. The function below reads the file and returns the `count` of records.\n\n"
         "```go\nfunc count(path string) (int, error) {\n\tdata, err := os.ReadFile(path)\n"
         "\tif err != nil {\n\t\treturn 0, err\n\t}\n\treturn bytes.Count(data, []byte(\"\\n\")), nil\n}\n```\n\n"
         "- it reads the whole file\n- it counts line feeds\n";
}

// The turn's own drawers: a plan of 6 steps, 3 proposals in the inbox, the fleet with 4 workers
// and the log with 500 lines (filtered: every line is case-folded each frame).
void OpenTurnDrawers(chat::PaneState& pane, bool filter_log) {
  for (int i = 0; i < 6; ++i)
    pane.PlanSteps.push_back({"s" + std::to_string(i), "Step " + std::to_string(i) + " of the plan",
                              i < 2    ? "completed"
                              : i == 2 ? "in-progress"
                                       : "pending"});
  for (int i = 0; i < 3; ++i) {
    chat::ProposedAction p;
    p.ID = "p" + std::to_string(i);
    p.Title = "Proposal " + std::to_string(i);
    p.Detail = "Suggested by an automation";
    pane.ProposedActions.push_back(p);
  }
  pane.ShowFleetDrawer = true;
  pane.FleetTargets = {"brisel-v1", "grok", "claude"};
  for (int i = 0; i < 4; ++i) {
    chat::MultiACPWorkerItem w;
    w.ID = "worker-" + std::to_string(i);
    w.Role = "maker";
    w.TargetName = pane.FleetTargets[i % 3];
    w.Branch = "fleet/" + w.ID;
    w.Status = i == 3 ? "failed" : "running";
    w.Phase = "execute";
    w.ActiveTools = {"read_file", "grep"};
    w.PromptTokens = 1200 + i;
    w.CompletionTokens = 300;
    w.FilesChanged = i;
    w.OutputPreview = "Editing src/records/count.go and its tests";
    if (i == 3) w.Error = "exit status 2";
    pane.FleetWorkers.push_back(w);
  }
  pane.ShowLogDrawer = true;
  for (int i = 0; i < 500; ++i)
    pane.ExecutionLogs.push_back("12:00:" + std::to_string(i % 60) + " tool read_file src/records/file_" +
                                 std::to_string(i) + ".go " + (i % 50 == 0 ? "ERROR not found" : "ok 3 ms"));
  if (filter_log) pane.logFilter = "error";
}

// What is open around the transcript: 0 nothing, 1 the context strip and a changes drawer of
// 20 files, 2 also the find bar searching the transcript (searched again as the answer grows);
// 3 the turn's drawers alone, 4 the same with the log filtered.
void OpenDrawers(chat::PaneState& pane, int64_t level) {
  if (level >= 3) {
    OpenTurnDrawers(pane, level == 4);
    return;
  }
  if (level < 1) return;
  pane.ActiveFileChip = "src/records/count.go:42";
  pane.OperatorSnapshotActive = true;
  pane.ShowChanges = true;
  for (int i = 0; i < 20; ++i)
    pane.PendingChanges.push_back({"src/records/file_" + std::to_string(i) + ".go", 10 + i, i,
                                   i % 4 == 0 ? "warn" : "clean", i % 4 == 0 ? "unused variable" : ""});
  if (level < 2) return;
  pane.ShowFindBar = true;
  pane.FindQuery = "Weights";
}

using FrameFn = std::function<void(std::vector<kit::InputEvent>)>;

void FillTranscript(chat::PaneState& pane) {
  pane.ActiveTabID = "conv";
  pane.ColumnWidth = kWidth;
  chat::ConversationTab tab;
  tab.ID = "conv";
  tab.Title = "Streaming";
  tab.Status = "running";
  pane.Tabs = {tab};
  kolu::bench::AppendQuestionsAndAnswers(pane.Messages, kMessages / 2, AnswerText);
  chat::MessageItem live;
  live.ID = "live";
  live.Role = "assistant";
  live.Streaming = true;
  pane.Messages.push_back(live);
  pane.IsStreaming = true;
}

// Frames with the answer growing by 1 MB/s at 60 frames/s and one character typed per frame;
// `frame` draws one frame with the given input and records its time.
void StreamAndType(benchmark::State& st, kit::Ui& ui, chat::PaneState& pane, const FrameFn& frame,
                   std::vector<double>& frame_ms, std::vector<double>& frame_cpu_ms) {
  for (int i = 0; i < 10; ++i) frame({});  // glyphs baked, the end reached
  // The user clicks into the composer.
  auto field = ui.PrevRect(chat::kComposerInputKey);
  if (!field) {
    st.SkipWithError("no composer drawn");
    return;
  }
  kit::InputEvent down, up;
  down.type = kit::InputEvent::Type::kMouseDown;
  down.pos = {field->x + field->w / 2, field->y + field->h / 2};
  up = down;
  up.type = kit::InputEvent::Type::kMouseUp;
  frame({down, up});
  frame({});
  frame_ms.clear();
  frame_cpu_ms.clear();

  kolu::app::SnapshotHooks hooks;  // the projection alone: nothing to record or sync
  kolu::agentchat::engine::TurnSnapshot snap;
  snap.ConversationID = "conv";
  snap.StreamingOnly = true;
  snap.StreamingMsgID = "live";
  std::string source;
  int piece = 0;
  size_t typed = 0, late = 0;
  for (auto _ : st) {
    while (source.size() < kBytesPerFrame) source += kolu::bench::StreamedAnswerPiece(piece++);
    snap.StreamingText.append(source, 0, kBytesPerFrame);
    source.erase(0, kBytesPerFrame);
    kolu::app::ProjectSnapshotIntoPane(snap, pane, hooks);
    kit::InputEvent key;
    key.type = kit::InputEvent::Type::kText;
    key.text = std::string(1, static_cast<char>('a' + typed % 26));
    ++typed;
    frame({key});
    if (pane.ComposerText.size() != typed) ++late;
  }
  const double p50 = kolu::bench::Percentile(frame_ms, 0.50), p99 = kolu::bench::Percentile(frame_ms, 0.99);
  st.counters["p50_ms"] = p50;
  st.counters["p99_ms"] = p99;
  st.counters["max_ms"] = kolu::bench::Percentile(frame_ms, 1.0);
  st.counters["cpu_p50_ms"] = kolu::bench::Percentile(frame_cpu_ms, 0.50);
  st.counters["cpu_p99_ms"] = kolu::bench::Percentile(frame_cpu_ms, 0.99);
  st.counters["fps_p50"] = p50 > 0 ? 1000 / p50 : 0;
  st.counters["fps_p99"] = p99 > 0 ? 1000 / p99 : 0;
  st.counters["typed_late"] = static_cast<double>(late);  // characters not shown in their own frame
  st.counters["answer_kb"] = static_cast<double>(pane.Messages.back().Text.size()) / 1024;
}

// Layout and drawing into ImGui's draw lists, no renderer.
void BM_PaneFrameStreamingAndTyping(benchmark::State& st) {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
  if (!fonts) {
    st.SkipWithError(fonts.error().Message().c_str());
    ImGui::DestroyContext();
    return;
  }
  {
    auto ui = std::make_unique<kit::Ui>(fonts->get());
    ImGui::GetIO().DisplaySize = ImVec2(kWidth, kHeight);
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    chat::RegisterTexts();
    kolu::i18n::SetLocale("en");
    chat::PaneState pane;
    FillTranscript(pane);
    OpenDrawers(pane, st.range(0));
    chat::Callbacks cb;
    kit::Clock::time_point now = kit::Clock::now();
    std::vector<double> frame_ms, frame_cpu_ms;
    auto frame = [&](std::vector<kit::InputEvent> events) {
      auto t0 = std::chrono::steady_clock::now();
      const double c0 = kolu::bench::ThreadCpuMs();
      (*fonts)->PrepareFrame();
      ImGui::NewFrame();
      kit::FrameInput in;
      in.display_size = {kWidth, kHeight};
      in.now = now;
      in.events = std::move(events);
      ui->BeginFrame(in);
      ui->Box(kit::Style{}.Column().Size(kWidth, kHeight), [&] { chat::Pane(ui.get(), &pane, &cb); });
      ui->EndFrame();
      ImGui::Render();
      frame_cpu_ms.push_back(kolu::bench::ThreadCpuMs() - c0);
      frame_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      now += std::chrono::microseconds(16667);
    };
    StreamAndType(st, *ui, pane, frame, frame_ms, frame_cpu_ms);
    ui.reset();
  }
  fonts->reset();
  ImGui::DestroyContext();
}
BENCHMARK(BM_PaneFrameStreamingAndTyping)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

// The same frames in a real window: the OpenGL renderer draws each one (Mesa under Xvfb here)
// and the buffers are swapped, with the theme's icons. Needs an X display.
void BM_PaneFrameRenderedStreamingAndTyping(benchmark::State& st) {
  if (std::getenv("DISPLAY") == nullptr) {
    st.SkipWithError("no X display (run under xvfb-run)");
    return;
  }
  kolu::e2e::ShotHostOptions options;
  options.title = "kolu pane frame bench";
  options.width = static_cast<int>(kWidth);
  options.height = static_cast<int>(kHeight);
  options.icons = true;
  auto host = kolu::e2e::ShotHost::New(options);
  if (!host) {
    st.SkipWithError(host.error().Message().c_str());
    return;
  }
  chat::RegisterTexts();
  kolu::i18n::SetLocale("en");
  chat::PaneState pane;
  FillTranscript(pane);
  chat::Callbacks cb;
  kolu::e2e::ShotView view;
  view.width = options.width;
  view.height = options.height;
  view.start = kit::Clock::now();
  std::vector<double> frame_ms, frame_cpu_ms;
  auto frame = [&](std::vector<kit::InputEvent> events) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = kolu::bench::ThreadCpuMs();
    view.events = std::move(events);
    auto drawn = (*host)->Frame(view, [&](kit::Ui& ui) {
      ui.Box(kit::Style{}.Column().Size(kWidth, kHeight), [&] { chat::Pane(&ui, &pane, &cb); });
    });
    frame_cpu_ms.push_back(kolu::bench::ThreadCpuMs() - c0);
    frame_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    *view.start += std::chrono::microseconds(16667);
    if (!drawn) st.SkipWithError(drawn.error().Message().c_str());
  };
  StreamAndType(st, (*host)->Ui(), pane, frame, frame_ms, frame_cpu_ms);
}
BENCHMARK(BM_PaneFrameRenderedStreamingAndTyping)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
