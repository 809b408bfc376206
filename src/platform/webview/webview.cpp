#include "platform/webview/webview.h"

#include <stb_image.h>

#include <cmath>
#include <thread>

#include "base/text.h"
#include "platform/webview/connection.h"
#include "platform/webview/webview_internal.h"

namespace kolu::webview {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Commands the page answers between its own work; a loaded machine can take seconds to start a renderer.
constexpr auto kCommand = milliseconds(30000);
constexpr auto kCapture = milliseconds(15000);

// How long a stream goes on with nobody showing its frames.
constexpr auto kUnseenFrames = std::chrono::seconds(1);
constexpr const char* kUnknownLoadError = "the page could not be loaded";

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first line of a script exception as the page words it.
std::string ExceptionText(const json& details) {
  std::string text;
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) text = Str(*ex, "description");
  if (text.empty()) text = Str(details, "text");
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? "script error" : text;
}

}  // namespace

struct WebView::Impl : std::enable_shared_from_this<WebView::Impl> {
  std::shared_ptr<Chromium::Connection> conn;
  std::string target, session;
  int session_sub = 0, browser_sub = 0;

  mutable std::mutex mu;  // everything below
  Events events;
  std::function<void()> frame_handler;
  PageEnd end = PageEnd::kLive;
  bool closed_by_us = false;  // the owner closed it: nothing is told
  std::stop_source ended;     // stopped when the page ends, releasing calls waiting on it
  bool loading = false;
  // Seq of the newest main-frame document request: a load's end read before it (the threads
  // keep no order between them) belongs to an earlier document and leaves loading set.
  uint64_t request_seq = 0;
  bool program_navigation = false;  // the next main-frame document request is ours
  bool error_page = false;
  // The engine's reason for a failed load of ours (Page.navigate's answer names it), and the
  // error page that committed while that answer was still awaited.
  bool navigate_pending = false;
  std::string nav_error_text, deferred_failed_url;
  std::string url, title;
  int history_index = 0, history_count = 0;
  std::vector<int> history_ids;
  double zoom = 1.0;
  std::optional<Dialog> dialog;
  // Stopped when a dialog opens: the calls waiting then would wait for as long as it is open.
  std::shared_ptr<std::stop_source> dialog_opened = std::make_shared<std::stop_source>();
  int width = 1280, height = 800;
  bool streaming = false;
  std::chrono::steady_clock::time_point shown{};
  Frame frame;

  Result<json> Call(std::string_view method, const json& params, milliseconds deadline = kCommand,
                    std::stop_token stop = {}) {
    if (!Alive()) return std::unexpected(EndError());
    std::shared_ptr<std::stop_source> on_dialog;
    {
      std::lock_guard lk(mu);
      if (dialog) return std::unexpected(DialogError(*dialog));
      on_dialog = dialog_opened;
    }
    // A dead renderer answers nothing: the page's end releases the caller as a stop would, and so
    // does a dialog, which holds every answer of the page until it is closed.
    std::stop_source released;
    std::stop_callback by_caller(stop, [&] { released.request_stop(); });
    std::stop_callback by_end(ended.get_token(), [&] { released.request_stop(); });
    std::stop_callback by_dialog(on_dialog->get_token(), [&] { released.request_stop(); });
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      auto r = conn->Call(method, params, session, std::max(left, milliseconds(1)), released.get_token());
      if (!r && !stop.stop_requested() && !Alive()) return std::unexpected(EndError());
      if (!r && !stop.stop_requested() && on_dialog->stop_requested()) {
        std::lock_guard lk(mu);
        return std::unexpected(DialogError(dialog ? *dialog : Dialog{"dialog", "", ""}));
      }
      // Between two documents the page's agent is briefly detached; it answers once the new
      // document has committed.
      if (r || r.error().Message().find("Not attached to an active page") == std::string::npos ||
          left <= milliseconds(60) || stop.stop_requested())
        return r;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  static Error DialogError(const Dialog& d) {
    std::string text = "webview: the page waits on its " + d.type + " dialog";
    if (!d.message.empty()) text += " \"" + d.message.substr(0, 200) + "\"";
    return Error(text + "; answer it in the browser panel", kDialogOpen);
  }
  void OnDialog(const json& p) {
    Dialog d{Str(p, "type"), Str(p, "message"), Str(p, "defaultPrompt")};
    std::shared_ptr<std::stop_source> released;
    std::function<void(const Dialog&)> notify;
    {
      std::lock_guard lk(mu);
      dialog = d;
      released = std::exchange(dialog_opened, std::make_shared<std::stop_source>());
      notify = events.dialog_opened;
    }
    released->request_stop();
    if (notify)
      notify(d);
    else
      Answer(d.type == "alert", "");
  }
  void Answer(bool accept, const std::string& text) {
    json p = {{"accept", accept}};
    if (accept && !text.empty()) p["promptText"] = text;
    Send("Page.handleJavaScriptDialog", p);
  }
  void OnDialogClosed() {
    std::function<void()> notify;
    {
      std::lock_guard lk(mu);
      if (!dialog) return;
      dialog.reset();
      notify = events.dialog_closed;
    }
    if (notify) notify();
  }
  Error EndError() const {
    switch (Ended()) {
      case PageEnd::kCrashed:
        return Error("webview: page crashed", base::kUnavailable);
      case PageEnd::kBrowserEnded:
        return Error("webview: browser ended", base::kUnavailable);
      default:
        return Error("webview: page closed", base::kUnavailable);
    }
  }
  void Send(std::string_view method, const json& params) {
    if (Alive()) conn->Send(method, params, session);
  }
  bool Alive() const { return Ended() == PageEnd::kLive; }
  PageEnd Ended() const {
    if (!conn->Alive()) return PageEnd::kBrowserEnded;
    std::lock_guard lk(mu);
    return end;
  }
  // A later, weightier reason replaces the first: a crash also detaches the page, and the browser
  // ending takes its pages' renderers with it.
  void End(PageEnd why) {
    std::function<void(PageEnd)> notify;
    {
      std::lock_guard lk(mu);
      if (closed_by_us || why <= end) return;
      end = why;
      loading = false;
      notify = events.ended;
    }
    ended.request_stop();
    if (notify) notify(why);
  }
  Events Handlers() const {
    std::lock_guard lk(mu);
    return events;
  }

  void ApplyMetrics() {
    int w, h;
    double z;
    bool stream;
    {
      std::lock_guard lk(mu);
      w = width;
      h = height;
      z = zoom;
      stream = streaming;
    }
    Send("Emulation.setDeviceMetricsOverride", {{"width", std::max(1, int(std::lround(w / z)))},
                                                {"height", std::max(1, int(std::lround(h / z)))},
                                                {"deviceScaleFactor", z},
                                                {"mobile", false}});
    if (stream) StartScreencast(w, h);
  }
  void StartScreencast(int w, int h) {
    Send("Page.startScreencast",
         {{"format", "jpeg"}, {"quality", 85}, {"maxWidth", w}, {"maxHeight", h}, {"everyNthFrame", 1}});
  }

  // For a caller that moves through the history: the entries as they are now.
  void RefreshHistory() {
    auto h = Call("Page.getNavigationHistory", json::object(), kQuickCall);
    if (h && h->is_object()) TakeHistory(*h);
  }
  void TakeHistory(const json& h) {
    std::lock_guard lk(mu);
    history_index = h.value("currentIndex", 0);
    history_ids.clear();
    if (auto e = h.find("entries"); e != h.end() && e->is_array())
      for (const auto& entry : *e) history_ids.push_back(entry.value("id", 0));
    history_count = int(history_ids.size());
  }

  // From event handlers, whose thread serves every page: the answers come back in order with the
  // events, so a later navigation's event is never held behind this page's round trips.
  void RefreshHistoryLater() {
    if (!Alive()) return;
    conn->CallThen("Page.getNavigationHistory", json::object(), session, [weak = weak_from_this()](const json& h) {
      if (auto self = weak.lock(); self && h.is_object()) self->TakeHistory(h);
    });
  }
  // The browser's target list updates titles late; the document says at once.
  void RefreshTitleLater() {
    if (!Alive()) return;
    conn->CallThen("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}}, session,
                   [weak = weak_from_this()](const json& t) {
                     auto self = weak.lock();
                     if (!self || !t.is_object() || !t.contains("result") || !t["result"].contains("value") ||
                         !t["result"]["value"].is_string())
                       return;
                     self->SetTitle(t["result"]["value"].get<std::string>());
                   });
  }
  void SetTitle(const std::string& t) {
    std::function<void(const std::string&)> notify;
    {
      std::lock_guard lk(mu);
      if (t == title) return;
      title = t;
      notify = events.title_updated;
    }
    if (notify && !t.empty()) notify(t);
  }

  void OnFrame(const json& p) {
    Send("Page.screencastFrameAck", {{"sessionId", p.value("sessionId", 0)}});
    auto bytes = base::DecodeBase64(Str(p, "data"));
    if (!bytes) return;
    int w = 0, h = 0, n = 0;
    stbi_uc* px =
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()), int(bytes->size()), &w, &h, &n, 4);
    if (px == nullptr) return;
    std::function<void()> notify;
    bool unseen = false;
    {
      std::lock_guard lk(mu);
      unseen = streaming && std::chrono::steady_clock::now() - shown > kUnseenFrames;
      frame.width = w;
      frame.height = h;
      // A frame of the layout size (the viewport over the zoom) is shown at the viewport's.
      const int layout_w = std::max(1, int(std::lround(width / zoom)));
      frame.scale = zoom != 1.0 && std::abs(w - layout_w) <= 2 ? zoom : 1.0;
      frame.rgba.assign(px, px + size_t(w) * size_t(h) * 4);
      ++frame.seq;
      notify = frame_handler;
    }
    stbi_image_free(px);
    if (unseen) {
      {
        std::lock_guard lk(mu);
        streaming = false;
      }
      Send("Page.stopScreencast", json::object());
    }
    if (notify) notify();
  }

  // Called with mu held: whether an event of this seq ends the page's loading.
  bool EndsLoad(uint64_t seq) const { return seq > request_seq; }

  void OnRequestPaused(const json& p, uint64_t seq) {
    const std::string id = Str(p, "requestId");
    const std::string req_url = p.contains("request") ? Str(p["request"], "url") : "";
    bool report = false;
    std::function<bool(const std::string&)> will;
    {
      std::lock_guard lk(mu);
      const bool main = Str(p, "frameId") == target;
      // Loading from here, not from the started-loading event on the other thread: whoever
      // is offered the navigation must see it under way until the browser has ended it.
      if (main) {
        request_seq = std::max(request_seq, seq);
        loading = end == PageEnd::kLive;
      }
      if (main && !p.contains("redirectedRequestId")) {
        if (program_navigation) {
          program_navigation = false;
        } else {
          report = true;
          will = events.will_navigate;
        }
      }
    }
    if (report && will && will(req_url)) {
      // A "no content" answer ends the navigation and leaves the current document in place; a
      // failed request would leave the frame half-swapped.
      Send("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 204}});
      return;
    }
    Send("Fetch.continueRequest", {{"requestId", id}});
  }

  void OnSessionEvent(std::string_view method, const json& p, uint64_t seq) {
    if (method == "Page.screencastFrame") return OnFrame(p);
    if (method == "Fetch.requestPaused") return OnRequestPaused(p, seq);
    const Events ev = Handlers();
    if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
      if (Str(p, "frameId") != target) return;
      const bool stopped = method == "Page.frameStoppedLoading";
      {
        std::lock_guard lk(mu);
        // The end is told ahead of the events queued before it; an ended page loads nothing.
        if (!stopped)
          loading = end == PageEnd::kLive;
        else if (EndsLoad(seq))
          loading = false;
      }
      // A page restored from the back-forward cache fires no load events; its stop still comes.
      if (stopped) RefreshHistoryLater();
      return;
    }
    if (method == "Page.downloadWillBegin") {
      // The navigation became a download: the page stays as it was and no stop of it follows.
      if (Str(p, "frameId") != target) return;
      std::lock_guard lk(mu);
      loading = false;
      return;
    }
    if (method == "Page.domContentEventFired") {
      RefreshHistoryLater();
      RefreshTitleLater();
      if (ev.document_ready) ev.document_ready();
      return;
    }
    if (method == "Page.loadEventFired") {
      bool err, stream;
      int w, h;
      {
        std::lock_guard lk(mu);
        if (EndsLoad(seq)) loading = false;
        err = error_page;
        stream = streaming;
        w = width;
        h = height;
      }
      // A stream asked for while the document was being replaced may never have started.
      if (stream) StartScreencast(w, h);
      RefreshHistoryLater();
      RefreshTitleLater();
      // The engine's own error page finishing its load is no successful load.
      if (!err && ev.load_finished) ev.load_finished();
      return;
    }
    if (method == "Page.frameNavigated") {
      const json& f = p.contains("frame") ? p["frame"] : json::object();
      if (f.contains("parentId")) return;
      const std::string unreachable = Str(f, "unreachableUrl");
      {
        std::lock_guard lk(mu);
        error_page = !unreachable.empty();
        if (unreachable.empty())
          url = Str(f, "url");
        else
          url = unreachable;
      }
      if (!unreachable.empty()) {
        std::string why;
        {
          std::lock_guard lk(mu);
          if (EndsLoad(seq)) loading = false;
          if (navigate_pending) {
            deferred_failed_url = unreachable;  // told with its reason once the answer is in
            return;
          }
          why = std::exchange(nav_error_text, {});
        }
        if (ev.load_failed) ev.load_failed(unreachable, 0, why.empty() ? kUnknownLoadError : why);
      }
      return;
    }
    if (method == "Page.navigatedWithinDocument") {
      {
        std::lock_guard lk(mu);
        url = Str(p, "url");
      }
      RefreshHistoryLater();
      RefreshTitleLater();
      return;
    }
    if (method == "Page.windowOpen") {
      if (ev.new_window) ev.new_window(Str(p, "url"), p.value("userGesture", false));
      return;
    }
    if (method == "Page.javascriptDialogOpening") return OnDialog(p);
    if (method == "Page.javascriptDialogClosed") return OnDialogClosed();
    if (method == "Inspector.targetCrashed") return End(PageEnd::kCrashed);
    if (method == "Inspector.detached") return End(PageEnd::kClosed);
  }

  void OnBrowserEvent(std::string_view method, const json& p, uint64_t) {
    const json& info = p.contains("targetInfo") ? p["targetInfo"] : json::object();
    if (method == "Target.targetCreated") {
      // A pop-up of this page: the page's window-open event already reported its URL.
      if (Str(info, "openerId") == target && Str(info, "type") == "page")
        conn->Send("Target.closeTarget", {{"targetId", Str(info, "targetId")}}, "");
      return;
    }
    if (method == "Target.targetInfoChanged") {
      if (Str(info, "targetId") != target) return;
      // Without a <title> the list shows the address, which is no title of the page's own.
      if (std::string t = Str(info, "title"); t != Str(info, "url") && !t.empty()) SetTitle(t);
      return;
    }
    if (method == "Target.targetCrashed" && Str(p, "targetId") == target) return End(PageEnd::kCrashed);
    if ((method == "Target.targetDestroyed" && Str(p, "targetId") == target) ||
        (method == "Target.detachedFromTarget" && Str(p, "sessionId") == session))
      return End(PageEnd::kClosed);
    if (method == kBrowserEndedEvent) End(PageEnd::kBrowserEnded);
  }
};

Result<std::shared_ptr<WebView::Impl>> NewViewImpl(std::shared_ptr<Chromium::Connection> conn, const std::string& url,
                                                   int width, int height) {
  // The first load is the target's own, so the page's history starts with it. A window of its own:
  // a tab beside others is hidden behind whichever came last (the browser's first tab may appear
  // after this one), and a hidden page streams no frames.
  auto created = conn->Call("Target.createTarget", {{"url", url.empty() ? "about:blank" : url}, {"newWindow", true}},
                            "", kCommand, {});
  if (!created) return std::unexpected(created.error());
  auto impl = std::make_shared<WebView::Impl>();
  impl->conn = conn;
  impl->target = Str(*created, "targetId");
  auto attached =
      conn->Call("Target.attachToTarget", {{"targetId", impl->target}, {"flatten", true}}, "", kCommand, {});
  if (!attached) {
    conn->Send("Target.closeTarget", {{"targetId", impl->target}}, "");
    return std::unexpected(attached.error());
  }
  impl->session = Str(*attached, "sessionId");
  impl->loading = !url.empty();
  impl->width = std::max(1, width);
  impl->height = std::max(1, height);
  std::weak_ptr<WebView::Impl> weak = impl;
  impl->session_sub = conn->Subscribe(impl->session, [weak](std::string_view m, const json& p, uint64_t seq) {
    if (auto s = weak.lock()) s->OnSessionEvent(m, p, seq);
  });
  impl->browser_sub = conn->Subscribe("", [weak](std::string_view m, const json& p, uint64_t seq) {
    if (auto s = weak.lock()) s->OnBrowserEvent(m, p, seq);
  });
  for (const char* m : {"Page.enable", "Inspector.enable"})
    if (auto r = impl->Call(m, json::object()); !r) return std::unexpected(r.error());
  // Main-frame documents pause at the request so the page's own navigations can be routed.
  auto fetch = impl->Call("Fetch.enable",
                          {{"patterns", json::array({{{"resourceType", "Document"}, {"requestStage", "Request"}}})}});
  if (!fetch) return std::unexpected(fetch.error());
  impl->ApplyMetrics();
  return impl;
}

WebView::WebView(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebView::~WebView() {
  impl_->conn->Unsubscribe(impl_->session_sub);
  impl_->conn->Unsubscribe(impl_->browser_sub);
  impl_->conn->Send("Target.closeTarget", {{"targetId", impl_->target}}, "");
  std::lock_guard lk(impl_->mu);
  impl_->closed_by_us = true;
  if (impl_->end == PageEnd::kLive) impl_->end = PageEnd::kClosed;
  impl_->events = {};
  impl_->frame_handler = nullptr;
}

bool WebView::Alive() const { return impl_->Alive(); }
PageEnd WebView::Ended() const { return impl_->Ended(); }
const std::string& WebView::TargetID() const { return impl_->target; }

void WebView::SetEvents(Events events) {
  std::lock_guard lk(impl_->mu);
  impl_->events = std::move(events);
}

void WebView::SetFrameHandler(std::function<void()> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->frame_handler = std::move(handler);
}

Status WebView::Load(const std::string& url) {
  // What the browser said before this load is about the document it replaces.
  const uint64_t before = impl_->conn->Arrived();
  {
    std::lock_guard lk(impl_->mu);
    impl_->program_navigation = true;
    impl_->loading = true;
    impl_->request_seq = std::max(impl_->request_seq, before);
    impl_->navigate_pending = true;
    impl_->nav_error_text.clear();
  }
  auto r = impl_->Call("Page.navigate", {{"url", url}});
  std::string failed_url, why;
  std::function<void(const std::string&, int, const std::string&)> notify;
  {
    std::lock_guard lk(impl_->mu);
    impl_->navigate_pending = false;
    why = r ? Str(*r, "errorText") : std::string();
    failed_url = std::exchange(impl_->deferred_failed_url, {});
    if (failed_url.empty())
      impl_->nav_error_text = why;
    else
      notify = impl_->events.load_failed;
  }
  if (notify) notify(failed_url, 0, why.empty() ? kUnknownLoadError : why);
  if (!r) {
    std::lock_guard lk(impl_->mu);
    impl_->program_navigation = false;
    impl_->loading = false;
    return std::unexpected(r.error());
  }
  // A navigation that never made a request (same-document, or refused before it) leaves no
  // paused request to take the mark.
  if (Str(*r, "loaderId").empty()) {
    std::lock_guard lk(impl_->mu);
    impl_->program_navigation = false;
  }
  return {};
}

Status WebView::Reload() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->program_navigation = true;
  }
  auto r = impl_->Call("Page.reload", json::object());
  if (!r) return std::unexpected(r.error());
  return {};
}

Status WebView::Stop() {
  auto r = impl_->Call("Page.stopLoading", json::object());
  if (!r) return std::unexpected(r.error());
  std::lock_guard lk(impl_->mu);
  impl_->loading = false;
  return {};
}

namespace {
Status MoveHistory(WebView::Impl& impl, int step) {
  impl.RefreshHistory();
  int id;
  {
    std::lock_guard lk(impl.mu);
    const int to = impl.history_index + step;
    if (to < 0 || to >= int(impl.history_ids.size())) return Fail("webview: no history entry");
    id = impl.history_ids[size_t(to)];
  }
  auto r = impl.Call("Page.navigateToHistoryEntry", {{"entryId", id}});
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

Status WebView::Back() { return MoveHistory(*impl_, -1); }
Status WebView::Forward() { return MoveHistory(*impl_, 1); }

bool WebView::CanGoBack() const {
  std::lock_guard lk(impl_->mu);
  return impl_->history_index > 0;
}
bool WebView::CanGoForward() const {
  std::lock_guard lk(impl_->mu);
  return impl_->history_index + 1 < impl_->history_count;
}
bool WebView::IsLoading() const {
  std::lock_guard lk(impl_->mu);
  return impl_->loading;
}
std::string WebView::URL() const {
  std::lock_guard lk(impl_->mu);
  return impl_->url;
}
std::string WebView::Title() const {
  std::lock_guard lk(impl_->mu);
  return impl_->title;
}
double WebView::Zoom() const {
  std::lock_guard lk(impl_->mu);
  return impl_->zoom;
}

Status WebView::SetZoom(double factor) {
  if (!(factor > 0)) return Fail("webview: invalid zoom factor", base::kInvalidArgument);
  {
    std::lock_guard lk(impl_->mu);
    impl_->zoom = factor;
  }
  impl_->ApplyMetrics();
  return {};
}

Result<FindResult> WebView::Find(const std::string&, bool, bool, bool) {
  return Fail("webview: find in page is not offered by this engine", base::kUnavailable);
}
void WebView::StopFind() {}

Result<json> WebView::Eval(const std::string& script, milliseconds deadline, std::stop_token stop, bool user_gesture) {
  auto r = impl_->Call(
      "Runtime.evaluate",
      {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", user_gesture}},
      deadline, stop);
  if (!r) {
    // The page may still be running the script (or its own): stop it so it answers again.
    if (r.error().Is(base::kTimeout) || r.error().Is(base::kCanceled)) {
      impl_->Send("Runtime.terminateExecution", json::object());
      if (r.error().Is(base::kTimeout)) return Fail("webview: script timed out", base::kTimeout);
      return Fail("webview: script canceled", base::kCanceled);
    }
    return std::unexpected(r.error());
  }
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) return Fail("webview: " + ExceptionText(*ex));
  const json& res = r->contains("result") ? (*r)["result"] : json::object();
  if (auto v = res.find("value"); v != res.end()) return *v;
  return json();
}

Result<std::string> WebView::CapturePNG() {
  auto r = impl_->Call("Page.captureScreenshot", {{"format", "png"}}, kCapture);
  if (!r) return std::unexpected(r.error());
  auto png = base::DecodeBase64(Str(*r, "data"));
  if (!png || png->empty()) return Fail("webview: capture returned no image");
  return std::move(*png);
}

std::optional<Dialog> WebView::PendingDialog() const {
  std::lock_guard lk(impl_->mu);
  return impl_->dialog;
}

void WebView::AnswerDialog(bool accept, const std::string& prompt_text) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->dialog) return;
    // The page goes on at once; its closed event follows.
    impl_->dialog.reset();
  }
  impl_->Answer(accept, prompt_text);
}

Status WebView::AddInitScript(const std::string& script) {
  auto r = impl_->Call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status WebView::ToggleDevTools() {
  return Fail("webview: developer tools need a debugging port, which this browser does not open", base::kUnavailable);
}

void WebView::Resize(int width, int height) {
  {
    std::lock_guard lk(impl_->mu);
    if (width == impl_->width && height == impl_->height) return;
    impl_->width = std::max(1, width);
    impl_->height = std::max(1, height);
  }
  impl_->ApplyMetrics();
}

void WebView::StartFrames() {
  int w, h;
  {
    std::lock_guard lk(impl_->mu);
    impl_->streaming = true;
    impl_->shown = std::chrono::steady_clock::now();
    w = impl_->width;
    h = impl_->height;
  }
  impl_->StartScreencast(w, h);
}

void WebView::StopFrames() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->streaming) return;
    impl_->streaming = false;
  }
  impl_->Send("Page.stopScreencast", json::object());
}

bool WebView::Streaming() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streaming;
}

void WebView::FramesShown() {
  std::lock_guard lk(impl_->mu);
  impl_->shown = std::chrono::steady_clock::now();
}

bool WebView::LatestFrame(uint64_t have_seq, Frame& out) const {
  std::lock_guard lk(impl_->mu);
  if (impl_->frame.seq == have_seq || impl_->frame.rgba.empty()) return false;
  out = impl_->frame;
  return true;
}

namespace {
const char* ButtonName(MouseButton b) {
  switch (b) {
    case MouseButton::kLeft:
      return "left";
    case MouseButton::kMiddle:
      return "middle";
    case MouseButton::kRight:
      return "right";
    default:
      return "none";
  }
}
}  // namespace

void WebView::Mouse(MouseAction action, MouseButton button, int x, int y, int modifiers, int click_count) {
  const double z = Zoom();
  const char* type = action == MouseAction::kPress     ? "mousePressed"
                     : action == MouseAction::kRelease ? "mouseReleased"
                                                       : "mouseMoved";
  impl_->Send("Input.dispatchMouseEvent", {{"type", type},
                                           {"x", x / z},
                                           {"y", y / z},
                                           {"button", ButtonName(button)},
                                           {"clickCount", action == MouseAction::kMove ? 0 : click_count},
                                           {"modifiers", modifiers}});
}

void WebView::Wheel(int x, int y, double dx, double dy, int modifiers) {
  const double z = Zoom();
  impl_->Send(
      "Input.dispatchMouseEvent",
      {{"type", "mouseWheel"}, {"x", x / z}, {"y", y / z}, {"deltaX", dx}, {"deltaY", dy}, {"modifiers", modifiers}});
}

void WebView::Key(bool down, const std::string& key, const std::string& code, int key_code, const std::string& text,
                  int modifiers) {
  json p = {{"type", down ? (text.empty() ? "rawKeyDown" : "keyDown") : "keyUp"},
            {"key", key},
            {"code", code},
            {"windowsVirtualKeyCode", key_code},
            {"modifiers", modifiers}};
  if (down && !text.empty()) p["text"] = text;
  impl_->Send("Input.dispatchKeyEvent", p);
}

void WebView::InsertText(const std::string& text) { impl_->Send("Input.insertText", {{"text", text}}); }

void WebView::EditCommand(const std::string& command) {
  impl_->Send("Input.dispatchKeyEvent", {{"type", "rawKeyDown"}, {"commands", json::array({command})}});
  impl_->Send("Input.dispatchKeyEvent", {{"type", "keyUp"}});
}

}  // namespace kolu::webview
