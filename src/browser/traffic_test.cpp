/*
 * Tests for the proxy traffic recorder's capacity, ID lookup, filtering and labels. Also tests the
 * external-browser launcher: its scheme checks, its error messages, and the environment and
 * descriptors it passes to xdg-open.
 */
#include "browser/traffic.h"

#include <gtest/gtest.h>

#include "browser/external.h"
#include "procutil/testing/child_probe.h"

namespace kolu::browser {
namespace {

// 201 opens into capacity 200 evict "px-1". The host is trimmed but keeps its case. Completing the
// evicted ID, or a blank ID, yields nothing.
TEST(ProxyTraffic, KeepsTheNewestEntriesWithinItsCapacity) {
  ProxyTrafficRecorder r(200);
  std::string first;
  for (int i = 0; i < 201; ++i) {
    auto e = r.Open("CONNECT", " Example.com ", 443);
    if (i == 0) first = e.ID;
  }
  auto all = r.Filter("", false);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().ID, "px-201");
  EXPECT_EQ(all.back().ID, "px-2");
  EXPECT_EQ(all.front().Host, "Example.com");
  EXPECT_FALSE(r.Complete(first, 200, ""));
  EXPECT_FALSE(r.Complete("  ", 200, ""));

  // Capacity 0 still hands out IDs but keeps no entries.
  ProxyTrafficRecorder none(0);
  EXPECT_EQ(none.Open("CONNECT", "h", 80).ID, "px-1");
  EXPECT_TRUE(none.Filter("", false).empty());
}

TEST(ProxyTraffic, FiltersAndLabels) {
  ProxyTrafficRecorder r(10);
  auto ok = r.Open("CONNECT", "api.example.com", 443);
  auto bad = r.Open("CONNECT", "cdn.example.com", 443);
  auto open = r.Open("CONNECT", "other.org", 80);
  ASSERT_TRUE(r.Complete(ok.ID, 200, ""));
  auto done = r.Complete(bad.ID, 404, "");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->StatusLabel(), "404");
  // `open` is the copy returned by Open and is never completed, so it shows the still-open
  // ellipsis.
  EXPECT_EQ(open.StatusLabel(), "\u2026");
  // "EXAMPLE" matches both example.com hosts regardless of case. Only the 404 counts as an error,
  // since `ok` has status 200.
  auto errs = r.Filter("EXAMPLE", true);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].ID, bad.ID);
  // Completing again overwrites the entry. The trimmed error "refused" outranks status 500 in the
  // label.
  EXPECT_EQ(r.Complete(ok.ID, 500, " refused ")->StatusLabel(), "ERR");
  EXPECT_EQ(open.TargetLabel(), "other.org:80");

  ProxyTrafficEntry e;
  EXPECT_EQ(e.DurationLabel(), "\u2014");
  // 1250 and 1350 are the half-way ties, rounding down to even and up to even respectively.
  for (auto [ms, want] :
       std::vector<std::pair<int64_t, std::string>>{{999, "999ms"}, {1000, "1.0s"}, {1250, "1.2s"}, {1350, "1.4s"}}) {
    e.DurationMs = ms;
    EXPECT_EQ(e.DurationLabel(), want) << ms;
  }
  r.Clear();
  // Three opens came before Clear, and the counter survives it, so the next ID is "px-4".
  EXPECT_EQ(r.Open("CONNECT", "h", 1).ID, "px-4");
}

// http(s) and mailto are accepted with any scheme case; file and unknown schemes are refused. A
// blank URL is refused with its own message.
TEST(ExternalBrowsers, OnlyWebAndMailURLsLeave) {
  EXPECT_TRUE(AllowedExternalURL("HTTPS://example.com/"));
  EXPECT_TRUE(AllowedExternalURL("mailto:a@b.c"));
  EXPECT_FALSE(AllowedExternalURL("file:///etc/passwd"));
  EXPECT_FALSE(AllowedExternalURL("custom:thing"));
  EXPECT_EQ(OpenInExternalBrowser("", "  ").error().Message(), "browser: empty url");
  EXPECT_EQ(OpenInExternalBrowser("chrome", "file:///x").error().Message(), "browser: unsupported url scheme");
}

// xdg-open (and the browser it starts) gets none of this program's secrets
// and none of its descriptors beyond the standard three.
TEST(ExternalBrowsers, TheLauncherGetsTheCleanedEnvironmentAndOnlyTheStandardStreams) {
  // The probe's folder is put first on PATH so its fake xdg-open is found. PATH is restored right
  // after the launch, before any assertion can end the test.
  procutil::testing::ChildProbe probe("xdg-open");
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (probe.Folder() + ":" + saved).c_str(), 1);
  const auto opened = OpenInExternalBrowser("", "https://example.com/");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto pid = probe.WaitStarted();
  ASSERT_TRUE(pid);
  // No variable handed to the child may start with the probe's secret name.
  for (const auto& e : procutil::testing::ChildProbe::Environment(*pid))
    EXPECT_FALSE(e.starts_with(procutil::testing::ChildProbe::kSecretName)) << e;
  // Only stdin, stdout and stderr may be open in the child.
  EXPECT_EQ(procutil::testing::ChildProbe::Descriptors(*pid), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kolu::browser
