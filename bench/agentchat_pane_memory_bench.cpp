// Memory of the chat pane while a long answer streams into a 2,000-message conversation, beside
// the same conversation opened afresh (as after a restart). Each case runs in a child process of
// its own so one case's heap never counts in another's: the streaming child projects the
// engine's snapshot into the pane at 1 MB/s (60 frames/s) until the answer is 3 or 10 MB long,
// then finishes it; the restart child starts with the finished answer. Both draw the pane
// headless, following the end. Reported per case: peak and final resident size (VmHWM, VmRSS),
// the largest heap in use after a frame (mallinfo2), frame wall-time p50/p99 while streaming,
// and the streaming peak over the restart peak (target: at most about 1.5).
//
// Two shapes of answer: "paragraph" is one endless paragraph of 1000-byte pieces, as the
// scripted model server's "stream long" sends; "blocks" is paragraphs, code and lists.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "agentchat/engine/snapshot.h"
#include "app/agent/pane_view.h"
#include "frame_stats.h"
#include "i18n/i18n.h"
#include "transcript_fixture.h"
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

enum class Shape { kParagraph, kBlocks };

std::string AnswerText(int i) {
  return "Here is how **step " + std::to_string(i) +
         "** works. The function below reads the file and returns the `count` of records.\n\n"
         "```go\nfunc count(path string) (int, error) {\n\treturn 0, nil\n}\n```\n";
}

std::string Piece(Shape shape, int i) {
  if (shape == Shape::kParagraph) {
    std::string piece = "piece " + std::to_string(i) + " ";
    piece.resize(1000, static_cast<char>('a' + i % 26));
    return piece;
  }
  return kolu::bench::StreamedAnswerPiece(i);
}

std::string Answer(Shape shape, size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  for (int i = 0; out.size() < bytes; ++i) out += Piece(shape, i);
  out.resize(bytes);
  return out;
}

double HeapInUseMb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

struct Figures {
  double peak_rss_mb = 0, after_rss_mb = 0, heap_peak_mb = 0, heap_after_mb = 0;
  double p50_ms = 0, p99_ms = 0;
  bool ok = false;
  char error[160] = {};
};

// A headless pane: fonts, the toolkit and a 2,000-message conversation.
class PaneHost {
 public:
  bool Make(Figures& f) {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
    if (!fonts) {
      std::snprintf(f.error, sizeof f.error, "%s", fonts.error().Message().c_str());
      return false;
    }
    fonts_ = std::move(*fonts);
    ui_ = std::make_unique<kit::Ui>(fonts_.get());
    ImGui::GetIO().DisplaySize = ImVec2(kWidth, kHeight);
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    chat::RegisterTexts();
    kolu::i18n::SetLocale("en");
    pane.ActiveTabID = "conv";
    pane.ColumnWidth = kWidth;
    chat::ConversationTab tab;
    tab.ID = "conv";
    tab.Title = "Long answer";
    pane.Tabs = {tab};
    kolu::bench::AppendQuestionsAndAnswers(pane.Messages, kMessages / 2, AnswerText);
    return true;
  }

  double Frame() {
    auto t0 = std::chrono::steady_clock::now();
    fonts_->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {kWidth, kHeight};
    in.now = now_;
    ui_->BeginFrame(in);
    ui_->Box(kit::Style{}.Column().Size(kWidth, kHeight), [&] { chat::Pane(ui_.get(), &pane, &cb_); });
    ui_->EndFrame();
    ImGui::Render();
    now_ += std::chrono::microseconds(16667);
    heap_peak_mb = std::max(heap_peak_mb, HeapInUseMb());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  ~PaneHost() {
    ui_.reset();
    fonts_.reset();
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  }

  chat::PaneState pane;
  double heap_peak_mb = 0;

 private:
  std::unique_ptr<kit::FontSystem> fonts_;
  std::unique_ptr<kit::Ui> ui_;
  chat::Callbacks cb_;
  kit::Clock::time_point now_ = kit::Clock::now();
};

void Finish(PaneHost& host, Figures& f) {
  for (int i = 0; i < 10; ++i) host.Frame();
  f.peak_rss_mb = static_cast<double>(kolu::bench::ProcessStatusKb("VmHWM")) / 1024;
  f.after_rss_mb = static_cast<double>(kolu::bench::ProcessStatusKb("VmRSS")) / 1024;
  f.heap_peak_mb = host.heap_peak_mb;
  f.heap_after_mb = HeapInUseMb();
  f.ok = true;
}

// The answer streams in through the application's projection of the engine's snapshots.
Figures Stream(Shape shape, size_t bytes) {
  Figures f;
  PaneHost host;
  if (!host.Make(f)) return f;
  chat::MessageItem live;
  live.ID = "live";
  live.Role = "assistant";
  live.Streaming = true;
  host.pane.Messages.push_back(live);
  host.pane.IsStreaming = true;
  for (int i = 0; i < 10; ++i) host.Frame();
  kolu::app::SnapshotHooks hooks;
  kolu::agentchat::engine::TurnSnapshot snap;
  snap.ConversationID = "conv";
  snap.StreamingOnly = true;
  snap.StreamingMsgID = "live";
  std::vector<double> frame_ms;
  std::string source;
  int piece = 0;
  while (snap.StreamingText.size() < bytes) {
    while (source.size() < kBytesPerFrame) source += Piece(shape, piece++);
    const size_t take = std::min(kBytesPerFrame, bytes - snap.StreamingText.size());
    snap.StreamingText.append(source, 0, take);
    source.erase(0, take);
    kolu::app::ProjectSnapshotIntoPane(snap, host.pane, hooks);
    frame_ms.push_back(host.Frame());
  }
  // The turn ends: the engine's copy goes away and the pane's transcript is read back from the
  // store, as the application does.
  std::string().swap(snap.StreamingText);
  chat::MessageItem& last = host.pane.Messages.back();
  last.Text = std::string(last.Text);
  last.Streaming = false;
  host.pane.IsStreaming = false;
  f.p50_ms = kolu::bench::Percentile(frame_ms, 0.50);
  f.p99_ms = kolu::bench::Percentile(frame_ms, 0.99);
  Finish(host, f);
  return f;
}

// The conversation as it is loaded after a restart: the finished answer is there from the start.
Figures Restart(Shape shape, size_t bytes) {
  Figures f;
  PaneHost host;
  if (!host.Make(f)) return f;
  chat::MessageItem done;
  done.ID = "live";
  done.Role = "assistant";
  done.Text = Answer(shape, bytes);
  host.pane.Messages.push_back(std::move(done));
  Finish(host, f);
  return f;
}

// Runs `fn` in a child process and hands back what it measured.
template <class Fn>
Figures InChild(Fn fn) {
  Figures f;
  int fds[2];
  if (pipe(fds) != 0) return f;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures got = fn();
    ssize_t n = write(fds[1], &got, sizeof got);
    _exit(n == static_cast<ssize_t>(sizeof got) ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    size_t have = 0;
    while (have < sizeof f) {
      ssize_t n = read(fds[0], reinterpret_cast<char*>(&f) + have, sizeof f - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (have != sizeof f) f = Figures{};
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return f;
}

void BM_PaneMemoryLongAnswer(benchmark::State& st) {
  const size_t bytes = static_cast<size_t>(st.range(0)) << 20;
  const Shape shape = st.range(1) == 0 ? Shape::kParagraph : Shape::kBlocks;
  st.SetLabel(shape == Shape::kParagraph ? "paragraph" : "blocks");
  for (auto _ : st) {
    const Figures streamed = InChild([&] { return Stream(shape, bytes); });
    const Figures restarted = InChild([&] { return Restart(shape, bytes); });
    if (!streamed.ok || !restarted.ok) {
      st.SkipWithError(streamed.error[0] != 0    ? streamed.error
                       : restarted.error[0] != 0 ? restarted.error
                                                 : "child failed");
      return;
    }
    st.counters["stream_peak_rss_mb"] = streamed.peak_rss_mb;
    st.counters["stream_after_rss_mb"] = streamed.after_rss_mb;
    st.counters["stream_heap_peak_mb"] = streamed.heap_peak_mb;
    st.counters["stream_heap_after_mb"] = streamed.heap_after_mb;
    st.counters["restart_peak_rss_mb"] = restarted.peak_rss_mb;
    st.counters["restart_after_rss_mb"] = restarted.after_rss_mb;
    st.counters["restart_heap_after_mb"] = restarted.heap_after_mb;
    st.counters["peak_ratio"] = restarted.peak_rss_mb > 0 ? streamed.peak_rss_mb / restarted.peak_rss_mb : 0;
    st.counters["stream_p50_ms"] = streamed.p50_ms;
    st.counters["stream_p99_ms"] = streamed.p99_ms;
  }
}
BENCHMARK(BM_PaneMemoryLongAnswer)
    ->ArgsProduct({{3, 10}, {0, 1}})
    ->ArgNames({"mb", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
