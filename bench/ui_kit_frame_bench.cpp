// Frame time of the view toolkit: a tree of 5,000 elements built, laid out and painted per
// frame with a real ImGui context and font atlas, no renderer; and the cost of a frame that
// shows one new Chinese character.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>

#include "base/text.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"
#include "ui/kit/widgets.h"

namespace kit = kolu::ui::kit;

namespace {

// Window root + scroll column + 416 rows × 12 elements (row, 2 boxes, 3 texts, pill box and
// text, 2 spacers, button box and text) = 4,994 elements.
void BuildTree(kit::Ui& ui, int rows) {
  kit::TextStyle ts;
  ts.size = 12;
  kit::TextStyle dim = ts;
  dim.color = kit::Color::RGB(0x999999);
  ui.Box(kit::Style{}.Key("bench-root").Fill().ScrollY().Gap(2), [&] {
    for (int i = 0; i < rows; ++i) {
      std::string id = std::to_string(i);
      kit::Style row = kit::Style{}.Row().Gap(6).Pad(2, 8).AlignItems(kit::Align::kCenter).NoShrink();
      row.key = "row-" + id;
      row.role = "row";
      row.interactive = true;
      ui.Box(row, [&] {
        ui.Spacer(kit::Style{}.Size(14, 14).Bg(kit::Color::RGB(0x3b82f6)).Radius(3));
        ui.Spacer(kit::Style{}.Size(8, 8).Bg(kit::Color::RGB(0x22c55e)).Radius(4));
        ui.Text("Workspace " + id, ts, kit::Style{}.MinW(0));
        ui.Text("~/src/project-" + id + "/main", dim, kit::Style{}.Grow().MinW(0));
        kit::Pill(ui, "main", kit::Color::RGB(0xffffff), kit::Color::RGB(0x444444));
        ui.Spacer(kit::Style{}.W(4));
        ui.Text("3m", dim);
        ui.Spacer(kit::Style{}.W(4));
        kit::ButtonOptions b;
        b.key = "row-" + id + "-x";
        b.label = "\xC3\x97";
        b.style = kit::Style{}.Size(20, 20).Pad(0);
        kit::Button(ui, b);
      });
    }
  });
}

void BM_Frame5000Elements(benchmark::State& state) {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
  if (!fonts) {
    state.SkipWithError(fonts.error().Message().c_str());
    return;
  }
  kit::Ui ui(fonts->get());
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1440, 900);
  io.DeltaTime = 1.0f / 60;
  auto frame = [&] {
    (*fonts)->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {1440, 900};
    ui.BeginFrame(in);
    BuildTree(ui, 416);
    ui.EndFrame();
    ImGui::Render();
  };
  for (int i = 0; i < 3; ++i) frame();  // glyphs baked, caches warm
  state.counters["elements"] = static_cast<double>(ui.ElementCount());
  for (auto _ : state) frame();
  ImGui::DestroyContext();
}
BENCHMARK(BM_Frame5000Elements)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A reply streaming Chinese: 3,000 distinct characters already shown, then one new character
// per frame. Reports the time of such a frame and the glyph pixels uploaded for it.
void BM_NewCjkCharacterPerFrame(benchmark::State& state) {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  uint64_t uploaded = 0;
  kit::GlyphTextures textures;
  textures.create = [](int, int, bool) { return reinterpret_cast<void*>(1); };
  textures.update = [&](void*, bool color, int, int, int w, int h, const uint8_t*, int) {
    uploaded += static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * (color ? 4 : 1);
  };
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts, {}, textures);
  if (!fonts) {
    state.SkipWithError(fonts.error().Message().c_str());
    return;
  }
  kit::Ui ui(fonts->get());
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1440, 900);
  io.DeltaTime = 1.0f / 60;
  std::string shown;
  char32_t next = 0x4E00;
  auto frame = [&] {
    (*fonts)->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {1440, 900};
    ui.BeginFrame(in);
    kit::TextStyle ts;
    ts.max_lines = 0;
    ui.Text(shown, ts, kit::Style{}.W(1400));
    ui.EndFrame();
    (*fonts)->UploadGlyphs();
    ImGui::Render();
  };
  for (int i = 0; i < 3000; ++i) kolu::base::AppendUTF8(shown, next++);
  while ((*fonts)->HasPendingWork() || uploaded == 0) frame();
  uploaded = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    kolu::base::AppendUTF8(shown, next++);
    frame();
    ++frames;
  }
  state.counters["uploaded_bytes_per_frame"] = static_cast<double>(uploaded) / static_cast<double>(frames);
  ImGui::DestroyContext();
}
BENCHMARK(BM_NewCjkCharacterPerFrame)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

// A virtual list of 1M rows of measured (variable) height, scrolled to the middle: the frame
// should cost what the visible rows cost, not the row count.
void BM_VirtualListMillionRows(benchmark::State& state) {
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
  if (!fonts) {
    state.SkipWithError(fonts.error().Message().c_str());
    return;
  }
  kit::Ui ui(fonts->get());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // a benchmark leaves no files behind
  io.DisplaySize = ImVec2(1440, 900);
  io.DeltaTime = 1.0f / 60;
  const size_t count = static_cast<size_t>(state.range(0));
  kit::ListState list;
  list.scroll = 14'000'000;
  kit::TextStyle ts;
  ts.size = 12;
  auto frame = [&] {
    (*fonts)->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {1440, 900};
    ui.BeginFrame(in);
    kit::VirtualListOptions o;
    o.key = "bench-list";
    o.style = kit::Style{}.Fill();
    o.estimated_row_height = 28;
    ui.VirtualList(
        list, o, count, [](size_t i) { return "m" + std::to_string(i); },
        [&](size_t i) { ui.Text("Message " + std::to_string(i), ts, kit::Style{}.H(i % 3 == 0 ? 40 : 24)); });
    ui.EndFrame();
    ImGui::Render();
  };
  for (int i = 0; i < 3; ++i) frame();  // rows measured, caches warm
  for (auto _ : state) frame();
  ImGui::DestroyContext();
}
BENCHMARK(BM_VirtualListMillionRows)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
