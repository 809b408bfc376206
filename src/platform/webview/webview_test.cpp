#include "platform/webview/webview.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/webview/chromium.h"
#include "platform/webview/testing/page_server.h"
#include "platform/webview/testing/wait.h"
#include "procutil/testing/child_probe.h"

namespace kolu::webview {
namespace {

using namespace std::chrono_literals;

using testutil::WaitUntil;

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindChromium().empty()) GTEST_SKIP() << "chromium is not installed";
    LaunchOptions o;
    o.profile_dir = dir_.Join("profile");
    auto c = Chromium::Launch(o);
    ASSERT_TRUE(c) << c.error().Message();
    browser_ = std::move(*c);
  }
  testutil::TempDir dir_{"kolu-webview"};
  testutil::PageServer server_;
  std::unique_ptr<Chromium> browser_;
};

TEST_F(WebViewTest, LoadsEvaluatesAndCapturesThePage) {
  server_.Set("/",
              "<html><head><title>Green</title></head><body style='margin:0;background:#00ff00'>"
              "<p id=t>hello</p></body></html>");
  auto v = browser_->NewView("", 320, 200);
  ASSERT_TRUE(v) << v.error().Message();
  std::atomic<int> loads{0};
  Events ev;
  ev.load_finished = [&] { ++loads; };
  (*v)->SetEvents(ev);
  ASSERT_TRUE((*v)->Load(server_.URL("/")));
  ASSERT_TRUE(WaitUntil([&] { return loads > 0; }));
  auto text = (*v)->Eval("document.getElementById('t').textContent", 5s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "hello");
  auto obj = (*v)->Eval("({a: 1, b: [true, 'x']})", 5s);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->dump(), R"({"a":1,"b":[true,"x"]})");
  auto thrown = (*v)->Eval("(() => { throw new Error('boom'); })()", 5s);
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().Message().find("boom"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return (*v)->Title() == "Green"; }));

  auto png = (*v)->CapturePNG();
  ASSERT_TRUE(png) << png.error().Message();
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), int(png->size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
  const stbi_uc* corner = px + (size_t(h - 1) * w + (w - 1)) * 4;
  EXPECT_EQ(corner[0], 0);
  EXPECT_EQ(corner[1], 255);
  EXPECT_EQ(corner[2], 0);
  stbi_image_free(px);
}

// A page stuck in its own loop cannot hold the caller: the evaluation ends at its deadline, the
// stuck script is terminated, and the page answers again.
TEST_F(WebViewTest, EvaluationOfABusyPageEndsAtItsDeadline) {
  server_.Set("/", "<body>busy</body>");
  auto v = browser_->NewView(server_.URL("/"), 320, 200);
  ASSERT_TRUE(v);
  ASSERT_TRUE(WaitUntil([&] {
    auto r = (*v)->Eval("document.readyState == 'complete' ? location.href : ''", 2s);
    return r && *r == server_.URL("/");
  }));
  const auto t0 = std::chrono::steady_clock::now();
  auto stuck = (*v)->Eval("(() => { for (;;) {} })()", 500ms);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Is(base::kTimeout)) << stuck.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto after = (*v)->Eval("1 + 1", 5s);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, 2);

  // A page of its own: the terminated script's context may still be torn down in the first one.
  auto w = browser_->NewView(server_.URL("/"), 320, 200);
  ASSERT_TRUE(w);
  // Loaded means this page's document, not the blank one the view opens with.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = (*w)->Eval("document.readyState == 'complete' ? location.href : ''", 2s);
    return r && *r == server_.URL("/");
  }));
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.request_stop();
  });
  auto cancelled = (*w)->Eval("new Promise(() => {})", 30s, cancel.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().Message();
}

// A link the page follows is offered to will_navigate, which may refuse it; a pop-up is reported
// as a new-window request and no window stays open; loads the program issues are not offered.
TEST_F(WebViewTest, PageNavigationsAndPopUpsAreReported) {
  server_.Set("/", "<body><a id=l href='/next'>next</a><a id=p href='/pop' target=_blank>pop</a></body>");
  server_.Set("/next", "<body>next</body>");
  server_.Set("/pop", "<body>pop</body>");
  auto v = browser_->NewView("", 320, 200);
  ASSERT_TRUE(v);
  std::mutex mu;
  std::vector<std::string> offered, windows;
  std::atomic<bool> refuse{true};
  std::atomic<int> loads{0};
  Events ev;
  ev.will_navigate = [&](const std::string& url) {
    std::lock_guard lk(mu);
    offered.push_back(url);
    return refuse.load();
  };
  std::vector<bool> gestures;
  ev.new_window = [&](const std::string& url, bool gesture) {
    std::lock_guard lk(mu);
    windows.push_back(url);
    gestures.push_back(gesture);
  };
  ev.load_finished = [&] { ++loads; };
  (*v)->SetEvents(ev);
  ASSERT_TRUE((*v)->Load(server_.URL("/")));
  ASSERT_TRUE(WaitUntil([&] { return loads >= 1; }));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(offered.empty());
  }
  ASSERT_TRUE((*v)->Eval("document.getElementById('l').click(), true", 5s));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !offered.empty();
  }));
  EXPECT_EQ(offered[0], server_.URL("/next"));
  EXPECT_EQ(server_.Hits("/next"), 0);
  // The refused navigation ends before the next click (a click to the URL already pending is
  // folded into it).
  ASSERT_TRUE(WaitUntil([&] { return !(*v)->IsLoading(); }));
  refuse = false;
  ASSERT_TRUE((*v)->Eval("document.getElementById('l').click(), true", 5s));
  ASSERT_TRUE(WaitUntil([&] { return (*v)->URL() == server_.URL("/next"); }));
  EXPECT_TRUE(WaitUntil([&] { return (*v)->CanGoBack(); }));
  ASSERT_TRUE((*v)->Back());
  ASSERT_TRUE(WaitUntil([&] { return (*v)->URL() == server_.URL("/"); }));
  EXPECT_TRUE(WaitUntil([&] { return (*v)->CanGoForward(); }));  // the history follows the URL by an event
  ASSERT_TRUE(WaitUntil([&] {
    auto r = (*v)->Eval("!!document.getElementById('p')", 2s);
    return r && *r == true;
  }));

  // Run as the user's click (as the panel's click tool does), so the page may open its window.
  ASSERT_TRUE((*v)->Eval("document.getElementById('p').click(), true", 5s, {}, true));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !windows.empty();
  }));
  EXPECT_EQ(windows[0], server_.URL("/pop"));
  EXPECT_TRUE(gestures[0]) << "a click counts as the user's";
  auto targets = browser_->Call("Target.getTargets", nlohmann::json::object(), "", 5s);
  ASSERT_TRUE(targets);
  EXPECT_TRUE(WaitUntil([&] {
    auto t = browser_->Call("Target.getTargets", nlohmann::json::object(), "", 5s);
    if (!t) return false;
    int pages = 0;
    for (const auto& info : (*t)["targetInfos"])
      if (info["type"] == "page" && info["url"] == server_.URL("/pop")) ++pages;
    return pages == 0;
  }));
}

// Every view streams its own frames, whichever was made last and whenever the browser's own first
// tab appeared: a view that shared one window with other tabs would be hidden behind the newest
// and stream nothing.
TEST_F(WebViewTest, EveryViewStreamsFramesWhileOthersExist) {
  server_.Set("/", "<body style='margin:0;background:#ff0000'>red</body>");
  std::vector<std::unique_ptr<WebView>> views;
  for (int i = 0; i < 3; ++i) {
    auto v = browser_->NewView(server_.URL("/"), 160, 100);
    ASSERT_TRUE(v) << v.error().Message();
    views.push_back(std::move(*v));
  }
  for (auto& v : views) v->StartFrames();
  for (size_t i = 0; i < views.size(); ++i) {
    Frame f;
    EXPECT_TRUE(WaitUntil([&] { return views[i]->LatestFrame(0, f) && f.rgba.size() >= 4 && f.rgba[0] > 200; }))
        << "view " << i << " streamed no frame of its page";
    auto hidden = views[i]->Eval("document.visibilityState", 5s);
    ASSERT_TRUE(hidden) << hidden.error().Message();
    EXPECT_EQ(*hidden, "visible") << "view " << i;
  }
}

// A page whose renderer dies says so at once: the ended event tells a crash, a
// call waiting on the page is released with that reason instead of at its deadline, and the
// browser's next page lives, streams its frames and is visible.
TEST_F(WebViewTest, ACrashedPageSaysSoAndTheNextPageLives) {
  server_.Set("/", "<html><head><title>Red</title></head><body style='margin:0;background:#ff0000'>red</body></html>");
  struct Case {
    const char* how;
    std::function<void(Chromium&, WebView&)> crash;
  };
  const Case cases[] = {
      {"Page.crash over a session of its own",
       [](Chromium& b, WebView& v) {
         auto s = b.Call("Target.attachToTarget", {{"targetId", v.TargetID()}, {"flatten", true}}, "", 10s);
         ASSERT_TRUE(s) << s.error().Message();
         b.Send("Page.crash", nlohmann::json::object(), (*s)["sessionId"].get<std::string>());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto v = browser_->NewView("", 320, 200);
    ASSERT_TRUE(v) << v.error().Message();
    std::mutex mu;
    std::vector<PageEnd> told;
    std::atomic<int> loads{0};
    Events ev;
    ev.load_finished = [&] { ++loads; };
    ev.ended = [&](PageEnd why) {
      std::lock_guard lk(mu);
      told.push_back(why);
    };
    (*v)->SetEvents(ev);
    ASSERT_TRUE((*v)->Load(server_.URL("/")));
    ASSERT_TRUE(WaitUntil([&] { return loads > 0; }));
    ASSERT_EQ((*v)->Ended(), PageEnd::kLive);

    Result<nlohmann::json> pending;
    std::chrono::steady_clock::duration waited{};
    std::jthread waiter([&] {
      const auto t0 = std::chrono::steady_clock::now();
      pending = (*v)->Eval("new Promise(() => {})", 120s);
      waited = std::chrono::steady_clock::now() - t0;
    });
    c.crash(*browser_, **v);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return !told.empty() && told.back() == PageEnd::kCrashed;
    }));
    EXPECT_EQ((*v)->Ended(), PageEnd::kCrashed);
    EXPECT_FALSE((*v)->Alive());
    waiter.join();
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().Message(), "webview: page crashed");
    EXPECT_LT(waited, 60s);
    auto after = (*v)->Eval("1", 5s);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(base::kUnavailable)) << after.error().Message();
  }

  auto next = browser_->NewView("", 320, 200);
  ASSERT_TRUE(next) << next.error().Message();
  (*next)->StartFrames();
  ASSERT_TRUE((*next)->Load(server_.URL("/")));
  Frame f;
  EXPECT_TRUE(WaitUntil([&] { return (*next)->LatestFrame(0, f) && f.rgba.size() >= 4 && f.rgba[0] > 200; }));
  auto seen = (*next)->Eval("document.visibilityState", 5s);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(*seen, "visible");
}

// The crashed renderer answers nothing, so a call made from one of the page's own event handlers
// is released only by the crash event: that event cannot wait behind the handler.
TEST_F(WebViewTest, ACrashReleasesACallMadeFromThePagesOwnEvent) {
  server_.Set("/", "<body>red</body>");
  auto v = browser_->NewView("", 320, 200);
  ASSERT_TRUE(v) << v.error().Message();
  // Shared with the handler, which may outlive an early return of the test.
  struct State {
    std::mutex mu;
    std::vector<PageEnd> told;
    std::optional<Result<nlohmann::json>> pending;
    std::chrono::steady_clock::duration waited{};
    std::atomic<bool> waiting{false};
  };
  auto st = std::make_shared<State>();
  WebView* view = v->get();
  const std::string url = server_.URL("/");
  Events ev;
  ev.load_finished = [st, view, url] {
    if (view->URL() != url || st->waiting.exchange(true)) return;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = view->Eval("new Promise(() => {})", 60s);
    std::lock_guard lk(st->mu);
    st->pending = std::move(r);
    st->waited = std::chrono::steady_clock::now() - t0;
  };
  ev.ended = [st](PageEnd why) {
    std::lock_guard lk(st->mu);
    st->told.push_back(why);
  };
  view->SetEvents(ev);
  ASSERT_TRUE(view->Load(url));
  ASSERT_TRUE(WaitUntil([&] { return st->waiting.load(); }));

  auto s = browser_->Call("Target.attachToTarget", {{"targetId", view->TargetID()}, {"flatten", true}}, "", 10s);
  ASSERT_TRUE(s) << s.error().Message();
  browser_->Send("Page.crash", nlohmann::json::object(), (*s)["sessionId"].get<std::string>());
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(st->mu);
    return !st->told.empty() && st->told.back() == PageEnd::kCrashed;
  })) << "the crash was not told while the handler waited";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(st->mu);
        return st->pending.has_value();
      },
      90s));
  std::lock_guard lk(st->mu);
  ASSERT_FALSE(*st->pending);
  EXPECT_EQ(st->pending->error().Message(), "webview: page crashed");
  EXPECT_LT(st->waited, 30s);
}

// A page whose target is closed behind the program's back, and every page of a browser that
// ended, report how they ended.
TEST_F(WebViewTest, ClosedTargetsAndAnEndedBrowserAreTold) {
  server_.Set("/", "<body>page</body>");
  auto closed = browser_->NewView(server_.URL("/"), 160, 100);
  auto left = browser_->NewView(server_.URL("/"), 160, 100);
  ASSERT_TRUE(closed && left);
  std::atomic<int> closed_told{0}, browser_told{0};
  Events a;
  a.ended = [&](PageEnd why) { closed_told += why == PageEnd::kClosed; };
  (*closed)->SetEvents(a);
  Events b;
  b.ended = [&](PageEnd why) { browser_told += why == PageEnd::kBrowserEnded; };
  (*left)->SetEvents(b);
  ASSERT_TRUE(browser_->Call("Target.closeTarget", {{"targetId", (*closed)->TargetID()}}, "", 10s));
  ASSERT_TRUE(WaitUntil([&] { return closed_told > 0; }));
  EXPECT_EQ((*closed)->Ended(), PageEnd::kClosed);
  EXPECT_EQ((*left)->Ended(), PageEnd::kLive);

  ASSERT_EQ(kill(-browser_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return browser_told > 0; }));
  EXPECT_EQ((*left)->Ended(), PageEnd::kBrowserEnded);
  EXPECT_FALSE(browser_->Alive());
  auto r = (*left)->Eval("1", 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "webview: browser ended");
}

// Writes to a browser that has just died fail as writes: the program is not ended by SIGPIPE,
// whatever it does with that signal.
TEST_F(WebViewTest, WritingToABrowserThatDiedEndsNoProgram) {
  auto* old = signal(SIGPIPE, SIG_DFL);
  ASSERT_EQ(kill(-browser_->Pid(), SIGKILL), 0);
  // Until the reader sees the end, every write meets a closed pipe.
  while (browser_->Alive()) browser_->Send("Runtime.evaluate", {{"expression", "1"}}, "");
  auto r = browser_->Call("Runtime.evaluate", {{"expression", "1"}}, "", 5s);
  EXPECT_FALSE(r);
  signal(SIGPIPE, old);
}

// The browser goes with its owner, helpers and all.
TEST_F(WebViewTest, TheBrowserEndsWithItsOwner) {
  const pid_t pid = browser_->Pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(-pid, 0), 0);
  browser_.reset();
  EXPECT_TRUE(WaitUntil([&] { return kill(-pid, 0) != 0; }, 5s));
}

// A stream nobody shows stops by itself and starts again when shown; a zoomed page's frames fill
// the viewport at the page's scale.
TEST_F(WebViewTest, FramesStopWhileUnseenAndFillTheViewportWhenZoomed) {
  server_.Set("/",
              "<html><body style='margin:0'><div id=d style='width:50px;height:50px;background:red'></div>"
              "<script>let n = 0; setInterval(function(){ document.getElementById('d').style.width ="
              " (50 + (n++ % 100)) + 'px'; }, 16);</script></body></html>");
  auto v = browser_->NewView("", 400, 300);
  ASSERT_TRUE(v);
  // Frames asked for while the page loads still come once it is in.
  (*v)->StartFrames();
  ASSERT_TRUE((*v)->Load(server_.URL("/")));
  Frame f;
  uint64_t seen = 0;
  ASSERT_TRUE(WaitUntil([&] {
    (*v)->FramesShown();
    if ((*v)->LatestFrame(seen, f)) seen = f.seq;
    return seen > 5;
  })) << "frames seen: "
      << seen << ", streaming " << (*v)->Streaming();
  EXPECT_TRUE((*v)->Streaming());
  // Hidden: nobody says it was shown.
  ASSERT_TRUE(WaitUntil([&] { return !(*v)->Streaming(); }));
  (*v)->LatestFrame(0, f);
  const uint64_t stopped_at = f.seq;
  // The page still animates; a while later no new frame came (frames already on their way may land).
  ASSERT_TRUE((*v)->Eval("new Promise(r => setTimeout(() => r(true), 1500))", 5s));
  (*v)->LatestFrame(0, f);
  EXPECT_LE(f.seq, stopped_at + 6);
  ASSERT_TRUE((*v)->SetZoom(1.5));
  (*v)->StartFrames();
  seen = f.seq;
  ASSERT_TRUE(WaitUntil([&] {
    (*v)->FramesShown();
    if ((*v)->LatestFrame(seen, f)) seen = f.seq;
    return f.seq > stopped_at + 5 && std::abs(f.width * f.scale - 400) <= 3;
  })) << f.width
      << "x" << f.height << " at " << f.scale;
  EXPECT_NEAR(f.height * f.scale, 300, 3);
}

TEST(WebViewLaunch, AMissingBrowserIsReported) {
  testutil::TempDir dir("kolu-webview");
  LaunchOptions o;
  o.executable = dir.Join("no-such-chromium");
  o.profile_dir = dir.Join("p");
  auto c = Chromium::Launch(o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kNotFound));
}

// The browser runs pages from anywhere: it starts with none of this
// program's secrets and, beside the standard streams, only its two pipes.
TEST(WebViewLaunch, TheBrowserGetsTheCleanedEnvironmentAndOnlyItsPipes) {
  procutil::testing::ChildProbe probe("chromium");
  testutil::TempDir dir("kolu-webview");
  LaunchOptions o;
  o.executable = probe.Program();
  o.profile_dir = dir.Join("p");
  auto launched = std::async(std::launch::async, [&] { return Chromium::Launch(o); });
  auto pid = probe.WaitStarted();
  ASSERT_TRUE(pid);
  for (const auto& e : procutil::testing::ChildProbe::Environment(*pid))
    EXPECT_FALSE(e.starts_with(procutil::testing::ChildProbe::kSecretName)) << e;
  EXPECT_EQ(procutil::testing::ChildProbe::Descriptors(*pid), (std::vector<int>{0, 1, 2, 3, 4}));
  ::kill(*pid, SIGKILL);  // the launch then fails at once: no browser answers
  EXPECT_FALSE(launched.get());
}

}  // namespace
}  // namespace kolu::webview
