#include "browser/panel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stb_image.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/testing/live_panel.h"
#include "platform/webview/chromium.h"
#include "platform/webview/testing/page_server.h"
#include "platform/webview/testing/wait.h"
#include "platform/webview/webview.h"

namespace kolu::browser {
namespace {

using namespace std::chrono_literals;

using testutil::WaitUntil;

constexpr const char* kFormPage = R"(<html><head><title>Form</title></head>
<body style="margin:0;background:#ff0000">
<input id=name><button id=go onclick="document.getElementById('out').textContent='hi ' + document.getElementById('name').value">go</button>
<p id=out></p><div id=ed contenteditable></div>
<a id=next href="/next">next</a> <a id=pop href="/pop" target=_blank>pop</a>
<p>needle one, Needle two, needle three</p>
</body></html>)";

constexpr const char* kConsolePage = R"(<html><body>console
<script>
console.log('a', {b: 1}, 3);
console.error('bad thing');
setTimeout(function(){ throw new Error('late failure'); }, 0);
fetch('/missing?token=secret1');
fetch('http://user:pw@127.0.0.1:1/x?api_key=secret2').catch(function(){});
</script></body></html>)";

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (webview::FindChromium().empty()) GTEST_SKIP() << "chromium is not installed";
    webview::LaunchOptions o;
    o.profile_dir = dir_.Join("profile");
    auto c = webview::Chromium::Launch(o);
    ASSERT_TRUE(c) << c.error().Message();
    browser_ = std::move(*c);
    server_.Set("/", kFormPage);
    server_.Set("/next", "<html><head><title>Next</title></head><body>next page</body></html>");
    server_.Set("/pop", "<html><body>pop-up page</body></html>");
    server_.Set("/console", kConsolePage);
    server_.Set("/red",
                "<html><head><title>Red</title></head><body style='margin:0;background:#ff0000'>"
                "<a id=on href='/red2'>on</a></body></html>");
    server_.Set("/red2",
                "<html><head><title>Red 2</title></head><body style='margin:0;background:#ff0000'>red 2</body></html>");
    panel_ = testing::NewLivePanel(*browser_);
  }
  void TearDown() override {
    if (panel_) panel_->CloseAll();
  }
  // Loaded means the page's scripts are in and its document is complete.
  bool Loaded(const std::string& url) {
    return WaitUntil([&] {
      auto t = panel_->Active();
      auto r = panel_->EvalJS("document.readyState === 'complete' && !!window.__kvtNetworkHooksInstalled", 2s);
      return t && t->WebView && t->WebView->URL() == url && r && *r == true;
    });
  }

  testutil::TempDir dir_{"kolu-panel"};
  testutil::PageServer server_;
  std::unique_ptr<webview::Chromium> browser_;
  std::shared_ptr<PanelState> panel_;
};

TEST_F(PanelTest, OpensNavigatesAndMovesThroughHistory) {
  ASSERT_TRUE(panel_->Navigate(server_.URL("/")));
  ASSERT_TRUE(Loaded(server_.URL("/")));
  auto nav = panel_->Navigate(server_.URL("/next"));
  ASSERT_TRUE(nav) << nav.error().Message();
  ASSERT_TRUE(Loaded(server_.URL("/next")));
  auto tab = panel_->Active();
  EXPECT_TRUE(WaitUntil([&] {
    tab->lastPull = {};
    panel_->Pull(*tab);
    std::lock_guard lk(panel_->mu);
    return tab->Title == "Next" && tab->CanGoBack && !tab->Loading;
  }));
  ASSERT_TRUE(panel_->Back());
  ASSERT_TRUE(Loaded(server_.URL("/")));
  // Callers outside the view read the page's own address, though no frame was drawn since.
  EXPECT_EQ(panel_->CurrentURL(), server_.URL("/"));
  EXPECT_EQ(panel_->ListTabs().at(0).URL, server_.URL("/"));
  // Forward reads the page's history afresh, so it works as soon as the page has its entry.
  ASSERT_TRUE(WaitUntil([&] { return panel_->Forward().has_value(); }));
  ASSERT_TRUE(Loaded(server_.URL("/next")));
  const int before = server_.Hits("/next");
  ASSERT_TRUE(panel_->Reload());
  EXPECT_TRUE(WaitUntil([&] { return server_.Hits("/next") > before; }));

  // A link the page follows is routed like any navigation.
  auto listed = panel_->ListTabs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].URL, server_.URL("/next"));
}

TEST_F(PanelTest, ClicksFillsEvaluatesAndWaits) {
  ASSERT_TRUE(panel_->Navigate(server_.URL("/")));
  ASSERT_TRUE(Loaded(server_.URL("/")));
  ASSERT_TRUE(panel_->Fill("#name", "Ada \"quoted\"\n<b>"));
  ASSERT_TRUE(panel_->Click("#go"));
  auto seen = panel_->WaitFor({}, "text=hi Ada \"quoted\"", 5s);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_TRUE(*seen);
  ASSERT_TRUE(panel_->Fill("#ed", "edited"));
  auto ed = panel_->EvalJS("document.getElementById('ed').textContent");
  ASSERT_TRUE(ed);
  EXPECT_EQ(*ed, "edited");

  auto missing = panel_->Click("#nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "browser: not found");
  auto bad = panel_->WaitFor({}, "p[", 5s);
  EXPECT_FALSE(bad);
  const auto t0 = std::chrono::steady_clock::now();
  auto never = panel_->WaitFor({}, "#never", 300ms);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto idle = panel_->WaitFor({}, "NetworkIdle", 5s);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(*idle);

  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
  });
  auto cancelled = panel_->WaitFor(cancel.get_token(), "#never", 30s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));

  auto dom = panel_->SnapshotDOM();
  ASSERT_TRUE(dom);
  EXPECT_NE(dom->find("id=\"go\""), std::string::npos);
}

// A page busy in its own script cannot hold an agent's or a client's call past its deadline.
TEST_F(PanelTest, ASlowScriptEndsAtTheDeadline) {
  server_.Set("/slow",
              "<html><body>slow<script>window.spin = function(){ setTimeout(function(){ for (;;) {} }, 0); "
              "return true; };</script></body></html>");
  ASSERT_TRUE(panel_->Navigate(server_.URL("/slow")));
  ASSERT_TRUE(Loaded(server_.URL("/slow")));
  ASSERT_TRUE(panel_->EvalJS("spin()"));  // the page's own loop begins right after this answer
  const auto t0 = std::chrono::steady_clock::now();
  auto r = panel_->EvalJS("1 + 1", 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kTimeout)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  auto again = panel_->EvalJS("2 + 2", 5s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 4);
}

TEST_F(PanelTest, ScreenshotShowsThePageColours) {
  ASSERT_TRUE(panel_->Navigate(server_.URL("/")));
  ASSERT_TRUE(Loaded(server_.URL("/")));
  auto png = panel_->CaptureScreenshot();
  ASSERT_TRUE(png) << png.error().Message();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), int(png->size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 640);
  const stbi_uc* p = px + (size_t(h - 2) * w + (w - 2)) * 4;
  EXPECT_EQ(int(p[0]), 255);
  EXPECT_EQ(int(p[1]), 0);
  EXPECT_EQ(int(p[2]), 0);
  stbi_image_free(px);

  panel_->CaptureOverride = [] { return Result<std::string>("fixed"); };
  EXPECT_EQ(panel_->CaptureScreenshot().value_or(""), "fixed");
}

// Console lines, page errors and failed requests reach the panel with credentials scrubbed.
TEST_F(PanelTest, ConsoleErrorsAndFailedRequestsAreCapturedRedacted) {
  ASSERT_TRUE(panel_->Navigate(server_.URL("/console")));
  ASSERT_TRUE(Loaded(server_.URL("/console")));
  std::vector<NetworkFailure> failures;
  ASSERT_TRUE(WaitUntil([&] {
    auto f = panel_->NetworkFailures(false);
    if (f.size() < 2) return false;
    failures = f;
    return true;
  }));
  std::vector<ConsoleEntry> logs;
  std::vector<PageError> errors;
  ASSERT_TRUE(WaitUntil([&] {
    auto l = panel_->TakeConsoleLogs();
    auto e = panel_->TakeErrors();
    logs.insert(logs.end(), l.begin(), l.end());
    errors.insert(errors.end(), e.begin(), e.end());
    return logs.size() >= 2 && !errors.empty();
  }));
  EXPECT_EQ(logs[0].Level, "log");
  EXPECT_EQ(logs[0].Message, "a {\"b\":1} 3");
  EXPECT_EQ(logs[1].Level, "error");
  EXPECT_NE(errors[0].Message.find("late failure"), std::string::npos);

  bool saw404 = false, saw_net = false;
  for (const auto& f : failures) {
    const std::string j = ToJSON(f).dump();
    EXPECT_EQ(j.find("secret"), std::string::npos) << j;
    EXPECT_EQ(j.find("pw@"), std::string::npos) << j;
    if (f.Status == 404) saw404 = f.URL.find("token=[REDACTED]") != std::string::npos && f.Transport == "fetch";
    if (f.Status == 0) saw_net = !f.Error.empty() && f.URL.find("[REDACTED]@") != std::string::npos;
  }
  EXPECT_TRUE(saw404);
  EXPECT_TRUE(saw_net);
  auto drained = panel_->NetworkFailures(true);
  EXPECT_GE(drained.size(), 2u);
  EXPECT_TRUE(panel_->NetworkFailures(true).empty());
}

TEST_F(PanelTest, FindUsesThePageScript) {
  ASSERT_TRUE(panel_->Navigate(server_.URL("/")));
  ASSERT_TRUE(Loaded(server_.URL("/")));
  auto r = panel_->FindInPage("needle", false);
  ASSERT_TRUE(r) << r.error().Message();
  auto q = panel_->EvalJS("window.__koluFindQuery");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "needle");
  auto count = panel_->EvalJS(FindSearchScript("NEEDLE"));
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)["count"], 3);
  EXPECT_EQ((*count)["active"], 1);
  ASSERT_TRUE(panel_->FindInPage("needle", true));
  ASSERT_TRUE(panel_->FindPrevious("needle"));
  ASSERT_TRUE(panel_->FindInPage("  ", false));
  q = panel_->EvalJS("window.__koluFindQuery");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "");
}

// Sign-in pages and pop-ups: a hand-off touches no tab; a page's pop-up becomes a tab.
TEST_F(PanelTest, HandoffsAndPopUps) {
  std::vector<std::string> opened;
  std::mutex mu;
  panel_->OnOpenExternal = [&](const std::string& url) {
    std::lock_guard lk(mu);
    opened.push_back(url);
  };
  auto h = panel_->Navigate("https://accounts.google.com/signin");
  ASSERT_FALSE(h);
  EXPECT_TRUE(IsHandoff(h.error()));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(panel_->ListTabs().size(), 1u);
  EXPECT_EQ(panel_->PendingExternal, "https://accounts.google.com/signin");

  ASSERT_TRUE(panel_->Navigate(server_.URL("/")));
  ASSERT_TRUE(Loaded(server_.URL("/")));
  const std::string opener = panel_->Active()->ID;
  ASSERT_TRUE(panel_->Click("#pop"));
  ASSERT_TRUE(WaitUntil([&] { return panel_->ListTabs().size() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return panel_->ListTabs()[1].URL == server_.URL("/pop"); }));
  // The pop-up a driven click opened stays behind: the next call still acts on the opener.
  EXPECT_EQ(panel_->Active()->ID, opener);
  auto where = panel_->EvalJS("location.pathname", 5s);
  ASSERT_TRUE(where) << where.error().Message();
  EXPECT_EQ(*where, "/");
  EXPECT_EQ(panel_->CurrentURL(), server_.URL("/"));

  // A page's own navigation to a sign-in page is stopped and handed off.
  ASSERT_TRUE(panel_->EvalJS("location.href = 'https://accounts.google.com/o/x'; true"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return opened.size() == 2;
  }));
  EXPECT_EQ(opened[1], "https://accounts.google.com/o/x");
}

// A person's own click on a link that opens a window: the pop-up is the tab they asked to see.
TEST_F(PanelTest, APersonsPopUpBecomesTheActiveTab) {
  ASSERT_TRUE(panel_->Navigate(server_.URL("/")));
  ASSERT_TRUE(Loaded(server_.URL("/")));
  auto box = panel_->EvalJS(
      "(() => { const r = document.getElementById('pop').getBoundingClientRect();"
      " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()",
      5s);
  ASSERT_TRUE(box && box->is_array()) << (box ? box->dump() : box.error().Message());
  const int x = (*box)[0].get<int>(), y = (*box)[1].get<int>();
  auto view = panel_->Active()->WebView;
  view->Mouse(webview::MouseAction::kMove, webview::MouseButton::kNone, x, y, 0);
  view->Mouse(webview::MouseAction::kPress, webview::MouseButton::kLeft, x, y, 0);
  view->Mouse(webview::MouseAction::kRelease, webview::MouseButton::kLeft, x, y, 0);
  ASSERT_TRUE(WaitUntil([&] { return panel_->ListTabs().size() == 2; }));
  const std::string popped = panel_->ListTabs()[1].ID;
  EXPECT_EQ(panel_->Active()->ID, popped);
  EXPECT_TRUE(WaitUntil([&] { return panel_->CurrentURL() == server_.URL("/pop"); }));
}

// The tab's page streams frames of its own red document and is visible.
void ExpectLiveFrames(const WebViewRef& view) {
  view->StartFrames();
  webview::Frame f;
  // The corner far from the page's text.
  EXPECT_TRUE(WaitUntil([&] {
    return view->LatestFrame(0, f) && f.rgba.size() >= 4 && f.rgba[f.rgba.size() - 4] > 200 &&
           f.rgba[f.rgba.size() - 3] < 50;
  })) << "no frame of the page";
  auto seen = view->Eval("document.visibilityState", 5s);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(*seen, "visible");
}

// A page whose renderer dies: the tab says it crashed (and the application is told to redraw),
// the agents' calls say so rather than wait, and a reload brings the same address back in a live
// page that streams its frames.
TEST_F(PanelTest, ACrashedPageIsReportedAndReloadBringsItBack) {
  std::atomic<int> changes{0};
  panel_->ChangedHook = [&] { ++changes; };
  ASSERT_TRUE(panel_->Navigate(server_.URL("/red")));
  ASSERT_TRUE(Loaded(server_.URL("/red")));
  auto tab = panel_->Active();
  std::weak_ptr<webview::WebView> before = tab->WebView;
  const int hits = server_.Hits("/red");
  const int changes_before = changes;

  // Crashed through DevTools: a renderer killed from outside is sometimes reported as a closed page
  // on a loaded machine (the end-to-end case kills renderers, and recovers either way).
  {
    auto view = before.lock();
    ASSERT_TRUE(view);
    auto session =
        browser_->Call("Target.attachToTarget", {{"targetId", view->TargetID()}, {"flatten", true}}, "", 10s);
    ASSERT_TRUE(session) << session.error().Message();
    browser_->Send("Page.crash", nlohmann::json::object(), (*session)["sessionId"].get<std::string>());
  }
  // Told by the page's own event: nobody draws or pulls here, and the panel's telemetry calls
  // still waiting on the dead page after its load do not hold the event back.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(panel_->mu);
    return tab->Crashed;
  }));
  EXPECT_GT(changes, changes_before);
  auto eval = panel_->EvalJS("1 + 1", 5s);
  ASSERT_FALSE(eval);
  EXPECT_EQ(eval.error().Message(), "browser: page crashed");
  EXPECT_EQ(panel_->ActivePage().error().Message(), "browser: page crashed");

  ASSERT_TRUE(panel_->Reload());
  ASSERT_TRUE(Loaded(server_.URL("/red")));
  EXPECT_GT(server_.Hits("/red"), hits);
  {
    std::lock_guard lk(panel_->mu);
    EXPECT_FALSE(tab->Crashed);
    EXPECT_NE(tab->WebView, before.lock());
    EXPECT_EQ(tab->URL, server_.URL("/red"));
  }
  ExpectLiveFrames(tab->WebView);
  ASSERT_EQ(panel_->ListTabs().size(), 1u);
}

// A page whose target went away is made again at the address it had reached by itself, on the
// next call that needs it.
TEST_F(PanelTest, AVanishedPageIsMadeAgainAtItsLastAddress) {
  ASSERT_TRUE(panel_->Navigate(server_.URL("/red")));
  ASSERT_TRUE(Loaded(server_.URL("/red")));
  ASSERT_TRUE(panel_->Click("#on"));  // the page's own move: the tab has not pulled it
  ASSERT_TRUE(Loaded(server_.URL("/red2")));
  auto tab = panel_->Active();
  const WebViewRef before = tab->WebView;
  ASSERT_TRUE(browser_->Call("Target.closeTarget", {{"targetId", before->TargetID()}}, "", 10s));
  ASSERT_TRUE(WaitUntil([&] { return !before->Alive(); }));
  EXPECT_EQ(before->Ended(), webview::PageEnd::kClosed);

  auto path = panel_->EvalJS("location.pathname");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "/red2");
  {
    std::lock_guard lk(panel_->mu);
    EXPECT_FALSE(tab->Crashed);
    EXPECT_NE(tab->WebView, before);
  }
  ASSERT_TRUE(Loaded(server_.URL("/red2")));
  ExpectLiveFrames(tab->WebView);
}

// A browser that exited is started again by the next page that needs it, as the application's
// factory does; the tab comes back at its address.
TEST_F(PanelTest, ABrowserThatExitedStartsAgainOnNextUse) {
  const std::string profile = dir_.Join("profile");
  panel_->WebViewFactory = [this, profile](const std::string& url) -> Result<WebViewRef> {
    if (!browser_->Alive()) {
      webview::LaunchOptions o;
      o.profile_dir = profile;
      auto c = webview::Chromium::Launch(o);
      if (!c) return std::unexpected(c.error());
      browser_ = std::move(*c);
    }
    auto v = browser_->NewView(url, 640, 400);
    if (!v) return std::unexpected(v.error());
    return WebViewRef(std::move(*v));
  };
  ASSERT_TRUE(panel_->Navigate(server_.URL("/red")));
  ASSERT_TRUE(Loaded(server_.URL("/red")));
  auto tab = panel_->Active();
  const WebViewRef before = tab->WebView;
  const pid_t old_pid = browser_->Pid();
  ASSERT_EQ(kill(-old_pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return before->Ended() == webview::PageEnd::kBrowserEnded; }));

  auto title = panel_->EvalJS("document.title");
  ASSERT_TRUE(title) << title.error().Message();
  EXPECT_NE(browser_->Pid(), old_pid);
  ASSERT_TRUE(Loaded(server_.URL("/red")));
  ExpectLiveFrames(tab->WebView);
  panel_->CloseAll();  // the views go before the browser that made them
}

// The page's dialogs wait for the user; callers meet them as an error naming them, at once, and
// no answer is invented for the user.
TEST_F(PanelTest, DialogsWaitForTheUsersAnswer) {
  server_.Set(
      "/ask",
      "<html><body><p id=out>none</p>"
      "<button id=c onclick=\"document.getElementById('out').textContent = confirm('Sure?') ? 'yes' : 'no'\">c</button>"
      "<button id=p onclick=\"document.getElementById('out').textContent = prompt('Name?', 'Bob')\">p</button>"
      "<button id=a onclick=\"alert('Hello'); document.getElementById('out').textContent = 'seen'\">a</button>"
      "<script>window.onbeforeunload = function(e) { e.preventDefault(); return 'unsaved'; };</script>"
      "</body></html>");
  auto first = panel_->Navigate(server_.URL("/ask"));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(Loaded(server_.URL("/ask")));
  auto tab = panel_->Active();
  auto out = [&] {
    auto r = panel_->EvalJS("document.getElementById('out').textContent", 5s);
    return r && r->is_string() ? r->get<std::string>() : std::string("?");
  };
  auto dialog = [&]() -> std::optional<PageDialog> {
    std::lock_guard lk(panel_->mu);
    return tab->Dialog;
  };
  struct Case {
    const char* button;
    const char* type;
    const char* message;
    bool accept;
    const char* text;
    const char* result;
  };
  for (const Case& c :
       {Case{"#c", "confirm", "Sure?", false, "", "no"}, Case{"#c", "confirm", "Sure?", true, "", "yes"},
        Case{"#p", "prompt", "Name?", true, "Ada", "Ada"}, Case{"#a", "alert", "Hello", true, "", "seen"}}) {
    const auto start = std::chrono::steady_clock::now();
    auto clicked = panel_->Click(c.button);
    // The click's own script waits on the dialog: it is released, not held for its deadline.
    ASSERT_FALSE(clicked) << c.button;
    EXPECT_TRUE(clicked.error().Is(webview::kDialogOpen)) << clicked.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(WaitUntil([&] { return dialog().has_value(); })) << c.button;
    EXPECT_EQ(dialog()->Type, c.type);
    EXPECT_EQ(dialog()->Message, c.message);
    auto refused = panel_->EvalJS("1", 5s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find(std::string("browser: the page waits on its ") + c.type + " dialog"),
              std::string::npos)
        << refused.error().Message();
    panel_->AnswerDialog(tab->ID, c.accept, c.text);
    EXPECT_FALSE(dialog());
    EXPECT_TRUE(WaitUntil([&] { return out() == c.result; })) << c.button << " gave " << out();
  }
  // Leaving asks the page; staying keeps it, and the navigation says why it did not happen.
  ASSERT_TRUE(panel_->Click("#c").error().Is(webview::kDialogOpen));
  panel_->AnswerDialog(tab->ID, true);
  auto nav = panel_->Navigate(server_.URL("/next"));
  ASSERT_FALSE(nav);
  EXPECT_NE(nav.error().Message().find("beforeunload"), std::string::npos) << nav.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return dialog().has_value(); }));
  EXPECT_EQ(dialog()->Type, "beforeunload");
  {
    std::lock_guard lk(panel_->mu);
    EXPECT_TRUE(tab->LastError.empty()) << tab->LastError;
  }
  panel_->AnswerDialog(tab->ID, false);
  EXPECT_TRUE(WaitUntil([&] { return out() == "yes"; }));
  EXPECT_EQ(tab->WebView->URL(), server_.URL("/ask"));
  ASSERT_FALSE(panel_->Navigate(server_.URL("/next")));
  ASSERT_TRUE(WaitUntil([&] { return dialog().has_value(); }));
  panel_->AnswerDialog(tab->ID, true);
  EXPECT_TRUE(WaitUntil([&] { return tab->WebView->URL() == server_.URL("/next"); }));
}

// A page's script alone opens no window, however often the panel itself runs scripts in it, and
// the tab an agent acts on stays the one it was.
TEST_F(PanelTest, APopUpWithoutTheUsersGestureIsBlocked) {
  server_.Set("/popper",
              "<html><body>popper<script>setTimeout(function(){ window.__popped = !!window.open('/pop');"
              " window.__tried = true; }, 300);</script></body></html>");
  ASSERT_TRUE(panel_->Navigate(server_.URL("/popper")));
  ASSERT_TRUE(Loaded(server_.URL("/popper")));
  const std::string active = panel_->ActiveID;
  // The panel's own scripts (telemetry, titles) keep running meanwhile.
  ASSERT_TRUE(WaitUntil([&] {
    (void)panel_->ConsoleLogs();
    auto r = panel_->EvalJS("window.__tried === true", 2s);
    return r && *r == true;
  }));
  // What a refused window-open would have set off has had its turn once the page answers again.
  ASSERT_TRUE(panel_->EvalJS("new Promise(r => setTimeout(() => r(true), 500))", 5s));
  EXPECT_EQ(panel_->ListTabs().size(), 1u);
  EXPECT_EQ(panel_->ActiveID, active);
}

// A failed load says what went wrong in the engine's words, with the address that failed.
TEST_F(PanelTest, AFailedLoadNamesItsReason) {
  // A loopback port that was just free: nothing listens there.
  int port = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/nothing";
  ASSERT_TRUE(panel_->Navigate(server_.URL("/")));
  ASSERT_TRUE(Loaded(server_.URL("/")));
  (void)panel_->TakeErrors();
  (void)panel_->Navigate(refused);
  auto tab = panel_->Active();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(panel_->mu);
    return !tab->LastError.empty();
  }));
  {
    std::lock_guard lk(panel_->mu);
    EXPECT_NE(tab->LastError.find("ERR_CONNECTION_REFUSED"), std::string::npos) << tab->LastError;
    EXPECT_EQ(tab->LastError.find("(-1)"), std::string::npos) << tab->LastError;
  }
  auto errors = panel_->Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().Source, refused);
}

TEST(PanelModel, TabsOpenCloseAndSelectWithoutAWindow) {
  auto p = std::make_shared<PanelState>();
  p->SearchEngine.clear();
  p->Ensure();
  EXPECT_EQ(p->SearchEngine, "baidu");
  ASSERT_EQ(p->Tabs.size(), 1u);
  // The address bar shows what the user typed less the name and password; the tab keeps it all.
  ASSERT_TRUE(p->Navigate("http://ada:hunter2@localhost:8080/x"));
  EXPECT_EQ(p->Address, "http://localhost:8080/x");
  EXPECT_EQ(p->Active()->URL, "http://ada:hunter2@localhost:8080/x");
  ASSERT_TRUE(p->Navigate("http://localhost:8080/x"));
  auto t = p->Active();
  EXPECT_EQ(t->Title, "localhost");
  EXPECT_FALSE(t->Loading);
  EXPECT_EQ(p->Navigate("   ").error().Message(), "browser: empty address");
  auto a = p->NewTab("");
  auto b = p->NewTab("");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(p->ActiveID, *b);
  ASSERT_TRUE(p->CloseTab(""));  // the active, rightmost tab: the first becomes active
  EXPECT_EQ(p->ActiveID, p->Tabs.front()->ID);
  p->Select(*a);
  const std::string first = p->Tabs.front()->ID;
  ASSERT_TRUE(p->CloseTab(*a));
  EXPECT_EQ(p->ActiveID, first);
  EXPECT_EQ(p->CloseTab("tab-0").error().Message(), "browser: unknown tab tab-0");
  ASSERT_TRUE(p->CloseTab(first));
  ASSERT_EQ(p->Tabs.size(), 1u);
  EXPECT_NE(p->Tabs[0]->ID, first);
  EXPECT_EQ(p->Address, "");
  p->SetZoom("300%");
  EXPECT_EQ(p->Zoom, "300%");
  EXPECT_EQ(p->Active()->ZoomFactor, 1.0);
  EXPECT_EQ(p->Back().error().Message(), "browser: webview unavailable");
  EXPECT_TRUE(p->Reload());
  auto w = p->WaitFor({}, "", 1s);
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  p->SetViewport(0, 10);
  EXPECT_EQ(p->Viewport(), std::make_pair(0, 0));
  EXPECT_EQ(p->CurrentURL(), "");
  p->CloseAll();
  EXPECT_TRUE(p->Tabs.empty());
}

// Entries keep arriving while a reader takes them: each is handed over once, none cleared unseen.
TEST(PanelModel, TakingTelemetryWhileItArrivesLosesNothing) {
  auto p = std::make_shared<PanelState>();
  // The writer stays within kBehind of the slower of the two takes; the reader takes one list
  // after the other, so a list holds at most about twice that, well within its cap of 200.
  constexpr size_t kEntries = 20000, kBehind = 50;
  std::atomic<size_t> taken_logs{0}, taken_errors{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Paced until a reader that loses entries has fallen behind for good: a deadline rather than
    // a spin count, so a loaded machine does not end the pacing early.
    bool paced = true;
    for (size_t i = 0; i < kEntries; ++i) {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (paced && i >= std::min(taken_logs.load(), taken_errors.load()) + kBehind) {
        if (std::chrono::steady_clock::now() > give_up) paced = false;
        std::this_thread::yield();
      }
      p->RecordConsole("log", std::to_string(i));
      p->RecordError(PageError{.Message = std::to_string(i)});
    }
    done = true;
  });
  while (!done.load()) {
    taken_logs += p->TakeConsoleLogs().size();
    taken_errors += p->TakeErrors().size();
  }
  writer.join();
  taken_logs += p->TakeConsoleLogs().size();
  taken_errors += p->TakeErrors().size();
  EXPECT_EQ(taken_logs.load(), kEntries);
  EXPECT_EQ(taken_errors.load(), kEntries);
  EXPECT_TRUE(p->ConsoleLogs().empty());
}

TEST(PanelModel, DrainedFailuresAreParsedFieldByField) {
  using nlohmann::json;
  auto one = ParseDrainedNetworkFailures(json(R"([{"transport":"fetch","url":"https://h/?token=t","status":"x"}])"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].URL, "https://h/?token=[REDACTED]");
  EXPECT_EQ(one[0].Status, 0);
  EXPECT_TRUE(ParseDrainedNetworkFailures(json::parse("[1, 2]")).empty());
  EXPECT_EQ(ParseDrainedNetworkFailures(json::parse(R"([1, {"status": 404.7}])"))[0].Status, 404);
  EXPECT_EQ(JSString("a\"<\n\xE2\x80\xA8"), "\"a\\\"\\u003c\\n\\u2028\"");
  EXPECT_EQ(TitleFromURL(""), "New Tab");
  EXPECT_EQ(TitleFromURL("two words"), "two words");
}

}  // namespace
}  // namespace kolu::browser
