// The widget over a byte stream: output parsed on its own thread, the grid
// copy a view draws from, keys, mouse, paste and selection.
#include "terminal/widget.h"

#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>

#include "terminal/output_pipe.h"

namespace kolu::terminal {
namespace {

using namespace std::chrono_literals;

// A remote shell's channel held by the test: it sends output when told and
// records what the terminal writes back.
class ScriptedStream : public ByteStream {
 public:
  Status Start(std::function<void(std::string_view)> on_data, std::function<void()> on_closed) override {
    std::lock_guard l(mu_);
    on_data_ = std::move(on_data);
    on_closed_ = std::move(on_closed);
    return {};
  }
  Status Write(std::string_view b) override {
    std::lock_guard l(mu_);
    written_.append(b);
    return {};
  }
  Status Close() override { return {}; }
  void Send(std::string_view b) { on_data_(b); }
  void End() { on_closed_(); }
  std::string TakeWritten() {
    std::lock_guard l(mu_);
    return std::exchange(written_, {});
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> on_data_;
  std::function<void()> on_closed_;
  std::string written_;
};

class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }
  void Open(WidgetCallbacks callbacks) {
    stream_ = std::make_shared<ScriptedStream>();
    WidgetSettings s;
    s.conn = stream_;
    s.cols = 20;
    s.rows = 4;
    s.callbacks = std::move(callbacks);
    auto user_output = s.callbacks.on_output;
    s.callbacks.on_output = [this, user_output] {
      if (user_output) user_output();
      std::lock_guard l(mu_);
      ++outputs_;
      cv_.notify_all();
    };
    auto w = Widget::Create(std::move(s));
    ASSERT_TRUE(w) << w.error().Message();
    widget_ = std::move(*w);
  }
  // Sends output and waits until the parser thread has drawn it.
  void Output(std::string_view bytes) {
    uint64_t before = widget_->GridVersion();
    stream_->Send(bytes);
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 5s, [&] { return widget_->GridVersion() != before; }));
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, pred);
  }

  std::shared_ptr<ScriptedStream> stream_;
  std::unique_ptr<Widget> widget_;
  std::mutex mu_;
  std::condition_variable cv_;
  int outputs_ = 0;
};

TEST_F(WidgetTest, StreamOutputSplitInsideSequencesIsNotLost) {
  stream_->Send("\x1b]2;remote ti");
  stream_->Send("tle\x07\x1b]7;file://h/srv/a");
  stream_->Send("pp\x07\xe4\xb8");
  stream_->Send("\xad!");
  ASSERT_TRUE(WaitFor([&] { return widget_->ScreenText() == "\u4e2d!"; })) << widget_->ScreenText();
  EXPECT_EQ(widget_->Title(), "remote title");
  EXPECT_EQ(widget_->WorkingDir(), "/srv/app");
}

TEST_F(WidgetTest, GridCopyIsTakenOnlyWhenSomethingChanged) {
  Output("\x1b[32mok\x1b[0m \u65e5");
  GridSnapshot g;
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_EQ(g.cols, 20);
  EXPECT_EQ(g.rows, 4);
  EXPECT_EQ(g.at(0, 0).ch, U'o');
  EXPECT_EQ(g.at(0, 0).fg, GridColor::Indexed(2));
  EXPECT_EQ(g.at(0, 3).width, 2);
  EXPECT_EQ(g.cursor.col, 5);
  EXPECT_EQ(g.version, widget_->GridVersion());
  EXPECT_FALSE(widget_->ReadGrid(g));  // nothing new: no copy

  g.at(0, 0);  // the copy stays valid on its own
  Output("\r\n1\r\n2\r\n3\r\n4");
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_EQ(g.at(0, 0).ch, U'1');
  widget_->ScrollLines(-1);  // up one line: the view must redraw
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_EQ(g.scroll_offset, 1);
  EXPECT_EQ(g.at(0, 0).ch, U'o');
  // Output while scrolled up keeps the viewport on the same lines.
  Output("\r\n5");
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_EQ(g.scroll_offset, 2);
  EXPECT_EQ(g.at(0, 0).ch, U'o');
}

TEST_F(WidgetTest, SelectionIsCopiedAsTextAndDrawnInTheGrid) {
  Output("first line\r\nsecond \u4e2d\u6587 end");
  widget_->StartSelection(0, 6, GridSelection::kCells);
  widget_->ExtendSelection(1, 8);  // the second half of a wide character
  EXPECT_EQ(widget_->SelectionText(), (std::pair<std::string, bool>("line\nsecond \u4e2d", true)));
  GridSnapshot g;
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_FALSE(g.IsSelected(0, 5));
  EXPECT_TRUE(g.IsSelected(0, 6));
  EXPECT_TRUE(g.IsSelected(1, 0));
  EXPECT_FALSE(g.IsSelected(1, 9));
  EXPECT_FALSE(g.IsSelected(2, 0));

  widget_->StartSelection(1, 1, GridSelection::kWords);
  EXPECT_EQ(widget_->SelectionText().first, "second");
  widget_->ClearSelection();
  EXPECT_FALSE(widget_->SelectionText().second);
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_TRUE(g.selected.empty());
}

TEST_F(WidgetTest, SelectionFollowsScrollingTextAndGoesWhenItsTextChanges) {
  Output("keep me\r\nother");
  widget_->StartSelection(0, 0, GridSelection::kWords);
  widget_->ExtendSelection(0, 5);
  ASSERT_EQ(widget_->SelectionText().first, "keep me");
  // New lines scroll the selected line up and into the scrollback: it stays on its text.
  Output("\r\n1\r\n2\r\n3");
  EXPECT_EQ(widget_->SelectionText(), (std::pair<std::string, bool>("keep me", true)));
  GridSnapshot g;
  widget_->ScrollLines(-1);
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_TRUE(g.IsSelected(0, 0));  // drawn where the text now is
  EXPECT_FALSE(g.IsSelected(1, 0));
  widget_->ScrollToBottom();

  // Output that rewrites a selected line ends the selection: nothing unselected is copied.
  Output("\x1b[H\x1b[2J\r\nfresh");
  widget_->StartSelection(1, 0, GridSelection::kWords);
  ASSERT_EQ(widget_->SelectionText().first, "fresh");
  Output("\x1b[2;1Hstale");
  EXPECT_FALSE(widget_->SelectionText().second);
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_TRUE(g.selected.empty());
}

TEST(WidgetKeys, KeysReachTheProgramInItsModesAndTheHookComesFirst) {
  std::vector<std::pair<int, std::string>> hooked;
  WidgetCallbacks cb;
  cb.on_key = [&](int mods, const std::string& key) {
    hooked.emplace_back(mods, key);
    return mods == 3 && key == "f";
  };
  auto stream = std::make_shared<ScriptedStream>();
  std::mutex mu;
  std::condition_variable cv;
  bool drawn = false;
  cb.on_output = [&] {
    std::lock_guard l(mu);
    drawn = true;
    cv.notify_all();
  };
  WidgetSettings s;
  s.conn = stream;
  s.callbacks = cb;
  auto w = Widget::Create(std::move(s));
  ASSERT_TRUE(w);
  Widget& widget = **w;

  EXPECT_TRUE(widget.SendKey(KeyEvent::Special(Key::kUp)));
  EXPECT_EQ(stream->TakeWritten(), "\x1b[A");
  stream->Send("\x1b[?1h\x1b[?2004h");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return drawn; }));
  }
  EXPECT_TRUE(widget.SendKey(KeyEvent::Special(Key::kUp)));
  EXPECT_TRUE(widget.SendKey(KeyEvent::Char('c', kModCtrl)));
  EXPECT_TRUE(widget.SendKey(KeyEvent::Char('b', kModAlt)));
  EXPECT_EQ(stream->TakeWritten(),
            "\x1bOA\x03\x1b"
            "b");

  // Ctrl+Shift+F is the hook's; the program never sees it.
  EXPECT_TRUE(widget.SendKey(KeyEvent::Char('f', kModCtrl | kModShift)));
  EXPECT_EQ(stream->TakeWritten(), "");
  ASSERT_FALSE(hooked.empty());
  EXPECT_EQ(hooked.back(), (std::pair<int, std::string>(3, "f")));

  // A paste cannot end the bracketed paste early or smuggle escapes in.
  widget.Paste("a\x1b[201~b\x1b[31mc\r\nd");
  EXPECT_EQ(stream->TakeWritten(), "\x1b[200~ab[31mc\rd\x1b[201~");
  widget.Paste("\x1b\x1b[201~");  // nothing left to paste
  EXPECT_EQ(stream->TakeWritten(), "");
}

TEST_F(WidgetTest, MouseGoesToTheProgramOnlyWhenItAskedAndShiftIsUp) {
  MouseEvent click{MouseEvent::kPress, 1, 1, 2, kModNone};
  EXPECT_FALSE(widget_->SendMouse(click));
  Output("\x1b[?1000h\x1b[?1006h");
  GridSnapshot g;
  ASSERT_TRUE(widget_->ReadGrid(g));
  EXPECT_EQ(g.mouse, MouseReporting::kClick);
  EXPECT_TRUE(widget_->SendMouse(click));
  EXPECT_EQ(stream_->TakeWritten(), "\x1b[<0;3;2M");
  click.mods = kModShift;  // Shift selects instead
  EXPECT_FALSE(widget_->SendMouse(click));
  EXPECT_EQ(stream_->TakeWritten(), "");
}

TEST_F(WidgetTest, OversizedResizeIsCut) {
  widget_->Resize(1 << 30, 1 << 30);
  EXPECT_EQ(widget_->Cols(), Emulator::kMaxCols);
  EXPECT_EQ(widget_->Rows(), Emulator::kMaxRows);
}

// A batch far larger than a frame's worth of parsing: the view hears of output while the batch
// is still being parsed, so it can draw the lines already there instead of waiting it out.
TEST_F(WidgetTest, ALongBatchReportsOutputBeforeItIsAllParsed) {
  std::vector<std::string> seen;
  WidgetCallbacks cb;
  cb.on_output = [&] { seen.push_back(widget_->ScreenText()); };
  Open(std::move(cb));
  std::string batch;
  for (int i = 0; i < 300000; ++i) batch += "\r\nline " + std::to_string(i);
  widget_->WriteDisplay(batch, false);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().find("line 299999"), std::string::npos) << seen.front();
  EXPECT_NE(seen.back().find("line 299999"), std::string::npos) << seen.back();
}

TEST_F(WidgetTest, DoneComesAfterTheLastOutputIsParsed) {
  stream_->Send("last words");
  stream_->End();
  ASSERT_TRUE(widget_->WaitDone(std::stop_token{}));
  EXPECT_EQ(widget_->ScreenText(), "last words");
}

// A program that floods the terminal keeps the pty from ever running dry
// while the parser is behind: a key typed meanwhile must still reach it.
TEST(WidgetShell, KeysReachAProgramFloodingTheTerminal) {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::atomic<Widget*> self{nullptr};
  std::atomic<size_t> lines{0};
  WidgetSettings s;
  s.command = {"/bin/sh", "-c",
               "stty -echo; yes flooding the terminal with text & read line; kill $!; wait; echo \"got:$line\""};
  // A view reading the whole scrollback after every slice: a parser far slower than the program.
  s.callbacks.on_output = [&] {
    if (Widget* w = self.load()) lines = w->AllLines().size();
    cv.notify_all();
  };
  s.callbacks.on_exit = [&](int) {
    std::lock_guard l(mu);
    exited = true;
    cv.notify_all();
  };
  auto w = Widget::Create(std::move(s));
  ASSERT_TRUE(w) << w.error().Message();
  self = w->get();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return lines > 2000; }));
  ASSERT_TRUE((*w)->QueueInput("abc\r"));
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return exited; })) << "the key never reached the program";
  l.unlock();
  self = nullptr;
  EXPECT_NE((*w)->ScreenText().find("got:abc"), std::string::npos) << (*w)->ScreenText();
}

// ---------------------------------------------------------------- output pipe

TEST(OutputPipe, ParsesInOrderEndsLastAndHoldsAFastSourceBack) {
  std::mutex mu;
  std::string parsed;
  std::promise<void> release_sink;
  std::shared_future<void> released = release_sink.get_future().share();
  std::latch first_batch(1);
  std::promise<std::string> ended;
  bool first = true;
  OutputPipe pipe(
      [&](std::string_view b) {
        if (first) {
          first = false;
          first_batch.count_down();
          released.wait();
        }
        std::lock_guard l(mu);
        parsed.append(b);
      },
      [&](int code) {
        std::lock_guard l(mu);
        ended.set_value(parsed + "|" + std::to_string(code));
      },
      /*capacity=*/8);
  ASSERT_TRUE(pipe.Push("aaaa"));
  first_batch.wait();                  // the parser holds "aaaa" and is busy
  ASSERT_TRUE(pipe.Push("bbbbbbbb"));  // fills the buffer
  auto blocked = std::async(std::launch::async, [&] { return pipe.Push("cc"); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);  // no room: the source waits
  release_sink.set_value();
  EXPECT_TRUE(blocked.get());
  pipe.Finish(7);
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "aaaabbbbbbbbcc|7");
  EXPECT_FALSE(pipe.Push("late"));
}

TEST(OutputPipe, CloseReleasesAWaitingSource) {
  std::promise<void> release_sink;
  std::shared_future<void> released = release_sink.get_future().share();
  std::latch busy(1);
  OutputPipe pipe(
      [&](std::string_view) {
        busy.count_down();
        released.wait();
      },
      nullptr, /*capacity=*/4);
  ASSERT_TRUE(pipe.Push("1234"));
  busy.wait();
  ASSERT_TRUE(pipe.Push("5678"));
  auto blocked = std::async(std::launch::async, [&] { return pipe.Push("9"); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  std::thread closer([&] { pipe.Close(); });
  EXPECT_FALSE(blocked.get());  // dropped, not stuck
  release_sink.set_value();
  closer.join();
}

}  // namespace
}  // namespace kolu::terminal
