#pragma once
// The built-in browser's one model: the tabs (each backed by a web view once it navigates), the
// address bar, zoom and find state, the routing settings, the hooks the application sets, and
// the page telemetry drained from the pages (console, errors, failed requests). Also the
// operations agents and the control API drive a page with: every one a script injected into the
// active page, each with a deadline so a page that never answers cannot hold its caller.
//
// One lock guards every field of the panel and its tabs; it is never held while calling into a
// web view, a hook or the router.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "browser/routing.h"

namespace kolu::webview {
class WebView;
}

namespace kolu::browser {

using WebViewRef = std::shared_ptr<webview::WebView>;

// How long an agent's or a client's script may run in the page at most.
inline constexpr auto kScriptDeadline = std::chrono::seconds(30);
// The page scripts the panel runs for itself (telemetry, titles, find).
inline constexpr auto kInternalDeadline = std::chrono::seconds(5);

struct ConsoleEntry {
  std::string Level, Message;
  int64_t Timestamp = 0;
};
struct PageError {
  std::string Message, Source;
  int Line = 0, Col = 0;
  std::string Stack;
  int64_t Timestamp = 0;
};
struct NetworkFailure {
  std::string Transport, Method, URL;
  int Status = 0;
  std::string StatusText, Error;
  int64_t DurationMs = 0;
  int64_t Timestamp = 0;
};
nlohmann::json ToJSON(const ConsoleEntry& e);
nlohmann::json ToJSON(const PageError& e);
nlohmann::json ToJSON(const NetworkFailure& e);

// A dialog the page waits on: "alert", "confirm", "prompt" or "beforeunload" (leave the page?).
struct PageDialog {
  std::string Type, Message, DefaultPrompt;
};

struct Tab {
  std::string ID;
  WebViewRef WebView;
  std::string URL, Title;
  bool Loading = false;
  bool CanGoBack = false, CanGoForward = false;
  // The page's renderer died: the tab shows a notice until it is reloaded.
  bool Crashed = false;
  double ZoomFactor = 1.0;
  std::string LastError, LastAttemptedURL, ProvisionalError;
  // The page's open dialog, answered by the user in the panel.
  std::optional<PageDialog> Dialog;
  std::chrono::steady_clock::time_point lastPull{};
};

struct TabInfo {
  std::string ID, URL, Title;
  bool Loading = false, CanGoBack = false, CanGoForward = false;
  double ZoomFactor = 1.0;
};

struct FindResult {
  int Matches = 0, Active = 0;
};

class PanelState : public std::enable_shared_from_this<PanelState> {
 public:
  using Factory = std::function<Result<WebViewRef>(const std::string& url)>;

  PanelState();
  ~PanelState();
  PanelState(const PanelState&) = delete;
  PanelState& operator=(const PanelState&) = delete;

  mutable std::mutex mu;
  // --- fields under mu ---
  bool Dark = true;
  std::vector<std::shared_ptr<Tab>> Tabs;
  std::string ActiveID, Address, Zoom = "100%";
  std::string SearchEngine = "baidu", LinkOpenMode = "builtin";
  std::vector<std::string> ExtraRules, HTTPAllowlist;
  Factory WebViewFactory;
  std::string ExternalBrowser, PaletteName;
  std::function<void(const std::string& url)> OnOpenExternal;
  bool FindOpen = false;
  std::string FindText, PendingExternal;
  // The text of the prompt dialog's field (view state).
  std::string DialogText;
  // The zoom list is shown (view state).
  bool ZoomOpen = false;
  RouteDecision LastDecision;
  std::function<Result<std::string>()> CaptureOverride;
  // What a new web view is wired with (the page events and scripts); replaceable in tests.
  std::function<void(PanelState&, const std::shared_ptr<Tab>&)> AttachWebViewHook;
  // Destroys a web view; the application hands it to the UI thread.
  std::function<void(WebViewRef)> DestroyWebViewHook;
  // Told, from any thread, when the panel changed with no call of the application's (a page got
  // its view, loaded, failed, took a title or ended): the application redraws.
  std::function<void()> ChangedHook;

  // Runs ChangedHook.
  void NotifyChanged();

  // --- tabs and navigation ---
  void Ensure();
  std::shared_ptr<Tab> Active() const;
  void Select(const std::string& id);
  Status Navigate(const std::string& address) { return NavigateWithSource(address, kLinkClick); }
  Status NavigateWithSource(const std::string& address, std::string_view source);
  // The active tab's address as its page has it now.
  std::string CurrentURL();
  // Reloads the active page; one whose page ended gets a new web view at its last address.
  Status Reload();
  // A tab whose page ended (crashed, its target gone, or the browser ended) gets a new web view
  // loading the page's last address; the browser starts again if it has to. A live page is left
  // as it is.
  Status Recover(const std::shared_ptr<Tab>& tab);
  Result<std::string> NewTab(const std::string& address);
  // A new active tab without a web view yet (the next navigation gives it one); its ID.
  std::string AddTab();
  // A page's pop-up (already routed) in a new tab at the end of the strip. It becomes the active
  // tab only when a person's own input opened it; one that a control or agent click set off
  // (behind) opens without taking the focus, so the calls that follow still act on the page they
  // drive.
  Result<std::string> OpenPopUp(const std::string& url, bool behind);
  // A click or typing the panel runs for a caller is under way, or ended so recently that the
  // pop-up it set off may still be on its way.
  bool DrivenGestureRecent() const;
  Status CloseTab(std::string id);
  void CloseAll();
  Status Back();
  Status Forward();
  Status StopLoading();
  Result<FindResult> FindInPage(const std::string& text, bool find_next);
  Result<FindResult> FindPrevious(const std::string& text);
  // The user's answer to the dialog of a tab's page (accept: OK or Leave; text: a prompt's).
  void AnswerDialog(const std::string& tab_id, bool accept, const std::string& text = {});
  void SetZoom(const std::string& label);
  // Every tab as its page has it now.
  std::vector<TabInfo> ListTabs();
  // Refreshes the tab from its live page, at most every 500 ms (for a view drawing each frame).
  void Pull(Tab& tab);
  // Refreshes the tab from its live page now: readers outside the view must not see a state as
  // old as the last frame drawn, which may be long ago when nothing moves on screen.
  void Sync(Tab& tab);
  // Runs the hand-off of a URL routed to the system browser.
  Error NoteHandoff(const std::string& url, const RouteDecision& d);
  // The routing decision for input: the URL to use, the decision, and whether it hands off.
  struct Decision {
    std::string url;
    RouteDecision decision;
    bool handoff = false;
  };
  Decision ExternalDecision(const std::string& input, std::string_view source);

  // --- page telemetry ---
  void SyncTelemetry();
  void RecordConsole(const std::string& level, const std::string& message);
  void RecordError(PageError e);
  std::vector<ConsoleEntry> ConsoleLogs();
  std::vector<PageError> Errors();
  // What has been gathered, handed over and cleared in one step: an entry that arrives
  // between a read and a clear would otherwise be cleared unseen.
  std::vector<ConsoleEntry> TakeConsoleLogs();
  std::vector<PageError> TakeErrors();
  void MergeNetworkFailures(std::vector<NetworkFailure> list);
  std::vector<NetworkFailure> NetworkFailures(bool drain);

  // --- agent-facing operations ---
  // The active page evaluates the script; it is terminated at the deadline or when stop is asked.
  Result<nlohmann::json> EvalJS(const std::string& script, std::chrono::milliseconds deadline = kScriptDeadline,
                                std::stop_token stop = {});
  Status Click(const std::string& selector, std::stop_token stop = {});
  Status Fill(const std::string& selector, const std::string& value, std::stop_token stop = {});
  Result<std::string> SnapshotDOM(std::stop_token stop = {});
  Result<std::string> CaptureScreenshot();
  Result<bool> WaitFor(std::stop_token stop, const std::string& condition, std::chrono::milliseconds timeout);
  void SetViewport(int width, int height);
  std::pair<int, int> Viewport() const;

  // The active tab's live web view, or "browser: webview unavailable" ("browser: page crashed"
  // for a crashed one).
  Result<WebViewRef> ActivePage() const;
  // The same for the operations agents drive: a page whose target or browser went away is
  // recovered first; a crashed one waits for a reload, which the caller is told to make.
  Result<WebViewRef> LivePage();
  // EvalJS, with the user's activation for scripts that stand for their click or typing.
  Result<nlohmann::json> EvalAsUser(const std::string& script, std::stop_token stop);

 private:
  void EnsureLocked();
  std::shared_ptr<Tab> ActiveLocked() const;
  std::shared_ptr<Tab> NewTabLocked();
  Status AttachFactory(const std::shared_ptr<Tab>& tab, const std::string& url);
  // Loads a routed URL in the tab, replacing an ended web view with a new one first.
  Status LoadInTab(const std::shared_ptr<Tab>& tab, const std::string& url);
  // Takes the tab's web view off it when that page has ended; null when it is live or none.
  WebViewRef DetachEnded(const std::shared_ptr<Tab>& tab);
  void Destroy(WebViewRef view);

  std::atomic<int> driven_gestures_{0};
  std::atomic<int64_t> driven_gesture_end_ms_{0};

  std::vector<ConsoleEntry> console_logs_;
  std::vector<PageError> page_errors_;
  std::vector<NetworkFailure> network_failures_;
  int viewport_w_ = 0, viewport_h_ = 0;
};

// Wires a tab's web view to the panel (page events, routing of page navigations and pop-ups)
// and installs the telemetry scripts; the default attach hook.
void AttachWebViewReal(PanelState& panel, const std::shared_ptr<Tab>& tab);
std::vector<NetworkFailure> ParseDrainedNetworkFailures(const nlohmann::json& value);

std::string TitleFromURL(const std::string& url);
int64_t TimeNowMs();
// Text as a script string literal (HTML-safe JSON form).
std::string JSString(std::string_view text);
std::string FindSearchScript(const std::string& text);

// The page scripts.
std::string ConsoleScript();
std::string NetworkScript();
std::string ClickScript(const std::string& selector);
std::string FillScript(const std::string& selector, const std::string& value);
std::string WaitSelectorScript(const std::string& selector);
std::string WaitTextScript(const std::string& text);
extern const char* const kDrainConsoleScript;
extern const char* const kDrainNetworkScript;
extern const char* const kPeekNetworkScript;
extern const char* const kNetworkIdleScript;
extern const char* const kSnapshotScript;
extern const char* const kClearFindScript;
extern const char* const kFindNextScript;
extern const char* const kFindPreviousScript;

}  // namespace kolu::browser
