// Frame time of the chat transcript beside the 8 ms target: a conversation of 2,000 messages
// whose answers carry code blocks, drawn in a 480 by 900 column while an answer streams into it
// at 1 MB/s (a 60 Hz frame gets 1/60 of a megabyte), and while the user scrolls through it.
// Each iteration is one frame; p50 and p99 come from the frames of the run, in wall time and in
// the thread's CPU time (on a loaded machine the wall time's tail is the scheduler's, the CPU
// time's is ours, page faults included). The memory
// counters are what the transcript keeps between frames: the projected rows, the parsed and
// measured answers, and the list's row heights.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <time.h>

#include <algorithm>
#include <chrono>

#include "frame_stats.h"
#include "i18n/i18n.h"
#include "transcript_fixture.h"
#include "ui/agentchat/transcript.h"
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
         "** works. The function below reads the file, checks "
         "the header and returns the `count` of records; see [the notes](https://example.com/n" +
         std::to_string(i) +
         ").\n\n```go\nfunc count(path string) (int, error) {\n\tdata, err := os.ReadFile(path)\n"
         "\tif err != nil {\n\t\treturn 0, err\n\t}\n\treturn bytes.Count(data, []byte(\"\\n\")), nil\n}\n```\n\n"
         "- it reads the whole file\n- it counts line feeds\n";
}

// What a streaming model writes: paragraphs, lists and code, over and over.
class StreamSource {
 public:
  std::string Next(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (pos_ >= piece_.size()) {
        piece_ = Piece(seq_++);
        pos_ = 0;
      }
      size_t take = std::min(n - out.size(), piece_.size() - pos_);
      out.append(piece_, pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  static std::string Piece(int i) {
    switch (i % 3) {
      case 0:
        return "Paragraph " + std::to_string(i) +
               " explains the change in plain words, with *emphasis*, "
               "`inline code` and enough text to wrap over a few lines in a narrow column.\n\n";
      case 1: {
        std::string code = "```cpp\n";
        for (int l = 0; l < 24; ++l)
          code += "  total += weights[" + std::to_string(l) + "] * values[i + " + std::to_string(l) + "];\n";
        return code + "```\n\n";
      }
      default:
        return "1. first point of " + std::to_string(i) + "\n2. second point\n   - nested detail\n\n";
    }
  }
  std::string piece_;
  size_t pos_ = 0;
  int seq_ = 0;
};

size_t StringBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; }

size_t RowBytes(const std::vector<chat::TimelineItem>& rows) {
  size_t n = rows.capacity() * sizeof(chat::TimelineItem);
  for (const chat::TimelineItem& r : rows) {
    n += StringBytes(r.Key) + StringBytes(r.MessageID) + StringBytes(r.Text) + StringBytes(r.Reasoning) +
         StringBytes(r.Error) + r.Tools.capacity() * sizeof(chat::ToolEvent);
  }
  return n;
}

size_t HeightBytes(const kit::ListState& list) {
  size_t n = list.heights.bucket_count() * sizeof(void*);
  for (const auto& [k, v] : list.heights) n += sizeof(k) + sizeof(v) + 2 * sizeof(void*) + StringBytes(k);
  return n + list.index.key_hashes.capacity() * sizeof(size_t) + list.index.extents.size() * 2 * sizeof(double);
}

struct Fixture {
  std::unique_ptr<kit::FontSystem> fonts;
  std::unique_ptr<kit::Ui> ui;
  chat::PaneState state;
  chat::Callbacks cb;
  kolu::theme::Resolved r = kolu::theme::Resolve(true, kolu::theme::Monochrome());
  std::vector<double> frame_ms, frame_cpu_ms;
  kit::Clock::time_point now = kit::Clock::now();

  bool Make(benchmark::State& st) {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    auto f = kit::FontSystem::New(ImGui::GetIO().Fonts);
    if (!f) {
      st.SkipWithError(f.error().Message().c_str());
      return false;
    }
    fonts = std::move(*f);
    ui = std::make_unique<kit::Ui>(fonts.get());
    ImGui::GetIO().DisplaySize = ImVec2(kWidth, kHeight);
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    chat::RegisterTexts();
    kolu::i18n::SetLocale("en");
    kolu::bench::AppendQuestionsAndAnswers(state.Messages, kMessages / 2, AnswerText);
    return true;
  }

  void Frame(std::vector<kit::InputEvent> events = {}) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = kolu::bench::ThreadCpuMs();
    fonts->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {kWidth, kHeight};
    in.now = now;
    in.events = std::move(events);
    ui->BeginFrame(in);
    ui->Box(kit::Style{}.Column().Size(kWidth, kHeight), [&] { chat::RenderTranscriptBody(ui.get(), &state, &cb, r); });
    chat::RenderConfirms(ui.get(), &state, &cb);
    ui->EndFrame();
    ImGui::Render();
    frame_cpu_ms.push_back(kolu::bench::ThreadCpuMs() - c0);
    frame_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    now += std::chrono::microseconds(16667);
  }

  void Report(benchmark::State& st) {
    st.counters["p50_ms"] = kolu::bench::Percentile(frame_ms, 0.50);
    st.counters["p99_ms"] = kolu::bench::Percentile(frame_ms, 0.99);
    st.counters["max_ms"] = kolu::bench::Percentile(frame_ms, 1.0);
    st.counters["cpu_p50_ms"] = kolu::bench::Percentile(frame_cpu_ms, 0.50);
    st.counters["cpu_p99_ms"] = kolu::bench::Percentile(frame_cpu_ms, 0.99);
    st.counters["cpu_max_ms"] = kolu::bench::Percentile(frame_cpu_ms, 1.0);
    chat::TimelineCache& c = chat::TimelineCacheOf(state);
    st.counters["rows"] = static_cast<double>(c.rows.size());
    st.counters["rows_kb"] = static_cast<double>(RowBytes(c.rows)) / 1024;
    // The next storage of a streaming answer's copy, filled ahead of need.
    st.counters["grow_ahead_kb"] = static_cast<double>(c.growth.next.capacity()) / 1024;
    st.counters["markdown_kb"] = static_cast<double>(c.markdown.MemoryBytes()) / 1024;
    st.counters["markdown_entries"] = static_cast<double>(c.markdown.size());
    st.counters["heights_kb"] = static_cast<double>(HeightBytes(state.List)) / 1024;
    st.counters["last_kb"] = static_cast<double>(state.Messages.back().Text.size()) / 1024;
    st.counters["elements"] = static_cast<double>(ui->ElementCount());
  }

  ~Fixture() {
    ui.reset();
    fonts.reset();
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  }
};

// An answer streams at 1 MB/s into the end of the conversation; the list follows it.
void BM_TranscriptStreaming(benchmark::State& st) {
  Fixture f;
  if (!f.Make(st)) return;
  chat::MessageItem live;
  live.ID = "live";
  live.Role = "assistant";
  live.Streaming = true;
  f.state.Messages.push_back(live);
  f.state.IsStreaming = true;
  for (int i = 0; i < 10; ++i) f.Frame();  // glyphs baked, the end reached
  f.frame_ms.clear();
  f.frame_cpu_ms.clear();
  StreamSource source;
  for (auto _ : st) {
    f.state.Messages.back().Text += source.Next(kBytesPerFrame);
    f.Frame();
  }
  f.Report(st);
  st.counters["builds"] = static_cast<double>(f.state.timelineCacheBuilds);
}
BENCHMARK(BM_TranscriptStreaming)->Unit(benchmark::kMillisecond)->Iterations(180);

// The finished conversation scrolled from the end towards the start, three lines a frame.
void BM_TranscriptScrolling(benchmark::State& st) {
  Fixture f;
  if (!f.Make(st)) return;
  for (int i = 0; i < 10; ++i) f.Frame();
  f.frame_ms.clear();
  f.frame_cpu_ms.clear();
  kit::InputEvent move;
  move.type = kit::InputEvent::Type::kMouseMove;
  move.pos = {kWidth / 2, kHeight / 2};
  f.Frame({move});
  for (auto _ : st) {
    kit::InputEvent wheel;
    wheel.type = kit::InputEvent::Type::kWheel;
    wheel.wheel = {0, 3};
    wheel.pos = move.pos;
    f.Frame({wheel});
  }
  f.Report(st);
  st.counters["builds"] = static_cast<double>(f.state.timelineCacheBuilds);
}
BENCHMARK(BM_TranscriptScrolling)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
