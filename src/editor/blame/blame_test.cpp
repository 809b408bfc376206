/*
 * Exercises the blame cache, the git error classifier, the porcelain parser and the footer texts.
 * The tests run real git commands in a temporary folder. The fixture's Git helper runs git there
 * with a fixed committer identity and keeps the last standard output in last_, so a later step can
 * read a commit hash. StampOf turns a file's size and modification time into the stamp that
 * BlameCache pairs with the path. The cache answers Get only when that stamp matches, so each test
 * takes the stamp again after it writes a file.
 */
#include "editor/blame/blame.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/temp_dir.h"
#include "editor/texts.h"
#include "i18n/i18n.h"

namespace kolu::editor {
namespace {
using namespace std::chrono_literals;

class BlameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Texts are registered and the locale fixed to English before any test, so the formatted
    // footers can be compared with English strings.
    RegisterEditorTexts();
    i18n::SetLocale("en");
  }
  // Each identity setting is passed with -c, so commits succeed without any git configuration on
  // the machine. A non-empty env becomes the child's Env list, with PATH and HOME appended from
  // this process when they are set.
  void Git(std::vector<std::string> args, std::vector<std::string> env = {}) {
    procutil::Options o;
    o.Path = "git";
    o.Args = {"-c", "user.name=Ada", "-c", "user.email=ada@example.com"};
    o.Args.insert(o.Args.end(), args.begin(), args.end());
    o.Dir = dir_.Path();
    if (!env.empty()) {
      o.Env = env;
      for (const char* keep : {"PATH", "HOME"})
        if (const char* v = std::getenv(keep)) o.Env.push_back(std::string(keep) + "=" + v);
    }
    // The empty first argument is a default stop token. The run must finish with exit code 0; if
    // it does not, git's stderr is printed with the failure.
    const procutil::Outcome out = procutil::Run({}, o);
    ASSERT_TRUE(out.status.has_value());
    ASSERT_EQ(out.result.ExitCode, 0) << out.result.Stderr;
    last_ = out.result.Stdout;
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_.Join(rel)) << text; }
  // A failed stat leaves st zeroed and yields {0, 0}. The time is in nanoseconds: 5 s and 7 ns
  // give 5000000007.
  BlameCache::Stamp StampOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  testutil::TempDir dir_;
  std::string last_;
};

TEST_F(BlameTest, RealGitBlameGivesAuthorsCommitsAndUncommittedLines) {
  Git({"init", "-q"});
  Write("a.txt", "one\ntwo\n");
  Git({"add", "a.txt"});
  // The first commit gets a fixed author time, passed through the env list.
  Git({"commit", "-q", "-m", "first lines"}, {"GIT_AUTHOR_DATE=2020-01-02T03:04:05Z"});
  Git({"rev-parse", "HEAD"});
  // rev-parse prints the 40-character hash followed by a newline; taking the first 40 characters
  // drops the newline.
  const std::string first = last_.substr(0, 40);
  Write("a.txt", "one\ntwo\nthree\n");
  Git({"commit", "-q", "-am", "third line"});
  // The fourth line is written but never committed, so blame has to report it as uncommitted.
  Write("a.txt", "one\ntwo\nthree\nfour\n");  // not committed

  BlameCache cache;
  const std::string path = dir_.Join("a.txt");
  // Load runs git blame and caches its result under the path and this stamp.
  auto blame = cache.Load({}, path, StampOf(path));
  ASSERT_TRUE(blame) << blame.error().Message();
  ASSERT_EQ(blame->Lines.size(), 4u);
  // Line numbers are 1-based.
  const BlameInfo* one = blame->Line(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->CommitSHA, first);
  EXPECT_EQ(one->ShortSHA, first.substr(0, 7));
  EXPECT_EQ(one->Author, "Ada");
  EXPECT_EQ(one->Summary, "first lines");
  // Line two shares the commit, whose details git printed once: the same facts.
  EXPECT_EQ(*blame->Line(2), *one);
  EXPECT_EQ(blame->Line(3)->Summary, "third line");
  EXPECT_TRUE(blame->Line(4)->Uncommitted);
  EXPECT_TRUE(FormatBlame(base::Now(), *blame->Line(4)).ends_with(" \u00B7 Uncommitted"));
  // The entry is found with the current stamp but missed with a different one, {1, 2}.
  EXPECT_TRUE(cache.Get(path, StampOf(path)).has_value());
  EXPECT_FALSE(cache.Get(path, {1, 2}).has_value());
}

// An unavailable blame is still a successful Load: the value carries a Reason, and that value is
// cached like a real blame.
TEST_F(BlameTest, FailuresAreClassifiedAndCached) {
  const std::string outside = dir_.Join("loose.txt");
  Write("loose.txt", "x\n");
  BlameCache cache;
  // git init has not run yet, so a file in the temporary folder falls outside any repository.
  auto nr = cache.Load({}, outside, StampOf(outside));
  ASSERT_TRUE(nr);
  EXPECT_EQ(nr->Reason, "notRepository");
  EXPECT_EQ(FormatBlameUnavailable(nr->Reason, nr->Detail), "Blame unavailable: Not a git repository");
  EXPECT_TRUE(cache.Get(outside, StampOf(outside)).has_value());

  Git({"init", "-q"});
  Git({"commit", "-q", "--allow-empty", "-m", "empty"});
  Write("new.txt", "y\n");
  const std::string untracked = dir_.Join("new.txt");
  // The repository now has one commit, so a file that was never added is reported as "untracked".
  auto ut = cache.Load({}, untracked, StampOf(untracked));
  ASSERT_TRUE(ut);
  EXPECT_EQ(ut->Reason, "untracked");

  // Each row gives git's stderr, a timeout flag and the expected reason and detail. Only "failed"
  // keeps a detail, which is the trimmed stderr. When the timeout flag is set, "timedOut" is
  // reported whatever the text says.
  const struct {
    std::string err;
    bool timed_out;
    std::string reason, detail;
  } cases[] = {{"fatal: not a git repository (or any parent)", false, "notRepository", ""},
               {"error: path is UNMERGED", false, "unmerged", ""},
               {"fatal: no such path 'x' in HEAD", false, "untracked", ""},
               {"  something else broke \n", false, "failed", "something else broke"},
               {"whatever", true, "timedOut", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyBlame(c.err, c.timed_out), std::make_pair(c.reason, c.detail)) << c.err;
  }
  EXPECT_EQ(FormatBlameUnavailable("failed", "something else broke"),
            "Blame unavailable: Command failed: something else broke");
  // An empty path, or a path with an embedded NUL, makes Load return an error instead of a result.
  EXPECT_FALSE(cache.Load({}, "", {}));
  EXPECT_FALSE(cache.Load({}, std::string("a\0b", 3), {}));
}

TEST_F(BlameTest, ConcurrentLoadsOfOneFileShareOneGitRun) {
  Git({"init", "-q"});
  Write("s.txt", "a\n");
  Git({"add", "s.txt"});
  Git({"commit", "-q", "-m", "s"});
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The injected runner counts its calls and holds each run at the gate before calling the real
  // git. The second Load either arrives while the first run is held or after it has finished. In
  // both cases it must share that run or its cached result, so the count stays at 1.
  BlameCache cache([&](std::stop_token stop, const procutil::Options& o) {
    ++runs;
    gate.wait();
    return procutil::Run(stop, o);
  });
  const std::string path = dir_.Join("s.txt");
  auto first = std::async(std::launch::async, [&] { return cache.Load({}, path, StampOf(path)); });
  auto second = std::async(std::launch::async, [&] { return cache.Load({}, path, StampOf(path)); });
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(a->Lines, b->Lines);
}

// Sixty-four entries fill the cache. Reading /f0 does not refresh it, so adding /f64 evicts /f0,
// the oldest entry inserted, and the length stays at 64.
TEST_F(BlameTest, EvictionIsFirstInFirstOut) {
  BlameCache cache;
  for (int i = 0; i < 64; ++i) cache.Put("/f" + std::to_string(i), {1, 1}, BlameFile{});
  (void)cache.Get("/f0", {1, 1});  // reading does not make it younger
  cache.Put("/f64", {1, 1}, BlameFile{});
  EXPECT_FALSE(cache.Get("/f0", {1, 1}).has_value());
  EXPECT_TRUE(cache.Get("/f1", {1, 1}).has_value());
  EXPECT_EQ(cache.Len(), 64u);
  // A trim to -1 leaves no entries.
  cache.Trim(-1);
  EXPECT_EQ(cache.Len(), 0u);
}

TEST_F(BlameTest, PorcelainParsingAndFooterTexts) {
  const std::string sha(40, 'a');
  const std::string out = sha +
                          " 1 1 2\nauthor Grace\nauthor-mail <g@x>\nauthor-time 1600000000\nsummary Fix it\n"
                          "filename f\n\tline one\n" +
                          sha + " 2 2\n\tline two\n";
  std::string crlf;
  // A copy with CRLF line endings must parse to the same result, so carriage returns are ignored.
  for (char c : out) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto lf = ParseBlamePorcelain(out);
  EXPECT_EQ(lf, ParseBlamePorcelain(crlf));
  ASSERT_EQ(lf.size(), 2u);
  EXPECT_EQ(lf.at(2).Author, "Grace");
  EXPECT_EQ(lf.at(2).Summary, "Fix it");
  EXPECT_TRUE(ParseBlamePorcelain("").empty());

  BlameInfo anon;
  anon.CommitSHA = "abcdef0123456789abcdef0123456789abcdef01";
  // now is set 1000 days after the zero time, so subtracting years still gives a valid time.
  const base::Time now = base::Time{} + std::chrono::hours(24 * 1000);
  anon.When = now - 3h;
  // With no author the footer shows an em dash, then the first 7 hash characters, then the age.
  EXPECT_EQ(FormatBlame(now, anon), "\u2014 \u00B7 abcdef0 \u00B7 3 hours ago");

  // The table pins the boundaries. Under 45 s reads "just now", and 45 minutes already reads "1
  // hour". Months count 30 days each, so 359 days gives 11 months. A year is 360 days, so 730 days
  // gives 2 years.
  const struct {
    std::chrono::seconds ago;
    std::string text;
  } ages[] = {
      {44s, "just now"},         {45s, "1 minute ago"},        {120s, "2 minutes ago"},   {44min, "44 minutes ago"},
      {45min, "1 hour ago"},     {23h, "23 hours ago"},        {24h, "1 day ago"},        {29 * 24h, "29 days ago"},
      {30 * 24h, "1 month ago"}, {359 * 24h, "11 months ago"}, {360 * 24h, "1 year ago"}, {730 * 24h, "2 years ago"}};
  for (const auto& a : ages) EXPECT_EQ(RelativeTime(now - a.ago, now), a.text) << a.ago.count();
  // A time in the future also reads "just now".
  EXPECT_EQ(RelativeTime(now + 1h, now), "just now");
}

}  // namespace
}  // namespace kolu::editor
