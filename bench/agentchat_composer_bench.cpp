// Cost of one key typed into the chat composer while it holds 10,000 lines: a frame that
// carries the key's text event through the composer (field, key handler, picker update,
// dock), laid out and painted with a real ImGui context and font atlas, no renderer. The
// caret is at the end, where typing happens; p50 and p99 of the frames are reported.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "frame_stats.h"
#include "ui/agentchat/composer.h"
#include "ui/agentchat/pane.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"

namespace agentchat = kolu::ui::agentchat;
namespace kit = kolu::ui::kit;

namespace {

std::string TenThousandLines() {
  std::string text;
  for (int i = 0; i < 10'000; ++i)
    text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog 敏捷的狐狸\n";
  return text;
}

void BM_TypeIntoLargeComposer(benchmark::State& state, const char* typed) {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
  if (!fonts) {
    state.SkipWithError(fonts.error().Message().c_str());
    return;
  }
  (*fonts)->SetBakeBudget(std::chrono::hours(1));
  kit::Ui ui(fonts->get());
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(420, 900);
  io.DeltaTime = 1.0f / 60;
  agentchat::PaneState s;
  agentchat::Callbacks cb;
  s.ComposerText = TenThousandLines();
  for (int i = 0; i < 200; ++i) s.MentionSuggestions.push_back({"src/file" + std::to_string(i) + ".go", ""});
  s.SlashSuggestions = {{"/commit", "Commit", ""}, {"/review", "Review", ""}};
  auto frame = [&](std::vector<kit::InputEvent> events) {
    (*fonts)->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {420, 900};
    in.events = std::move(events);
    ui.BeginFrame(in);
    ui.Box(kit::Style{}.Key("bench-pane").Fill().JustifyContent(kit::Justify::kEnd),
           [&] { agentchat::RenderComposer(ui, s, cb, agentchat::Paint(&ui, &s)); });
    ui.EndFrame();
    ImGui::Render();
  };
  for (int i = 0; i < 3; ++i) frame({});
  // Focus the field with a click on it.
  auto rect = ui.PrevRect(agentchat::kComposerInputKey);
  if (!rect) {
    state.SkipWithError("no composer field");
    return;
  }
  kit::InputEvent down, up;
  down.type = kit::InputEvent::Type::kMouseDown;
  down.pos = {rect->x + 10, rect->y + 10};
  up = down;
  up.type = kit::InputEvent::Type::kMouseUp;
  frame({down, up});
  // Caret to the end, where one types.
  kit::InputEvent end;
  end.type = kit::InputEvent::Type::kKeyDown;
  end.key = kit::Key::kEnd;
  end.mods = kit::kCtrl;
  frame({end});
  for (int i = 0; i < 3; ++i) frame({});

  // Wall time per key, and the thread's CPU time: on a loaded machine the wall time's tail is
  // the scheduler's, the CPU time's is ours.
  std::vector<double> ms, cpu_ms;
  kit::InputEvent key;
  key.type = kit::InputEvent::Type::kKeyDown;
  key.key = kit::Key::kA;
  kit::InputEvent text;
  text.type = kit::InputEvent::Type::kText;
  text.text = typed;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = kolu::bench::ThreadCpuMs();
    frame({key, text});
    cpu_ms.push_back(kolu::bench::ThreadCpuMs() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_ms"] = kolu::bench::Percentile(ms, 0.50);
  state.counters["p99_ms"] = kolu::bench::Percentile(ms, 0.99);
  state.counters["cpu_p50_ms"] = kolu::bench::Percentile(cpu_ms, 0.50);
  state.counters["cpu_p99_ms"] = kolu::bench::Percentile(cpu_ms, 0.99);
  state.counters["bytes"] = static_cast<double>(s.ComposerText.size());
  ImGui::DestroyContext();
}
BENCHMARK_CAPTURE(BM_TypeIntoLargeComposer, ascii, "a")->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK_CAPTURE(BM_TypeIntoLargeComposer, chinese, "字")->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK_CAPTURE(BM_TypeIntoLargeComposer, mention, "@")->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
BENCHMARK_MAIN();
