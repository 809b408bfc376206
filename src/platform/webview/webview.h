#pragma once
// One page of the program's Chromium: a target attached over the DevTools pipe. It loads, moves
// through its history, evaluates scripts with a deadline (a script still running then is
// terminated), captures itself as PNG, streams its frames (screencast) for the view to draw, takes
// mouse, wheel and key input, and reports its navigation events. History, URL, title and loading
// state are kept from the events, so reading them never waits on the page.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kolu::webview {

class Chromium;

// Why a page is no longer live, in rising weight: its target went away, its renderer died (the
// target stays, showing nothing), or the whole browser ended.
enum class PageEnd { kLive, kClosed, kCrashed, kBrowserEnded };

// Page events. Handlers run on the browser's event threads: ended and will_navigate beside the
// others, never behind a handler that waits on the page. will_navigate answers whether to cancel.
// Loads the program issues itself (Load) are not reported to will_navigate.
// A dialog the page opened (alert, confirm, prompt, or the leave-page question "beforeunload"):
// the page stops until someone answers it.
struct Dialog {
  std::string type, message, default_prompt;
};
// The code of a call refused or released because the page waits on a dialog.
inline constexpr std::string_view kDialogOpen = "dialog_open";

struct Events {
  std::function<bool(const std::string& url)> will_navigate;
  // A page asked for a new window; none is opened. user_gesture: it came from the user's click
  // or key (a script opening one by itself has none).
  std::function<void(const std::string& url, bool user_gesture)> new_window;
  // A dialog opened (told on the urgent thread); without a handler an alert is acknowledged and
  // every other dialog declined, never answered yes on the user's behalf.
  std::function<void(const Dialog& dialog)> dialog_opened;
  std::function<void()> dialog_closed;
  std::function<void()> document_ready;
  std::function<void(const std::string& title)> title_updated;
  std::function<void()> load_finished;
  std::function<void(const std::string& url, int code, const std::string& description)> load_failed;
  // The page ended without the program closing it: told once, and again when an ended page turns
  // out to have crashed.
  std::function<void(PageEnd why)> ended;
};

struct Frame {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, top row first
  uint64_t seq = 0;
  // Viewport pixels per frame pixel: a zoomed page streams its frames at its layout size, which
  // is drawn this much larger to fill the viewport.
  double scale = 1.0;
};

struct FindResult {
  int matches = 0;
  int active = 0;
};

enum class MouseButton { kNone, kLeft, kMiddle, kRight };
enum class MouseAction { kMove, kPress, kRelease };
// Modifier bits as the protocol counts them.
inline constexpr int kModAlt = 1, kModCtrl = 2, kModMeta = 4, kModShift = 8;

// Deadline of the page queries the view makes while drawing.
inline constexpr auto kQuickCall = std::chrono::milliseconds(2000);

class WebView {
 public:
  ~WebView();  // closes the target
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // False once the target is gone (closed, crashed, or the browser ended).
  bool Alive() const;
  PageEnd Ended() const;
  const std::string& TargetID() const;

  void SetEvents(Events events);
  // Told when a new frame is ready for LatestFrame (the view asks for a redraw).
  void SetFrameHandler(std::function<void()> handler);

  Status Load(const std::string& url);
  Status Reload();
  Status Stop();
  Status Back();
  Status Forward();
  bool CanGoBack() const;
  bool CanGoForward() const;
  bool IsLoading() const;
  std::string URL() const;
  std::string Title() const;
  double Zoom() const;
  Status SetZoom(double factor);

  // This engine has no find-in-page over the protocol: Find fails, and callers use their script
  // fallback.
  Result<FindResult> Find(const std::string& text, bool match_case, bool backward, bool find_next);
  void StopFind();

  // Evaluates a script expression and returns its value decoded from JSON (null for undefined).
  // A script that has not answered by the deadline, or when stop is requested, is terminated and
  // the call fails with kTimeout / kCanceled.
  // user_gesture: the script runs as if the user had just clicked (pop-ups, the leave-page
  // question); only for scripts that stand for the user's own input.
  Result<nlohmann::json> Eval(const std::string& script, std::chrono::milliseconds deadline, std::stop_token stop = {},
                              bool user_gesture = false);
  Result<std::string> CapturePNG();
  // The dialog the page waits on, if any. While one is open every call but its answer fails at
  // once with kDialogOpen, and calls already waiting are released with it.
  std::optional<Dialog> PendingDialog() const;
  void AnswerDialog(bool accept, const std::string& prompt_text = {});

  // Runs the script in every new document of the page before the page's own scripts.
  Status AddInitScript(const std::string& script);
  // Needs the DevTools front-end over an HTTP port, which this pipe-only browser does not open.
  Status ToggleDevTools();

  // Viewport in pixels; the page lays out at size / zoom.
  void Resize(int width, int height);
  // Starts (or restarts) the frame stream at the current size.
  void StartFrames();
  void StopFrames();
  bool Streaming() const;
  // The drawer says it showed the page this frame. A stream nobody has shown for a second stops
  // by itself (a hidden tab costs nothing); the drawer starts it again when it shows the page.
  void FramesShown();
  // Copies the newest frame into out when it is newer than have_seq.
  bool LatestFrame(uint64_t have_seq, Frame& out) const;

  void Mouse(MouseAction action, MouseButton button, int x, int y, int modifiers, int click_count = 1);
  void Wheel(int x, int y, double dx, double dy, int modifiers);
  // A key with its DOM key name ("Enter", "a") and code; text is what it types (may be empty).
  void Key(bool down, const std::string& key, const std::string& code, int key_code, const std::string& text,
           int modifiers);
  void InsertText(const std::string& text);
  // An editing command of the page's focused element ("selectAll", "copy", "cut", "paste",
  // "undo", "redo"), as its keyboard chord would run it.
  void EditCommand(const std::string& command);

  struct Impl;

 private:
  friend class Chromium;
  explicit WebView(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kolu::webview
