#pragma once
// The terminal widget: an emulator fed by a byte source (a local shell on a
// pseudo-terminal, or a byte stream the caller holds, such as a remote shell).
// It keeps the screen and scrollback, a viewport offset, a find state and a
// colour theme, and reports what the program does through callbacks. Every
// callback runs on the source's thread after the widget's own lock is
// released, so a callback may call back into the widget.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "terminal/emulator.h"
#include "terminal/grid.h"
#include "terminal/input.h"

namespace kolu::terminal {

// A readable, writable, closable byte stream (a remote shell's channel).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Starts delivering bytes; on_closed runs once when the far end ends.
  virtual Status Start(std::function<void(std::string_view)> on_data, std::function<void()> on_closed) = 0;
  virtual Status Write(std::string_view bytes) = 0;
  // The terminal's new size, for streams that pass it to the far end.
  virtual void Resize(int cols, int rows) { (void)cols, (void)rows; }
  virtual Status Close() = 0;
};

struct TerminalTheme {
  std::string name;
  std::string background;  // "#RRGGBB"
  std::string foreground;
  bool operator==(const TerminalTheme&) const = default;
};

struct WidgetCallbacks {
  // Program output was drawn (for redraw requests).
  std::function<void()> on_output;
  std::function<void(const std::string& title)> on_title;
  // The shell said it is in another folder (OSC 7).
  std::function<void()> on_dir;
  std::function<void(int code)> on_exit;
  std::function<void()> on_bell;
  std::function<void(const std::string& title, const std::string& body)> on_notify;
  std::function<void(const std::string& text)> on_copy;
  std::function<void(const std::string& query, int64_t total, int64_t selected, bool searching)> on_search;
  // True when the link was handled; otherwise the widget would open it.
  std::function<bool(const std::string& link)> on_open_link;
  std::function<bool(const std::vector<std::string>& paths)> on_files_dropped;
  std::function<bool(int steps, bool reset)> on_zoom;
  // A key before it reaches the program (mods: bit 0 shift, bit 1 ctrl, bit 2
  // alt; key: KeyName); true when it was taken.
  std::function<bool(int mods, const std::string& key)> on_key;
};

struct WidgetSettings {
  // Local shell: the program and arguments (empty: $SHELL, else /bin/sh), the
  // folder and environment entries that override the inherited environment.
  std::vector<std::string> command;
  std::string dir;
  std::vector<std::string> env;
  bool shell_integration = false;
  // Byte stream instead of a local shell.
  std::shared_ptr<ByteStream> conn;
  bool resize_by_conn = false;

  int cols = 80;
  int rows = 24;
  // Saved output drawn (never acted on) before the source starts.
  std::string replay;
  size_t scrollback_lines = 10000;
  std::string font_family;
  float font_size = 13;
  TerminalTheme light_theme;
  TerminalTheme dark_theme;
  WidgetCallbacks callbacks;
};

class Widget {
 public:
  // Starts the shell or the stream.
  static Result<std::unique_ptr<Widget>> Create(WidgetSettings settings);
  ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // Stops the source (the shell's process group is hung up, and killed when
  // it outlives the deadline) and waits until no callback runs any more.
  // Never call it from one of the widget's callbacks.
  Status Close();
  Status Close(std::chrono::steady_clock::time_point hangup_deadline);
  // Hangs up the shell's process group without waiting: a caller closing
  // many widgets hangs up all of them first, then closes each.
  void Hangup();

  std::string Title() const;
  std::string WorkingDir() const;  // last OSC 7 report
  std::string ScreenText() const;
  std::string ScrollbackText() const;
  std::vector<std::string> AllLines() const;
  size_t ScrollbackLines() const;
  ScreenCell CellAt(int row, int col) const;
  int Cols() const;
  int Rows() const;

  // Writes bytes to the display as program output. With replay, nothing the
  // bytes ask for acts: no callbacks fire and no replies reach the program.
  void WriteDisplay(std::string_view bytes, bool replay);
  // Queues bytes as typed input for the program.
  Status QueueInput(std::string_view bytes);
  void Paste(std::string_view text);
  void ClearScreen();
  // Sizes above Emulator::kMaxCols x kMaxRows are cut to them.
  void Resize(int cols, int rows);

  // --- what a view needs for a frame ---
  // The version of what ReadGrid would copy; cheap.
  uint64_t GridVersion() const;
  // Copies the viewport, cursor and selection under one lock into out
  // (reusing its storage) unless out.version already equals the current
  // version; true when it copied.
  bool ReadGrid(GridSnapshot& out) const;
  // A key typed in the view: the key hook first, then the program, encoded
  // for the modes it set. True when it was taken.
  bool SendKey(const KeyEvent& key);
  // A mouse event over the viewport: reported to the program when it asked
  // for mouse reports (Shift held keeps it for the view's own selection).
  // False when not reported.
  bool SendMouse(const MouseEvent& event);
  // Selection by the mouse, in viewport cells.
  void StartSelection(int row, int col, GridSelection::Mode mode);
  void ExtendSelection(int row, int col);
  void ClearSelection();
  std::optional<GridSelection> Selection() const;

  void SetFont(std::string family, float size);
  float FontSize() const;
  void SetThemes(TerminalTheme light, TerminalTheme dark);
  std::pair<TerminalTheme, TerminalTheme> Themes() const;

  void StartSearch(const std::string& query);
  void EndSearch();
  void SearchNext();
  void SearchPrevious();

  // The inner emulator's operations (viewport and selection).
  void ScrollToBottom();
  // Scrolls the viewport: a negative delta goes up into the scrollback.
  void ScrollLines(int delta);
  bool AtBottom() const;
  // An override of the selected text (a probe's stand-in for a view).
  void SetSelectionText(std::optional<std::string> text);
  // The override, else the text of the grid selection; false without either.
  std::pair<std::string, bool> SelectionText() const;

  // Simulates a user's drop of files or activation of a link (the view calls these).
  bool DropFiles(const std::vector<std::string>& paths);
  bool OpenLink(const std::string& link);

  // The "done" signal: the process ended or the stream closed.
  bool Done() const;
  // Waits for done; false when stop was requested first.
  bool WaitDone(std::stop_token stop) const;

  pid_t Pid() const;  // of the local shell, else 0

 private:
  struct Impl;
  explicit Widget(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The environment a local shell gets: ours, with each override entry
// replacing the inherited entry of the same name or added at the end.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& overrides);

}  // namespace kolu::terminal
