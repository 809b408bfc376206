#include "terminal/widget.h"

#include <unistd.h>

#include <atomic>

#include "base/text.h"
#include "platform/pty/pty.h"
#include "terminal/emulator.h"
#include "terminal/output_pipe.h"

extern char** environ;

namespace kolu::terminal {

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& overrides) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  std::vector<bool> used(overrides.size(), false);
  for (const auto& entry : inherited) {
    std::string name = name_of(entry);
    bool replaced = false;
    for (size_t i = 0; i < overrides.size(); ++i) {
      if (name_of(overrides[i]) == name) {
        if (!used[i]) out.push_back(overrides[i]);
        used[i] = true;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(entry);
  }
  for (size_t i = 0; i < overrides.size(); ++i) {
    if (!used[i]) out.push_back(overrides[i]);
  }
  return out;
}

struct Widget::Impl {
  mutable std::mutex mu;
  // Callers other than the parser waiting for mu: the parser lets them in
  // between its slices (a mutex alone would let it take the lock back
  // at once, slice after slice, and a view would wait out the whole stream).
  mutable std::atomic<int> waiting{0};
  mutable std::condition_variable done_cv;
  WidgetCallbacks callbacks;
  std::unique_ptr<Emulator> emu;
  std::unique_ptr<pty::Pty> pty;
  std::shared_ptr<ByteStream> conn;
  // The source's output on its way to the parser thread.
  std::shared_ptr<OutputPipe> pipe;
  bool resize_by_conn = false;
  bool done = false;
  bool closed = false;
  std::string font_family;
  float font_size = 13;
  TerminalTheme light, dark;
  // Lines scrolled up from the newest one.
  int scroll_offset = 0;
  std::optional<std::string> selection;
  std::optional<GridSelection> grid_selection;
  uint64_t selection_stamp = 0;  // the grid's change stamp when the selection was made
  // Changes of the viewport and selection, added to the emulator's version.
  uint64_t view_changes = 0;
  // Find: the query and the matching line numbers over AllLines.
  std::string search_query;
  std::vector<size_t> matches;
  int64_t selected_match = -1;

  // Replies made before Create has stored the pty (its reader starts first).
  std::string early_replies;

  // The source may keep its callbacks (and so the pipe) after a failed
  // start: the parser thread must stop with the widget all the same.
  ~Impl() {
    if (pipe) pipe->Close();
  }

  void SendToSource(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!pty && !conn) {
      early_replies.append(bytes);
    } else if (pty) {
      (void)pty->Write(bytes);
    } else if (conn) {
      (void)conn->Write(bytes);
    }
  }

  // Output is parsed in slices, each under the lock on its own, so a view
  // copying the grid or a key typed meanwhile waits for one slice at most.
  static constexpr size_t kSliceBytes = 64 * 1024;

  std::unique_lock<std::mutex> Lock() const {
    waiting.fetch_add(1);
    std::unique_lock lock(mu);
    if (waiting.fetch_sub(1) == 1) waiting.notify_all();
    return lock;
  }

  // The parser's turn: after whoever waits for the lock had it.
  void YieldToWaiting() const {
    for (int n = waiting.load(); n > 0; n = waiting.load()) waiting.wait(n);
  }

  void OnOutput(std::string_view bytes, bool replay) {
    EmulatorEvents events;
    std::string replies;
    bool wrote = false;
    for (size_t at = 0; at < bytes.size(); at += kSliceBytes) {
      std::string_view slice = bytes.substr(at, kSliceBytes);
      YieldToWaiting();
      {
        std::lock_guard lock(mu);
        if (closed && !replay) break;
        wrote = true;
        int64_t pushed = emu->LinesPushed();
        if (replay) {
          emu->Replay(slice);
        } else {
          replies.clear();
          emu->Write(slice, &events, &replies);
          if (!replies.empty()) SendToSource(replies);
        }
        // A viewport scrolled up stays on the lines it shows.
        if (scroll_offset > 0) {
          int max = static_cast<int>(emu->ScrollbackLines());
          scroll_offset = static_cast<int>(std::min<int64_t>(max, scroll_offset + (emu->LinesPushed() - pushed)));
        }
        DropChangedSelectionLocked();
      }
      // Told after every slice, not once per batch: a batch of a fast stream takes far longer
      // than a frame to parse, and the view would show nothing new until it ended.
      if (callbacks.on_output) callbacks.on_output();
    }
    if (!wrote) return;
    if (replay || events.empty()) return;
    if (events.title_changed && callbacks.on_title) callbacks.on_title(events.title);
    if (events.dir_changed && callbacks.on_dir) callbacks.on_dir();
    for (const auto& sig : events.signals) {
      if (sig.bell && callbacks.on_bell) callbacks.on_bell();
      if (!sig.bell && callbacks.on_notify) callbacks.on_notify(sig.title, sig.body);
    }
  }

  // A selection follows its lines while output scrolls them; once output
  // rewrites one of them (or it leaves the scrollback) the selection is gone,
  // so a copy never takes text that was not selected.
  void DropChangedSelectionLocked() {
    if (!grid_selection) return;
    auto [first, last] = emu->SelectionBounds(*grid_selection);
    if (!emu->LinesChangedSince(first.line, last.line, selection_stamp)) return;
    grid_selection.reset();
    ++view_changes;
  }

  void OnDone(int code) {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    done_cv.notify_all();
    if (callbacks.on_exit) callbacks.on_exit(code);
  }

  uint64_t VersionLocked() const { return emu->Version() + view_changes; }

  void ReportSearch() {
    int64_t total = 0, selected = -1;
    std::string query;
    {
      std::lock_guard lock(mu);
      total = static_cast<int64_t>(matches.size());
      selected = selected_match;
      query = search_query;
    }
    if (callbacks.on_search) callbacks.on_search(query, total, selected, false);
  }
};

Widget::Widget(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Widget::~Widget() { (void)Close(); }

Result<std::unique_ptr<Widget>> Widget::Create(WidgetSettings settings) {
  auto impl = std::make_shared<Impl>();
  impl->callbacks = std::move(settings.callbacks);
  impl->emu = std::make_unique<Emulator>(settings.cols, settings.rows, settings.scrollback_lines);
  if (!settings.replay.empty()) impl->emu->Replay(settings.replay);
  impl->font_family = std::move(settings.font_family);
  impl->font_size = settings.font_size;
  impl->light = std::move(settings.light_theme);
  impl->dark = std::move(settings.dark_theme);
  impl->resize_by_conn = settings.resize_by_conn;
  // Weak: the owner may drop the widget from inside one of these calls;
  // the lock keeps it alive until the call returns.
  std::weak_ptr<Impl> weak = impl;
  impl->pipe = std::make_shared<OutputPipe>(
      [weak](std::string_view b) {
        if (auto self = weak.lock()) self->OnOutput(b, false);
      },
      [weak](int code) {
        if (auto self = weak.lock()) self->OnDone(code);
      });
  // The source's thread only queues; it shares the pipe, which may outlive
  // the widget when a killed child is left to be reaped.
  std::shared_ptr<OutputPipe> pipe = impl->pipe;
  if (settings.conn) {
    impl->conn = settings.conn;
    if (auto st = impl->conn->Start([pipe](std::string_view b) { pipe->Push(b); }, [pipe] { pipe->Finish(0); }); !st) {
      return std::unexpected(st.error().Wrap("terminal: attach stream"));
    }
    if (impl->resize_by_conn) impl->conn->Resize(settings.cols, settings.rows);
  } else {
    std::vector<std::string> inherited;
    for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
    pty::SpawnOptions opts;
    opts.argv = settings.command;
    if (opts.argv.empty()) {
      const char* shell = ::getenv("SHELL");
      opts.argv = {shell && *shell ? shell : "/bin/sh"};
    }
    opts.dir = settings.dir;
    opts.env = MergeEnvironment(inherited, settings.env);
    opts.cols = std::clamp(settings.cols, 1, Emulator::kMaxCols);
    opts.rows = std::clamp(settings.rows, 1, Emulator::kMaxRows);
    auto p = pty::Pty::Spawn(opts,
                             {[pipe](std::string_view b) { pipe->Push(b); }, [pipe](int code) { pipe->Finish(code); }});
    if (!p) return std::unexpected(p.error().Wrap("terminal: start shell"));
    std::lock_guard lock(impl->mu);
    impl->pty = std::move(*p);
    impl->SendToSource(std::exchange(impl->early_replies, {}));
  }
  return std::unique_ptr<Widget>(new Widget(std::move(impl)));
}

Status Widget::Close() { return Close(std::chrono::steady_clock::now() + pty::kHangupGrace); }

void Widget::Hangup() {
  auto lock = impl_->Lock();
  if (!impl_->closed && impl_->pty) impl_->pty->Hangup();
}

Status Widget::Close(std::chrono::steady_clock::time_point hangup_deadline) {
  std::unique_ptr<pty::Pty> p;
  std::shared_ptr<ByteStream> c;
  {
    auto lock = impl_->Lock();
    if (impl_->closed) return {};
    impl_->closed = true;
    p = std::move(impl_->pty);
    c = std::move(impl_->conn);
  }
  // The pipe first: a reader waiting for room is released, so the pty's
  // thread keeps draining while the child goes.
  impl_->pipe->Close();
  if (p) p->Close(hangup_deadline);
  Status st;
  if (c) st = c->Close();
  {
    auto lock = impl_->Lock();
    impl_->done = true;
  }
  impl_->done_cv.notify_all();
  return st;
}

std::string Widget::Title() const {
  auto lock = impl_->Lock();
  return impl_->emu->Title();
}

std::string Widget::WorkingDir() const {
  auto lock = impl_->Lock();
  return impl_->emu->WorkingDir();
}

std::string Widget::ScreenText() const {
  auto lock = impl_->Lock();
  return impl_->emu->ScreenText();
}

std::string Widget::ScrollbackText() const {
  auto lock = impl_->Lock();
  return impl_->emu->ScrollbackText();
}

std::vector<std::string> Widget::AllLines() const {
  auto lock = impl_->Lock();
  return impl_->emu->AllLines();
}

size_t Widget::ScrollbackLines() const {
  auto lock = impl_->Lock();
  return impl_->emu->ScrollbackLines();
}

ScreenCell Widget::CellAt(int row, int col) const {
  auto lock = impl_->Lock();
  return impl_->emu->CellAt(row, col);
}

int Widget::Cols() const {
  auto lock = impl_->Lock();
  return impl_->emu->Cols();
}

int Widget::Rows() const {
  auto lock = impl_->Lock();
  return impl_->emu->Rows();
}

void Widget::WriteDisplay(std::string_view bytes, bool replay) {
  if (bytes.empty()) return;
  impl_->OnOutput(bytes, replay);
}

Status Widget::QueueInput(std::string_view bytes) {
  auto lock = impl_->Lock();
  if (impl_->closed) return Fail("terminal: widget closed");
  if (impl_->pty) return impl_->pty->Write(bytes);
  if (impl_->conn) return impl_->conn->Write(bytes);
  return Fail("terminal: no input");
}

void Widget::Paste(std::string_view text) {
  if (text.empty()) return;
  // Pasted text is text: no ESC reaches the program, so it can neither end
  // a bracketed paste early nor send escape sequences of its own.
  static constexpr std::string_view kPasteEnd = "\x1b[201~";
  std::string body;
  body.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with(kPasteEnd)) {
      i += kPasteEnd.size() - 1;
      continue;
    }
    if (text[i] == '\x1b') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    body.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  if (body.empty()) return;
  auto lock = impl_->Lock();
  if (impl_->closed) return;
  std::string out = impl_->emu->PasteMarker(true) + body + impl_->emu->PasteMarker(false);
  impl_->SendToSource(out);
  impl_->scroll_offset = 0;
}

void Widget::ClearScreen() {
  auto lock = impl_->Lock();
  impl_->emu->ClearScreen();
}

void Widget::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  cols = std::min(cols, Emulator::kMaxCols);
  rows = std::min(rows, Emulator::kMaxRows);
  std::shared_ptr<ByteStream> c;
  {
    auto lock = impl_->Lock();
    impl_->grid_selection.reset();
    impl_->emu->Resize(cols, rows);
    if (impl_->pty) (void)impl_->pty->Resize(cols, rows);
    if (impl_->conn && impl_->resize_by_conn) c = impl_->conn;
  }
  if (c) c->Resize(cols, rows);
}

void Widget::SetFont(std::string family, float size) {
  auto lock = impl_->Lock();
  impl_->font_family = std::move(family);
  impl_->font_size = size;
}

float Widget::FontSize() const {
  auto lock = impl_->Lock();
  return impl_->font_size;
}

void Widget::SetThemes(TerminalTheme light, TerminalTheme dark) {
  auto lock = impl_->Lock();
  impl_->light = std::move(light);
  impl_->dark = std::move(dark);
}

std::pair<TerminalTheme, TerminalTheme> Widget::Themes() const {
  auto lock = impl_->Lock();
  return {impl_->light, impl_->dark};
}

void Widget::StartSearch(const std::string& query) {
  {
    auto lock = impl_->Lock();
    impl_->search_query = query;
    impl_->matches.clear();
    std::string needle = base::ToLowerASCII(query);
    auto lines = impl_->emu->AllLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!needle.empty() && base::ToLowerASCII(lines[i]).find(needle) != std::string::npos) {
        impl_->matches.push_back(i);
      }
    }
    // Start at the newest match, as a search from the bottom does.
    impl_->selected_match = impl_->matches.empty() ? -1 : static_cast<int64_t>(impl_->matches.size()) - 1;
  }
  impl_->ReportSearch();
}

void Widget::EndSearch() {
  {
    auto lock = impl_->Lock();
    impl_->search_query.clear();
    impl_->matches.clear();
    impl_->selected_match = -1;
  }
  impl_->ReportSearch();
}

void Widget::SearchNext() {
  {
    auto lock = impl_->Lock();
    if (impl_->matches.empty()) return;
    impl_->selected_match = (impl_->selected_match + 1) % static_cast<int64_t>(impl_->matches.size());
  }
  impl_->ReportSearch();
}

void Widget::SearchPrevious() {
  {
    auto lock = impl_->Lock();
    if (impl_->matches.empty()) return;
    int64_t n = static_cast<int64_t>(impl_->matches.size());
    impl_->selected_match = (impl_->selected_match - 1 + n) % n;
  }
  impl_->ReportSearch();
}

void Widget::ScrollToBottom() {
  auto lock = impl_->Lock();
  impl_->scroll_offset = 0;
  ++impl_->view_changes;
}

void Widget::ScrollLines(int delta) {
  auto lock = impl_->Lock();
  int max = static_cast<int>(impl_->emu->ScrollbackLines());
  impl_->scroll_offset = std::clamp(impl_->scroll_offset - delta, 0, max);
  ++impl_->view_changes;
}

uint64_t Widget::GridVersion() const {
  auto lock = impl_->Lock();
  return impl_->VersionLocked();
}

bool Widget::ReadGrid(GridSnapshot& out) const {
  auto lock = impl_->Lock();
  uint64_t version = impl_->VersionLocked();
  if (out.version == version && out.cols > 0) return false;
  impl_->emu->FillGrid(out, impl_->scroll_offset);
  out.version = version;
  if (impl_->grid_selection) out.selected = impl_->emu->SelectionSpans(*impl_->grid_selection, out.scroll_offset);
  return true;
}

bool Widget::SendKey(const KeyEvent& key) {
  if (impl_->callbacks.on_key) {
    int mods = (key.mods & kModShift ? 1 : 0) | (key.mods & kModCtrl ? 2 : 0) | (key.mods & kModAlt ? 4 : 0);
    if (impl_->callbacks.on_key(mods, KeyName(key))) return true;
  }
  auto lock = impl_->Lock();
  if (impl_->closed) return false;
  std::string bytes = impl_->emu->EncodeKey(key);
  if (bytes.empty()) return false;
  impl_->SendToSource(bytes);
  if (impl_->scroll_offset != 0) {
    impl_->scroll_offset = 0;
    ++impl_->view_changes;
  }
  return true;
}

bool Widget::SendMouse(const MouseEvent& event) {
  if (event.mods & kModShift) return false;
  auto lock = impl_->Lock();
  if (impl_->closed || impl_->emu->GetMouseReporting() == MouseReporting::kNone) return false;
  MouseEvent on_screen = event;
  on_screen.row -= impl_->scroll_offset;  // the program knows only its screen
  if (on_screen.row < 0) return false;
  std::string bytes = impl_->emu->EncodeMouse(on_screen);
  // A report the mode leaves out (a move without drag reports) still
  // belongs to the program, not to the view's selection.
  impl_->SendToSource(bytes);
  return true;
}

void Widget::StartSelection(int row, int col, GridSelection::Mode mode) {
  auto lock = impl_->Lock();
  GridPoint p = impl_->emu->PointAt(row, col, impl_->scroll_offset);
  impl_->grid_selection = GridSelection{p, p, mode};
  impl_->selection_stamp = impl_->emu->ChangeStamp();
  ++impl_->view_changes;
}

void Widget::ExtendSelection(int row, int col) {
  auto lock = impl_->Lock();
  if (!impl_->grid_selection) return;
  impl_->grid_selection->head = impl_->emu->PointAt(row, col, impl_->scroll_offset);
  impl_->selection_stamp = impl_->emu->ChangeStamp();
  ++impl_->view_changes;
}

void Widget::ClearSelection() {
  auto lock = impl_->Lock();
  if (!impl_->grid_selection) return;
  impl_->grid_selection.reset();
  ++impl_->view_changes;
}

std::optional<GridSelection> Widget::Selection() const {
  auto lock = impl_->Lock();
  return impl_->grid_selection;
}

bool Widget::AtBottom() const {
  auto lock = impl_->Lock();
  return impl_->scroll_offset == 0;
}

void Widget::SetSelectionText(std::optional<std::string> text) {
  auto lock = impl_->Lock();
  impl_->selection = std::move(text);
}

std::pair<std::string, bool> Widget::SelectionText() const {
  auto lock = impl_->Lock();
  if (impl_->selection) return {*impl_->selection, true};
  if (impl_->grid_selection) return {impl_->emu->SelectionText(*impl_->grid_selection), true};
  return {"", false};
}

bool Widget::DropFiles(const std::vector<std::string>& paths) {
  return impl_->callbacks.on_files_dropped && impl_->callbacks.on_files_dropped(paths);
}

bool Widget::OpenLink(const std::string& link) {
  return impl_->callbacks.on_open_link && impl_->callbacks.on_open_link(link);
}

bool Widget::Done() const {
  auto lock = impl_->Lock();
  return impl_->done;
}

bool Widget::WaitDone(std::stop_token stop) const {
  // Registered before the lock is taken: it may run at once.
  std::stop_callback wake(stop, [this] {
    auto lock = impl_->Lock();
    impl_->done_cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->done_cv.wait(lock, [&] { return impl_->done || stop.stop_requested(); });
  return impl_->done;
}

pid_t Widget::Pid() const {
  auto lock = impl_->Lock();
  return impl_->pty ? impl_->pty->Pid() : 0;
}

}  // namespace kolu::terminal
