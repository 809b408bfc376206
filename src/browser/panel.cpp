/*
 * Holds the built-in browser's tabs and their web views behind one mutex, routes each typed or
 * clicked address either into a tab or out as an external handoff, and gathers console, error and
 * network-failure telemetry from pages. Most methods copy what they need under mu, release it,
 * call into a web view or hook, and then check again under the lock, because a view can end or be
 * replaced in between. Views come from WebViewFactory and get their event wiring from
 * AttachWebViewHook. Sync and Pull copy a view's state back into its Tab. Telemetry has URL
 * credentials scrubbed before it is stored, and only the newest entries are kept.
 */
#include "browser/panel.h"

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/text.h"
#include "browser/scrub.h"
#include "netutil/url.h"
#include "platform/webview/webview.h"

namespace kolu::browser {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Caps on stored telemetry; KeepNewest drops the oldest entries beyond each cap.
constexpr size_t kMaxConsole = 200, kMaxErrors = 200, kMaxFailures = 256;
constexpr auto kPullPeriod = 500ms;
// How long after a driven click its pop-up is still taken for that click's: the browser reports
// the new window on its own path, not always before the click's answer.
constexpr auto kDrivenGestureGrace = 2s;

// Steady time, so the pop-up grace window is not moved by changes to the wall clock.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Shared by every panel in the process, so tab IDs ("tab-1", "tab-2", ...) never repeat.
std::atomic<uint64_t> tab_counter{0};

Error Unavailable() { return Error("browser: webview unavailable", base::kUnavailable); }

// The web view's words for a page that waits on a dialog, as the browser's.
Error InBrowserWords(const Error& e) {
  // Only dialog-open errors are rewritten: a message starting "webview: " gets "browser: " in
  // place of those 9 bytes. Any other error passes through unchanged.
  if (!e.Is(webview::kDialogOpen)) return e;
  std::string text = e.Message();
  if (text.starts_with("webview: ")) text = "browser: " + text.substr(9);
  return Error(text, webview::kDialogOpen);
}
Error CrashedPage() { return Error("browser: page crashed", base::kUnavailable); }

template <class T>
void KeepNewest(std::vector<T>& v, size_t n) {
  // With 205 entries and n = 200, the first 5 (oldest) are erased.
  if (v.size() > n) v.erase(v.begin(), v.end() - std::ptrdiff_t(n));
}

std::string StrField(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t IntField(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return 0;
  // Floats are truncated toward zero; a missing or non-number field gives 0, which callers read as
  // absent.
  return it->is_number_float() ? int64_t(it->get<double>()) : it->get<int64_t>();
}

// {ok: false, error} answers of the click and fill scripts.
Status ScriptFailed(const json& v) {
  if (!v.is_object()) return {};
  auto ok = v.find("ok");
  // A missing "ok" or ok true is success; ok false, or any non-boolean ok, is a failure. A
  // non-object answer also counts as success.
  if (ok == v.end() || (ok->is_boolean() && ok->get<bool>())) return {};
  std::string e = StrField(v, "error");
  return Fail("browser: " + (base::IsBlank(e) ? std::string("script failed") : e));
}

}  // namespace

json ToJSON(const ConsoleEntry& e) { return {{"level", e.Level}, {"message", e.Message}, {"timestamp", e.Timestamp}}; }
json ToJSON(const PageError& e) {
  json j = {{"message", e.Message}};
  // Empty strings and zero line or column are left out of the JSON; timestamp is always written.
  if (!e.Source.empty()) j["source"] = e.Source;
  if (e.Line != 0) j["line"] = e.Line;
  if (e.Col != 0) j["col"] = e.Col;
  if (!e.Stack.empty()) j["stack"] = e.Stack;
  j["timestamp"] = e.Timestamp;
  return j;
}
json ToJSON(const NetworkFailure& f) {
  json j = {{"transport", f.Transport}, {"method", f.Method}, {"url", f.URL}, {"status", f.Status}};
  if (!f.StatusText.empty()) j["status_text"] = f.StatusText;
  if (!f.Error.empty()) j["error"] = f.Error;
  j["duration_ms"] = f.DurationMs;
  j["timestamp_ms"] = f.Timestamp;
  return j;
}

int64_t TimeNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TitleFromURL(const std::string& url) {
  if (auto u = netutil::ParseURL(url); u && !u->host.empty()) return u->host;
  return url.empty() ? "New Tab" : url;
}

// Tabs get AttachWebViewReal's event wiring unless a caller replaces the hook.
PanelState::PanelState() { AttachWebViewHook = AttachWebViewReal; }
PanelState::~PanelState() = default;

// Caller holds mu. Afterward there is at least one tab, ActiveID names an existing tab, and the
// three settings have their defaults.
void PanelState::EnsureLocked() {
  if (SearchEngine.empty()) SearchEngine = "baidu";
  if (LinkOpenMode.empty()) LinkOpenMode = "builtin";
  if (Zoom.empty()) Zoom = "100%";
  if (Tabs.empty()) {
    auto t = std::make_shared<Tab>();
    t->ID = "tab-" + std::to_string(++tab_counter);
    Tabs.push_back(t);
    ActiveID = t->ID;
  }
  bool found = false;
  for (auto& t : Tabs) found = found || t->ID == ActiveID;
  if (!found) ActiveID = Tabs.front()->ID;
}

void PanelState::Ensure() {
  std::lock_guard lk(mu);
  EnsureLocked();
}

std::shared_ptr<Tab> PanelState::ActiveLocked() const {
  for (auto& t : Tabs)
    if (t->ID == ActiveID) return t;
  // Falls back to the first tab when ActiveID matches none; returns null only when there are no
  // tabs.
  return Tabs.empty() ? nullptr : Tabs.front();
}

std::shared_ptr<Tab> PanelState::Active() const {
  std::lock_guard lk(mu);
  return ActiveLocked();
}

std::shared_ptr<Tab> PanelState::NewTabLocked() {
  auto t = std::make_shared<Tab>();
  t->ID = "tab-" + std::to_string(++tab_counter);
  Tabs.push_back(t);
  ActiveID = t->ID;
  // The new tab becomes active and blank, so the address bar is cleared.
  Address.clear();
  return t;
}

void PanelState::Select(const std::string& id) {
  std::lock_guard lk(mu);
  EnsureLocked();
  // An unknown ID leaves both the selection and the address unchanged.
  for (auto& t : Tabs)
    if (t->ID == id) {
      ActiveID = id;
      Address = WithoutUserInfo(t->URL);
    }
}

std::string PanelState::CurrentURL() {
  // Sync calls into the view, so it runs before the lock is taken here.
  if (auto t = Active()) Sync(*t);
  std::lock_guard lk(mu);
  auto t = ActiveLocked();
  // A tab that has no URL yet shows what was typed into the address bar.
  return t && !t->URL.empty() ? t->URL : Address;
}

// The settings are copied under the lock, and building and routing run without it. An input that
// gives no URL returns a default decision and leaves LastDecision untouched.
PanelState::Decision PanelState::ExternalDecision(const std::string& input, std::string_view source) {
  std::string engine, mode;
  std::vector<std::string> rules, allow;
  {
    std::lock_guard lk(mu);
    engine = SearchEngine;
    mode = LinkOpenMode;
    rules = ExtraRules;
    allow = HTTPAllowlist;
  }
  Decision d;
  d.url = BuildSearchURLWithAllowlist(input, engine, allow);
  if (d.url.empty()) return d;
  d.decision = RouteURLWithOptions(d.url, mode, rules, source, allow);
  {
    std::lock_guard lk(mu);
    LastDecision = d.decision;
  }
  d.handoff = d.decision.External();
  return d;
}

Error PanelState::NoteHandoff(const std::string& url, const RouteDecision& d) {
  std::function<void(const std::string&)> open;
  std::string external;
  {
    std::lock_guard lk(mu);
    PendingExternal = url;
    LastDecision = d;
    open = OnOpenExternal;
    external = ExternalBrowser;
  }
  // The hook runs outside the lock, because it may call back into the panel.
  if (open) open(url);
  // With no hook and no chosen browser nothing opens it here; the view offers its own button.
  return HandoffError(url, d);
}

void PanelState::NotifyChanged() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    hook = ChangedHook;
  }
  if (hook) hook();
}

// Only a view that has ended is detached. The lock is dropped to ask Alive(), so the second check
// makes sure the view was not replaced in the meantime before it is cleared.
WebViewRef PanelState::DetachEnded(const std::shared_ptr<Tab>& tab) {
  WebViewRef v;
  {
    std::lock_guard lk(mu);
    v = tab->WebView;
  }
  if (!v || v->Alive()) return nullptr;
  std::lock_guard lk(mu);
  if (tab->WebView != v) return nullptr;  // replaced meanwhile
  tab->WebView.reset();
  return v;
}

void PanelState::Destroy(WebViewRef view) {
  if (!view) return;
  std::function<void(WebViewRef)> hook;
  {
    std::lock_guard lk(mu);
    hook = DestroyWebViewHook;
  }
  // The caller owns the returned view until this hook takes it; with no hook the view is simply
  // released.
  if (hook) hook(std::move(view));
}

// The factory runs without the lock, because making a view waits on the browser. A success that
// holds a null view means there is no browser, and the tab stays without a view.
Status PanelState::AttachFactory(const std::shared_ptr<Tab>& tab, const std::string& url) {
  Factory factory;
  {
    std::lock_guard lk(mu);
    if (tab->WebView || !WebViewFactory) return {};
    factory = WebViewFactory;
  }
  auto made = factory(url);
  if (!made) return std::unexpected(made.error());
  if (!*made) return {};
  std::function<void(PanelState&, const std::shared_ptr<Tab>&)> hook;
  WebViewRef loser;
  {
    std::lock_guard lk(mu);
    if (tab->WebView) {
      // When two calls race, the view made second is destroyed and the tab keeps the first.
      loser = std::move(*made);  // another caller gave the tab its view first
    } else {
      tab->WebView = *made;
      tab->Crashed = false;
      // A zeroed lastPull makes the next Pull read the new view at once.
      tab->lastPull = {};
      hook = AttachWebViewHook;
    }
  }
  if (loser) Destroy(std::move(loser));
  if (hook) hook(*this, tab);
  // The view is drawn, and starts its frames, only when the application draws again.
  NotifyChanged();
  return {};
}

Status PanelState::NavigateWithSource(const std::string& address, std::string_view source) {
  Ensure();
  Decision d = ExternalDecision(address, source);
  if (d.url.empty()) return Fail("browser: empty address", base::kInvalidArgument);
  // A handed-off address returns the handoff as an error, so callers know that nothing loaded
  // here.
  if (d.handoff) return std::unexpected(NoteHandoff(d.url, d.decision));
  std::shared_ptr<Tab> tab;
  {
    std::lock_guard lk(mu);
    PendingExternal.clear();
    EnsureLocked();  // every tab may have closed since
    tab = ActiveLocked();
    ActiveID = tab->ID;
  }
  return LoadInTab(tab, d.url);
}

// The tab's fields name the target before any view exists, so the tab shows it even when no view
// can be made and can retry it later.
Status PanelState::LoadInTab(const std::shared_ptr<Tab>& tab, const std::string& url) {
  {
    std::lock_guard lk(mu);
    tab->URL = url;
    tab->LastAttemptedURL = url;
    tab->ProvisionalError.clear();
    tab->Title = TitleFromURL(url);
    tab->Crashed = false;
    if (tab->ID == ActiveID) Address = WithoutUserInfo(url);
  }
  // A page that ended takes no load: the tab gets a new one.
  Destroy(DetachEnded(tab));
  if (Status st = AttachFactory(tab, url); !st) {
    std::lock_guard lk(mu);
    tab->LastError = tab->ProvisionalError = st.error().Message();
    return st;
  }
  WebViewRef view;
  {
    std::lock_guard lk(mu);
    view = tab->WebView;
    // No view (no factory, or no browser) is not an error: the URL stays on the tab for Reload or
    // Recover.
    if (!view) {
      tab->Loading = false;
      return {};
    }
    tab->Loading = true;
    tab->LastError.clear();
    tab->ProvisionalError.clear();
  }
  if (Status st = view->Load(url); !st) {
    std::lock_guard lk(mu);
    tab->Loading = false;
    // A page that asks first (leave this page?) stays as it is, its question on screen.
    if (st.error().Is(webview::kDialogOpen)) return std::unexpected(InBrowserWords(st.error()));
    tab->LastError = tab->ProvisionalError = st.error().Message();
    return st;
  }
  return {};
}

Status PanelState::Reload() {
  WebViewRef view;
  std::shared_ptr<Tab> tab;
  {
    std::lock_guard lk(mu);
    auto t = ActiveLocked();
    if (!t) return Fail("browser: no tab");
    view = t->WebView;
    tab = t;
    // A tab that never got its page (no browser then) tries again; a blank one has nothing to load.
    if (!view && t->URL.empty() && t->LastAttemptedURL.empty()) {
      t->Loading = false;
      return {};
    }
  }
  // A missing or ended view is rebuilt and reloaded through Recover instead of Reload.
  if (!view || !view->Alive()) return Recover(tab);
  return view->Reload();
}

// Fails with kNotFound when the tab has been closed, and does nothing when its view is still
// alive.
Status PanelState::Recover(const std::shared_ptr<Tab>& tab) {
  WebViewRef v;
  std::string url;
  {
    std::lock_guard lk(mu);
    if (std::find(Tabs.begin(), Tabs.end(), tab) == Tabs.end()) return Fail("browser: tab closed", base::kNotFound);
    v = tab->WebView;
    url = !tab->URL.empty() ? tab->URL : tab->LastAttemptedURL;
  }
  if (v && v->Alive()) return {};
  // The page's own last address (a link it followed), which the tab may not have pulled yet.
  if (v && !v->URL().empty() && v->URL() != "about:blank") url = v->URL();
  if (!url.empty()) return LoadInTab(tab, url);
  // With no address at all, the tab gets a fresh empty view.
  Destroy(DetachEnded(tab));
  return AttachFactory(tab, "");
}

Result<std::string> PanelState::NewTab(const std::string& address) {
  Ensure();
  // A blank address makes an empty active tab with a view of its own.
  if (base::IsBlank(address)) {
    std::shared_ptr<Tab> t;
    {
      std::lock_guard lk(mu);
      t = NewTabLocked();
    }
    if (Status st = AttachFactory(t, ""); !st) {
      std::lock_guard lk(mu);
      t->LastError = st.error().Message();
      return std::unexpected(st.error());
    }
    return t->ID;
  }
  Decision d = ExternalDecision(address, kLinkClick);
  if (d.url.empty()) return Fail("browser: empty address", base::kInvalidArgument);
  std::shared_ptr<Tab> t;
  {
    std::lock_guard lk(mu);
    t = NewTabLocked();
  }
  // The new tab is already made and active when the address is handed off instead.
  if (d.handoff) return std::unexpected(NoteHandoff(d.url, d.decision));
  if (Status st = AttachFactory(t, d.url); !st) {
    std::lock_guard lk(mu);
    t->LastError = st.error().Message();
    return std::unexpected(st.error());
  }
  // The view gets the URL at creation, and NavigateWithSource then records and loads it in the
  // active tab, which NewTabLocked made t.
  if (Status st = NavigateWithSource(d.url, kAddressBar); !st) return std::unexpected(st.error());
  return t->ID;
}

// True while any EvalAsUser is running, or for 2 seconds after the last one ended; 0 means none
// has ended yet.
bool PanelState::DrivenGestureRecent() const {
  if (driven_gestures_.load() > 0) return true;
  const int64_t end = driven_gesture_end_ms_.load();
  return end != 0 && SteadyMs() - end < std::chrono::milliseconds(kDrivenGestureGrace).count();
}

// A pop-up from a driven click opens behind: it is added without becoming active, and Address is
// left as it was.
Result<std::string> PanelState::OpenPopUp(const std::string& url, bool behind) {
  if (!behind) return NewTab(url);
  std::shared_ptr<Tab> t;
  {
    std::lock_guard lk(mu);
    EnsureLocked();
    t = std::make_shared<Tab>();
    t->ID = "tab-" + std::to_string(++tab_counter);
    Tabs.push_back(t);
  }
  // Notified before the load so that the tab strip shows the new tab while it loads.
  NotifyChanged();
  if (Status st = LoadInTab(t, url); !st) return std::unexpected(st.error());
  return t->ID;
}

std::string PanelState::AddTab() {
  std::lock_guard lk(mu);
  EnsureLocked();
  return NewTabLocked()->ID;
}

Status PanelState::CloseTab(std::string id) {
  WebViewRef view;
  {
    std::lock_guard lk(mu);
    EnsureLocked();
    if (id.empty()) id = ActiveID;
    auto it = std::find_if(Tabs.begin(), Tabs.end(), [&](auto& t) { return t->ID == id; });
    if (it == Tabs.end()) return Fail("browser: unknown tab " + id, base::kNotFound);
    // The position is kept so that the tab now in that slot becomes active. For example, closing
    // active b in [a,b,c] selects c, and closing active c selects a.
    const size_t pos = size_t(it - Tabs.begin());
    auto closed = *it;
    Tabs.erase(it);
    // Closing the last tab leaves one fresh blank tab, as EnsureLocked always does.
    if (Tabs.empty()) {
      ActiveID.clear();
      EnsureLocked();
      Address.clear();
    } else if (closed->ID == ActiveID) {
      auto& next = pos < Tabs.size() ? Tabs[pos] : Tabs.front();
      ActiveID = next->ID;
      Address = WithoutUserInfo(next->URL);
    }
    // The view is moved out under the lock and destroyed outside it.
    view = std::move(closed->WebView);
  }
  Destroy(std::move(view));
  return {};
}

void PanelState::CloseAll() {
  std::vector<std::shared_ptr<Tab>> tabs;
  {
    std::lock_guard lk(mu);
    // The swap empties Tabs at once, so other calls see no tabs while the old views are destroyed
    // one by one.
    tabs.swap(Tabs);
    ActiveID.clear();
    Address.clear();
    PendingExternal.clear();
  }
  for (auto& t : tabs) {
    WebViewRef v;
    {
      std::lock_guard lk(mu);
      v = std::move(t->WebView);
    }
    Destroy(std::move(v));
  }
}

Result<WebViewRef> PanelState::ActivePage() const {
  WebViewRef v;
  {
    std::lock_guard lk(mu);
    auto t = ActiveLocked();
    if (t) v = t->WebView;
  }
  // A crash is reported apart from a view that is simply missing or ended.
  if (v && v->Ended() == webview::PageEnd::kCrashed) return std::unexpected(CrashedPage());
  if (!v || !v->Alive()) return std::unexpected(Unavailable());
  return v;
}

Result<WebViewRef> PanelState::LivePage() {
  std::shared_ptr<Tab> tab;
  WebViewRef v;
  {
    std::lock_guard lk(mu);
    tab = ActiveLocked();
    if (tab) v = tab->WebView;
  }
  // Without a view the tab never had a page: there is nothing to recover.
  if (!v || v->Alive() || v->Ended() == webview::PageEnd::kCrashed) return ActivePage();
  if (Status st = Recover(tab); !st) return std::unexpected(st.error());
  return ActivePage();
}

// The page reads its history afresh for the move, so a state its events have not refreshed yet
// cannot refuse a move that exists.
Status PanelState::Back() {
  auto page = ActivePage();
  if (!page) return std::unexpected(page.error());
  if (!(*page)->Back()) return std::unexpected(Unavailable());
  return {};
}

Status PanelState::Forward() {
  auto page = ActivePage();
  if (!page) return std::unexpected(page.error());
  if (!(*page)->Forward()) return std::unexpected(Unavailable());
  return {};
}

Status PanelState::StopLoading() {
  auto page = ActivePage();
  if (!page) return std::unexpected(page.error());
  Status st = (*page)->Stop();
  std::lock_guard lk(mu);
  // Loading is cleared even when Stop failed.
  if (auto t = ActiveLocked()) t->Loading = false;
  return st;
}

Result<FindResult> PanelState::FindInPage(const std::string& text, bool find_next) {
  auto page = ActivePage();
  if (!page) return std::unexpected(page.error());
  // Blank text ends the native find and clears any marks left by the script fallback.
  if (base::IsBlank(text)) {
    (*page)->StopFind();
    (void)(*page)->Eval(kClearFindScript, kInternalDeadline);
    return FindResult{};
  }
  auto found = (*page)->Find(text, false, false, find_next);
  if (found) return FindResult{found->matches, found->active};
  // When the native find fails, a script does the search. Its success gives an empty result with
  // no counts, and its failure returns the native error.
  auto fb = (*page)->Eval(find_next ? std::string(kFindNextScript) : FindSearchScript(text), kInternalDeadline);
  if (!fb) return std::unexpected(found.error());
  return FindResult{};
}

Result<FindResult> PanelState::FindPrevious(const std::string& text) {
  auto page = ActivePage();
  if (!page) return std::unexpected(page.error());
  auto found = (*page)->Find(text, false, true, true);
  if (found) return FindResult{found->matches, found->active};
  auto fb = (*page)->Eval(kFindPreviousScript, kInternalDeadline);
  if (!fb) return std::unexpected(found.error());
  return FindResult{};
}

void PanelState::SetZoom(const std::string& label) {
  // Any other label, including "100%", gives 1.0.
  double f = 1.0;
  if (label == "50%")
    f = 0.5;
  else if (label == "75%")
    f = 0.75;
  else if (label == "125%")
    f = 1.25;
  else if (label == "150%")
    f = 1.5;
  else if (label == "200%")
    f = 2;
  WebViewRef v;
  {
    std::lock_guard lk(mu);
    Zoom = label;
    if (auto t = ActiveLocked()) {
      t->ZoomFactor = f;
      v = t->WebView;
    }
  }
  if (v && v->Alive()) (void)v->SetZoom(f);
}

std::vector<TabInfo> PanelState::ListTabs() {
  std::vector<std::shared_ptr<Tab>> tabs;
  {
    std::lock_guard lk(mu);
    tabs = Tabs;
  }
  // Each snapshot tab is synced outside the lock; the list is then read from Tabs as they are now.
  for (auto& t : tabs) Sync(*t);
  std::lock_guard lk(mu);
  std::vector<TabInfo> out;
  for (auto& t : Tabs)
    out.push_back({t->ID, t->URL, t->Title, t->Loading, t->CanGoBack, t->CanGoForward, t->ZoomFactor});
  return out;
}

void PanelState::Pull(Tab& tab) {
  {
    std::lock_guard lk(mu);
    const auto now = std::chrono::steady_clock::now();
    // At most one Sync every 500 ms per tab; a zeroed lastPull skips the wait.
    if (tab.lastPull != std::chrono::steady_clock::time_point{} && now - tab.lastPull < kPullPeriod) return;
    tab.lastPull = now;
  }
  Sync(tab);
}

void PanelState::Sync(Tab& tab) {
  WebViewRef v;
  {
    std::lock_guard lk(mu);
    v = tab.WebView;
    if (!v) return;
  }
  // An ended view clears Loading. Crashed is set only when that view is still the tab's.
  if (!v->Alive()) {
    const bool crashed = v->Ended() == webview::PageEnd::kCrashed;
    std::lock_guard lk(mu);
    tab.Loading = false;
    if (tab.WebView == v) tab.Crashed = crashed;
    return;
  }
  // The page's state as its events left it: reading it never waits on the page.
  const std::string url = v->URL(), title = v->Title();
  const bool loading = v->IsLoading(), back = v->CanGoBack(), fwd = v->CanGoForward();
  const double zoom = v->Zoom();
  std::lock_guard lk(mu);
  // While a load the panel issued is under way the tab names where it goes, not the page it
  // leaves; the page's own address is taken once it has loaded (or failed).
  const bool issued = tab.Loading && loading && !tab.LastAttemptedURL.empty() && tab.URL == tab.LastAttemptedURL;
  if (!url.empty() && !issued) tab.URL = url;
  tab.Loading = loading;
  tab.CanGoBack = back;
  tab.CanGoForward = fwd;
  // A zoom of zero or less, or an empty title, leaves the tab's value unchanged.
  if (zoom > 0) tab.ZoomFactor = zoom;
  if (!title.empty()) tab.Title = title;
}

// ---------------------------------------------------------------------------
// Telemetry

void AttachWebViewReal(PanelState& panel, const std::shared_ptr<Tab>& tab) {
  WebViewRef view;
  {
    std::lock_guard lk(panel.mu);
    view = tab->WebView;
  }
  if (!view || !view->Alive()) return;
  // The callbacks hold weak pointers only, so they keep neither the panel, the tab nor the view
  // alive. A panel not owned by a shared_ptr gives an empty weak_panel, and its events do nothing.
  std::weak_ptr<PanelState> weak_panel = panel.weak_from_this();
  std::weak_ptr<Tab> weak_tab = tab;
  std::weak_ptr<webview::WebView> weak_view = view;
  // Puts the console and network hooks into the document that is loaded now.
  auto install = [weak_view] {
    if (auto v = weak_view.lock()) {
      (void)v->Eval(ConsoleScript(), kInternalDeadline);
      (void)v->Eval(NetworkScript(), kInternalDeadline);
    }
  };
  webview::Events ev;
  // Returns true only when the address was handed off; otherwise the page navigates as usual.
  ev.will_navigate = [weak_panel](const std::string& url) {
    auto p = weak_panel.lock();
    if (!p) return false;
    auto d = p->ExternalDecision(url, kLinkClick);
    if (!d.handoff) return false;
    (void)p->NoteHandoff(d.url, d.decision);
    return true;
  };
  ev.new_window = [weak_panel](const std::string& url, bool user_gesture) {
    auto p = weak_panel.lock();
    if (!p) return;
    // Only the user's own click or key opens a window; a page's script alone does not.
    if (!user_gesture) {
      p->RecordConsole("warn", "browser: blocked a pop-up to " + url);
      return;
    }
    auto d = p->ExternalDecision(url, kLinkClick);
    if (d.handoff) {
      (void)p->NoteHandoff(d.url, d.decision);
      return;
    }
    // The new tab is made off the event thread: making it waits on the browser's answers.
    // Whose gesture it was is told now, while the click that set it off is fresh.
    if (!d.url.empty())
      std::thread([p, u = d.url, behind = p->DrivenGestureRecent()] { (void)p->OpenPopUp(u, behind); }).detach();
  };
  ev.document_ready = install;
  ev.dialog_opened = [weak_panel, weak_tab](const webview::Dialog& d) {
    auto p = weak_panel.lock();
    auto t = weak_tab.lock();
    if (!p || !t) return;
    {
      std::lock_guard lk(p->mu);
      t->Dialog = PageDialog{d.type, d.message, d.default_prompt};
      // The reply text starts as the dialog's default prompt.
      p->DialogText = d.default_prompt;
    }
    p->NotifyChanged();
  };
  ev.dialog_closed = [weak_panel, weak_tab] {
    auto p = weak_panel.lock();
    auto t = weak_tab.lock();
    if (!p || !t) return;
    {
      std::lock_guard lk(p->mu);
      t->Dialog.reset();
    }
    p->NotifyChanged();
  };
  ev.title_updated = [weak_panel, weak_tab](const std::string& title) {
    auto p = weak_panel.lock();
    auto t = weak_tab.lock();
    if (!p || !t || title.empty()) return;
    {
      std::lock_guard lk(p->mu);
      t->Title = title;
    }
    p->NotifyChanged();
  };
  ev.ended = [weak_panel, weak_tab, weak_view](webview::PageEnd why) {
    auto p = weak_panel.lock();
    auto t = weak_tab.lock();
    auto v = weak_view.lock();
    if (!p || !t || !v) return;
    {
      std::lock_guard lk(p->mu);
      // An end reported by a view that has since been replaced is ignored.
      if (t->WebView != v) return;
      t->Loading = false;
      t->Crashed = why == webview::PageEnd::kCrashed;
      t->lastPull = {};
    }
    p->NotifyChanged();
  };
  ev.load_finished = [weak_panel, weak_tab, install] {
    auto p = weak_panel.lock();
    auto t = weak_tab.lock();
    if (!p || !t) return;
    {
      std::lock_guard lk(p->mu);
      t->Loading = false;
      t->LastError.clear();
      t->lastPull = {};  // the next drawing reads the loaded page's address and history
    }
    p->NotifyChanged();
    // Hooks are installed before the drain, so the loaded page's entries are gathered at once.
    install();
    p->SyncTelemetry();
  };
  ev.load_failed = [weak_panel, weak_tab](const std::string& url, int code, const std::string& description) {
    auto p = weak_panel.lock();
    auto t = weak_tab.lock();
    if (!p || !t) return;
    std::string msg = "browser: load " + url + " failed: " + description;
    if (code != 0) msg += " (" + std::to_string(code) + ")";
    {
      std::lock_guard lk(p->mu);
      t->Loading = false;
      t->LastError = msg;
      t->lastPull = {};
    }
    // The address that failed is the error's source, whatever the tab showed before.
    p->RecordError(PageError{msg, ScrubBrowserURL(url), 0, 0, "", TimeNowMs()});
    p->NotifyChanged();
  };
  // Events are set before the hooks are installed, so nothing sent during the install is missed.
  view->SetEvents(ev);
  // Also ahead of the page's own scripts in each new document, so what they log while the page
  // loads is caught; the guards keep the later installs from doubling the hooks.
  (void)view->AddInitScript(ConsoleScript());
  (void)view->AddInitScript(NetworkScript());
  install();
}

// Drains only the active page. Entries with no timestamp get the time of the drain.
void PanelState::SyncTelemetry() {
  auto page = ActivePage();
  if (!page) return;
  auto r = (*page)->Eval(kDrainConsoleScript, kInternalDeadline);
  if (!r || !r->is_object()) return;
  const int64_t now = TimeNowMs();
  std::lock_guard lk(mu);
  if (auto c = r->find("console"); c != r->end() && c->is_array()) {
    for (const auto& e : *c) {
      if (!e.is_object()) continue;
      int64_t ts = IntField(e, "timestamp");
      console_logs_.push_back({StrField(e, "level"), ScrubURLsInText(StrField(e, "message")), ts == 0 ? now : ts});
    }
    KeepNewest(console_logs_, kMaxConsole);
  }
  if (auto c = r->find("errors"); c != r->end() && c->is_array()) {
    for (const auto& e : *c) {
      if (!e.is_object()) continue;
      int64_t ts = IntField(e, "timestamp");
      // A script's address may carry credentials as well.
      page_errors_.push_back({ScrubURLsInText(StrField(e, "message")), ScrubBrowserURL(StrField(e, "source")),
                              int(IntField(e, "line")), int(IntField(e, "col")), ScrubURLsInText(StrField(e, "stack")),
                              ts == 0 ? now : ts});
    }
    KeepNewest(page_errors_, kMaxErrors);
  }
}

void PanelState::RecordConsole(const std::string& level, const std::string& message) {
  std::lock_guard lk(mu);
  // A blank level is stored as "log".
  console_logs_.push_back({base::IsBlank(level) ? "log" : level, ScrubURLsInText(message), TimeNowMs()});
  KeepNewest(console_logs_, kMaxConsole);
}

void PanelState::RecordError(PageError e) {
  if (e.Timestamp == 0) e.Timestamp = TimeNowMs();
  e.Message = ScrubURLsInText(e.Message);
  e.Stack = ScrubURLsInText(e.Stack);
  std::lock_guard lk(mu);
  page_errors_.push_back(std::move(e));
  KeepNewest(page_errors_, kMaxErrors);
}

std::vector<ConsoleEntry> PanelState::ConsoleLogs() {
  SyncTelemetry();
  std::lock_guard lk(mu);
  return console_logs_;
}

std::vector<PageError> PanelState::Errors() {
  SyncTelemetry();
  std::lock_guard lk(mu);
  return page_errors_;
}

std::vector<ConsoleEntry> PanelState::TakeConsoleLogs() {
  SyncTelemetry();
  std::lock_guard lk(mu);
  // Returns the stored entries and leaves the store empty.
  return std::exchange(console_logs_, {});
}

std::vector<PageError> PanelState::TakeErrors() {
  SyncTelemetry();
  std::lock_guard lk(mu);
  return std::exchange(page_errors_, {});
}

void PanelState::MergeNetworkFailures(std::vector<NetworkFailure> list) {
  if (list.empty()) return;
  std::lock_guard lk(mu);
  for (auto& f : list) {
    f.URL = ScrubBrowserURL(f.URL);
    f.Error = ScrubURLsInText(f.Error);
    f.StatusText = ScrubURLsInText(f.StatusText);
    network_failures_.push_back(std::move(f));
  }
  KeepNewest(network_failures_, kMaxFailures);
}

// A drain moves the page's failures into the store and then empties the store into the result.
// When there is no page or the script fails, only the stored list is returned, and a drain still
// clears it.
std::vector<NetworkFailure> PanelState::NetworkFailures(bool drain) {
  if (auto page = ActivePage()) {
    auto r = (*page)->Eval(drain ? kDrainNetworkScript : kPeekNetworkScript, kInternalDeadline);
    // A peek shows what the page holds without keeping a second copy of it here.
    if (r && drain) MergeNetworkFailures(ParseDrainedNetworkFailures(*r));
    if (r && !drain) {
      auto peeked = ParseDrainedNetworkFailures(*r);
      std::lock_guard lk(mu);
      auto out = network_failures_;
      out.insert(out.end(), peeked.begin(), peeked.end());
      return out;
    }
  }
  std::lock_guard lk(mu);
  auto out = network_failures_;
  if (drain) network_failures_.clear();
  return out;
}

// Accepts an array, or a string holding a JSON array. A parse with exceptions turned off gives a
// discarded value on bad text, and bad text yields an empty list.
std::vector<NetworkFailure> ParseDrainedNetworkFailures(const json& value) {
  std::vector<NetworkFailure> out;
  const json* list = &value;
  json parsed;
  if (value.is_string()) {
    std::string_view t = base::TrimSpace(value.get_ref<const std::string&>());
    if (t.empty()) return out;
    parsed = json::parse(t, nullptr, false);
    if (!parsed.is_array()) return out;
    list = &parsed;
  }
  if (!list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    NetworkFailure f;
    f.Transport = StrField(e, "transport");
    f.Method = StrField(e, "method");
    f.StatusText = StrField(e, "status_text");
    f.Error = ScrubURLsInText(StrField(e, "error"));
    f.URL = ScrubBrowserURL(StrField(e, "url"));
    f.Status = int(IntField(e, "status"));
    f.DurationMs = IntField(e, "duration_ms");
    f.Timestamp = IntField(e, "timestamp_ms");
    out.push_back(std::move(f));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Agent-facing operations

Result<json> PanelState::EvalJS(const std::string& script, std::chrono::milliseconds deadline, std::stop_token stop) {
  auto page = LivePage();
  if (!page) return std::unexpected(page.error());
  auto r = (*page)->Eval(script, deadline, std::move(stop));
  if (!r) return std::unexpected(InBrowserWords(r.error()));
  return r;
}

Result<json> PanelState::EvalAsUser(const std::string& script, std::stop_token stop) {
  auto page = LivePage();
  if (!page) return std::unexpected(page.error());
  // The counter is raised around the driven Eval; the end time is set before it drops, so the
  // grace window starts at the end.
  ++driven_gestures_;
  auto r = (*page)->Eval(script, kScriptDeadline, std::move(stop), true);
  driven_gesture_end_ms_ = SteadyMs();
  --driven_gestures_;
  if (!r) return std::unexpected(InBrowserWords(r.error()));
  return r;
}

void PanelState::AnswerDialog(const std::string& tab_id, bool accept, const std::string& text) {
  WebViewRef v;
  {
    std::lock_guard lk(mu);
    for (auto& t : Tabs)
      if (t->ID == tab_id) {
        v = t->WebView;
        // The matching tab's dialog is cleared before the answer is sent; the change is announced
        // even when no tab matched.
        t->Dialog.reset();
      }
  }
  if (v) v->AnswerDialog(accept, text);
  NotifyChanged();
}

Status PanelState::Click(const std::string& selector, std::stop_token stop) {
  auto r = EvalAsUser(ClickScript(selector), std::move(stop));
  if (!r) return std::unexpected(r.error());
  return ScriptFailed(*r);
}

Status PanelState::Fill(const std::string& selector, const std::string& value, std::stop_token stop) {
  auto r = EvalAsUser(FillScript(selector, value), std::move(stop));
  if (!r) return std::unexpected(r.error());
  return ScriptFailed(*r);
}

Result<std::string> PanelState::SnapshotDOM(std::stop_token stop) {
  auto r = EvalJS(kSnapshotScript, kScriptDeadline, std::move(stop));
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

Result<std::string> PanelState::CaptureScreenshot() {
  std::function<Result<std::string>()> override_fn;
  {
    std::lock_guard lk(mu);
    override_fn = CaptureOverride;
  }
  // When set, the override replaces the page capture entirely.
  if (override_fn) return override_fn();
  auto page = LivePage();
  if (!page) return std::unexpected(page.error());
  return (*page)->CapturePNG();
}

// An empty condition polls the tab's own Loading flag every 25 ms. A load state, "text=..."
// (prefix matched in any case, text kept as typed) or a selector is evaluated in the page every 40
// ms. A timeout of zero or less means 5 seconds.
Result<bool> PanelState::WaitFor(std::stop_token stop, const std::string& raw, std::chrono::milliseconds timeout) {
  const std::string cond = base::TrimSpaceCopy(raw);
  const auto deadline =
      std::chrono::steady_clock::now() + (timeout.count() <= 0 ? std::chrono::milliseconds(5000) : timeout);
  const std::string lower = base::ToLowerASCII(cond);
  std::string script;
  auto period = 40ms;
  if (cond.empty())
    period = 25ms;
  else if (lower == "load=networkidle" || lower == "networkidle")
    script = kNetworkIdleScript;
  else if (lower == "load=load" || lower == "load=complete")
    // The load states a run plan names; read as selectors they would never hold.
    script = "document.readyState === 'complete'";
  else if (lower == "load=domcontentloaded" || lower == "load=interactive")
    script = "document.readyState !== 'loading'";
  else if (lower.starts_with("text="))
    script = WaitTextScript(cond.substr(5));
  else
    script = WaitSelectorScript(cond);
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    if (stop.stop_requested()) return Fail("browser: wait canceled", base::kCanceled);
    bool held = false;
    if (cond.empty()) {
      std::lock_guard lk(mu);
      auto t = ActiveLocked();
      held = !t || !t->WebView || !t->Loading;
    } else {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Each evaluation gets at least 1000 ms, even past the overall deadline. A 300 ms timeout
      // still gives one full check.
      auto r = EvalJS(script, std::max(left, std::chrono::milliseconds(1000)), stop);
      if (!r) {
        if (r.error().Is(base::kCanceled)) return Fail("browser: wait canceled", base::kCanceled);
        return std::unexpected(r.error());
      }
      held = r->is_boolean() && r->get<bool>();
    }
    if (held) return true;
    // The deadline is checked only after a test, so every wait tests its condition at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lk(m);
    // The predicate is never true, so this is a sleep of one period that the stop token can cut
    // short.
    if (cv.wait_for(lk, stop, period, [] { return false; }); stop.stop_requested())
      return Fail("browser: wait canceled", base::kCanceled);
  }
}

void PanelState::SetViewport(int width, int height) {
  // A width or height of zero or less leaves the stored viewport unchanged.
  if (width <= 0 || height <= 0) return;
  std::lock_guard lk(mu);
  viewport_w_ = width;
  viewport_h_ = height;
}

std::pair<int, int> PanelState::Viewport() const {
  std::lock_guard lk(mu);
  return {viewport_w_, viewport_h_};
}

}  // namespace kolu::browser
