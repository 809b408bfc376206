/*
 * Tests the download-folder lookup against sample user-dirs files and DownloadWatch against
 * hand-written browser events. When Chromium is found, it also drives a real download from a local
 * page server. The live test checks the reported name and path, that the page stops loading
 * afterward, and the saved file's bytes.
 */
#include "browser/downloads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "platform/webview/chromium.h"
#include "platform/webview/testing/page_server.h"
#include "platform/webview/testing/wait.h"
#include "platform/webview/webview.h"

namespace kolu::browser {
namespace {

using namespace std::chrono_literals;

// Table-driven: each case writes its file into a fresh temp dir, which serves as config_home, and
// home is always "/h".
TEST(DownloadFolder, FollowsTheDesktopsUserDirsFile) {
  const struct {
    const char* name;
    const char* file;  // user-dirs.dirs; null for none
    const char* want;
  } cases[] = {
      {"no file", nullptr, "/h/Downloads"},
      {"under home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/h/Téléchargements"},
      {"absolute", "  XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/h/Downloads"},
      {"relative", "XDG_DOWNLOAD_DIR=\"dl\"\n", "/h/Downloads"},
      {"unquoted", "XDG_DOWNLOAD_DIR=/x\n", "/h/Downloads"},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"/x\"\n", "/h/Downloads"},
  };
  // SCOPED_TRACE puts the case name on any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir{"kolu-dl"};
    // A null file leaves the dir empty, so the lookup finds no user-dirs.dirs and must fall back.
    if (c.file != nullptr) std::ofstream(dir.Join("user-dirs.dirs")) << c.file;
    EXPECT_EQ(DownloadFolder("/h", dir.Path()), c.want);
  }
}

// The events as the browser sends them: each download is told once, when it ends, with its path.
TEST(DownloadWatch, TellsEachDownloadOnceWhenItEnds) {
  std::vector<DownloadEnd> ends;
  DownloadWatch w("/dl", [&](const DownloadEnd& e) { ends.push_back(e); });
  using nlohmann::json;
  // A suggested name with directory parts checks that only its last part is kept.
  w.OnEvent("Browser.downloadWillBegin", json{{"guid", "a"}, {"suggestedFilename", "../../report.pdf"}});
  w.OnEvent("Browser.downloadWillBegin", json{{"guid", "b"}, {"suggestedFilename", "big.iso"}});
  // An in-progress state must not be reported.
  w.OnEvent("Browser.downloadProgress", json{{"guid", "a"}, {"state", "inProgress"}});
  EXPECT_TRUE(ends.empty());
  w.OnEvent("Browser.downloadProgress", json{{"guid", "a"}, {"state", "completed"}});
  // The same completion sent twice must be reported once.
  w.OnEvent("Browser.downloadProgress", json{{"guid", "a"}, {"state", "completed"}});
  w.OnEvent("Browser.downloadProgress", json{{"guid", "b"}, {"state", "canceled"}});
  // A completion for an ID that never began must be ignored.
  w.OnEvent("Browser.downloadProgress", json{{"guid", "zz"}, {"state", "completed"}});
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].FileName, "report.pdf");
  EXPECT_EQ(ends[0].Path, "/dl/report.pdf");
  EXPECT_TRUE(ends[0].Saved);
  EXPECT_EQ(ends[1].FileName, "big.iso");
  EXPECT_FALSE(ends[1].Saved);
  // A canceled download has no path.
  EXPECT_TRUE(ends[1].Path.empty());
}

// A real download of a real page: the file lands in the folder and the watch names where.
TEST(DownloadWatch, ARealDownloadLandsInTheFolderAndIsTold) {
  // Skipped rather than failed on machines without Chromium.
  if (webview::FindChromium().empty()) GTEST_SKIP() << "chromium is not installed";
  testutil::TempDir dir{"kolu-dl-live"};
  webview::LaunchOptions o;
  // The profile lives in the temp dir, so the run leaves no browser state behind.
  o.profile_dir = dir.Join("profile");
  auto browser = webview::Chromium::Launch(o);
  ASSERT_TRUE(browser) << browser.error().Message();
  testutil::PageServer server;
  // The download attribute names the file notes.txt, so the test checks the browser's suggested
  // name and not the URL's last part.
  server.Set("/", "<html><body><a id=dl href='/data.txt' download='notes.txt'>get</a></body></html>");
  server.Set("/data.txt", testutil::PageServer::Page{.type = "text/plain", .body = "downloaded body"});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DownloadEnd> ends;
  // The callback runs on the browser's event thread, so results reach the test thread through the
  // mutex and condition variable.
  auto watch = std::make_shared<DownloadWatch>(dir.Join("Downloads"), [&](const DownloadEnd& e) {
    std::lock_guard lk(mu);
    ends.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(EnableDownloads(**browser, watch));
  auto view = (*browser)->NewView(server.URL("/"), 800, 600);
  ASSERT_TRUE(view) << view.error().Message();
  // Waits for the link to exist before clicking it, since the view may still be loading.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto r = (*view)->Eval("!!document.getElementById('dl')", 2s);
    return r && *r == true;
  }));
  auto clicked = (*view)->Eval("document.getElementById('dl').click(); true", 10s, {}, true);
  ASSERT_TRUE(clicked) << clicked.error().Message();
  std::unique_lock lk(mu);
  // Waits up to 30 seconds for the first end, then reads it under the same lock.
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !ends.empty(); }));
  EXPECT_TRUE(ends[0].Saved);
  EXPECT_EQ(ends[0].FileName, "notes.txt");
  EXPECT_EQ(ends[0].Path, dir.Join("Downloads/notes.txt"));
  // The lock is released before the loading wait so that a later callback is not blocked.
  lk.unlock();
  // The navigation that turned into the download ends; the page is not left loading.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !(*view)->IsLoading(); })) << "still loading after the download";
  // Reads the file back from the reported path to prove it was really written there.
  std::ifstream in(ends[0].Path);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "downloaded body");
}

}  // namespace
}  // namespace kolu::browser
