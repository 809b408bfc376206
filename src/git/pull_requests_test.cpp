// The pull-request operations against a recording stand-in for gh put first
// on PATH: it logs the arguments it was given and answers as gh does.

#include "git/pull_requests.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "git/service.h"

namespace kolu::git {
namespace {

// The script appends its arguments as one line to $GH_LOG and answers according to its first two
// arguments; any other pair exits 1 with a message on stderr, and the view answer carries an extra
// key to show it is ignored.
constexpr const char* kFakeGh = R"sh(#!/bin/sh
printf '%s\n' "$*" >> "$GH_LOG"
case "$1 $2" in
  "--version ") echo "gh version 2.23.0 (2023-02-08)"; echo "https://example.invalid"; exit 0;;
  "auth status") echo "github.com" >&2; echo "  ✓ Logged in to github.com account octo-cat (keyring)" >&2; exit 0;;
  "pr list") cat "$GH_LIST"; exit 0;;
  "pr view") echo '{"number":7,"title":"Fix","state":"OPEN","url":"https://x/7","headRefName":"fix","baseRefName":"main","author":{"login":"ann"},"body":"b","mergeable":"MERGEABLE","isDraft":true,"extra":1}'; exit 0;;
  "pr create") echo '{"number":8,"title":"New","state":"OPEN"}'; exit 0;;
  "pr merge") exit 0;;
esac
echo "unknown command" >&2
exit 1
)sh";

class FakeGh : public ::testing::Test {
 protected:
  // The list file starts as whitespace only, so the first PRList sees blank output; bin_ is put
  // first on PATH before the Service is created.
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    Write(bin_.Path() + "/gh", kFakeGh);
    ::chmod((bin_.Path() + "/gh").c_str(), 0755);
    log_ = bin_.Path() + "/log";
    list_ = bin_.Path() + "/list.json";
    Write(list_, "  \n");
    ::setenv("PATH", (bin_.Path() + ":" + old_path_).c_str(), 1);
    ::setenv("GH_LOG", log_.c_str(), 1);
    ::setenv("GH_LIST", list_.c_str(), 1);
    svc_ = Service::New(repo_.Path());
  }
  // Only PATH is restored; GH_LOG and GH_LIST stay set and are overwritten by the next SetUp.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testutil::TempDir bin_;
  testutil::TempDir repo_;
  std::string old_path_, log_, list_;
  Service svc_;
  Context ctx_;
};

// Runs as one sequence so the log records every call in order.
TEST_F(FakeGh, StatusListViewAndTheirArguments) {
  auto st = svc_.GetGHStatus(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Available);
  EXPECT_EQ(st->Version, "gh version 2.23.0 (2023-02-08)");
  EXPECT_TRUE(st->Authenticated);
  EXPECT_EQ(st->User, "octo-cat");
  // Detail is the first line of the sign-in text, which the script writes to stderr.
  EXPECT_EQ(st->Detail, "github.com");

  // Whitespace-only list output parses to an empty vector instead of an error.
  auto empty = svc_.PRList(ctx_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  Write(list_, R"([{"number":1,"title":"A","isDraft":false},{"number":2,"title":"B","author":{"login":"bo"}}])");
  auto list = svc_.PRList(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Author, "bo");

  auto pr = svc_.PRStatus(ctx_, 7);
  ASSERT_TRUE(pr) << pr.error().Message();
  // Every field is filled from the view answer, and its extra key does not disturb the comparison.
  EXPECT_EQ(*pr, (PullRequest{7, "Fix", "OPEN", "https://x/7", "fix", "main", "ann", "b", "MERGEABLE", true}));

  // The version probe comes before auth status, and each list call is logged with the full field
  // list.
  EXPECT_EQ(Log(),
            "--version\nauth status\n"
            "pr list --limit 50 --json number,title,state,url,headRefName,baseRefName,author,body,mergeable,isDraft\n"
            "pr list --limit 50 --json number,title,state,url,headRefName,baseRefName,author,body,mergeable,isDraft\n"
            "pr view 7 --json number,title,state,url,headRefName,baseRefName,author,body,mergeable,isDraft\n");
}

TEST_F(FakeGh, CreateAndMergeCheckTheirValuesBeforeGhRuns) {
  struct Case {
    std::string title, base;
    bool draft;
    std::string want_error, want_args;
  };
  const Case cases[] = {
      {" New ", " main ", false, "", "pr create --title New --body body --base main --json"},
      {"New", "", true, "", "pr create --title New --body body --draft --json"},
      {"two\nlines", "", false, "git: invalid pull request title", ""},
      {"  ", "", false, "git: pull request title required", ""},
      {"New", "-x", false, "git: invalid base branch", ""},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case so an invalid case can prove that gh was never run.
    Write(log_, "");
    auto pr = svc_.PRCreateWithOptions(ctx_, c.title, "body", c.base, c.draft);
    if (c.want_error.empty()) {
      ASSERT_TRUE(pr) << pr.error().Message();
      EXPECT_EQ(pr->Number, 8);
      // Checked as a prefix because the JSON field list follows "--json".
      EXPECT_TRUE(Log().starts_with(c.want_args)) << Log();
    } else {
      ASSERT_FALSE(pr);
      EXPECT_EQ(pr.error().Message(), c.want_error);
      EXPECT_EQ(Log(), "");
    }
  }
  // An empty expected log marks a method that must be rejected without running gh.
  const std::pair<std::string, std::string> methods[] = {
      {" Squash ", "pr merge 3 --squash\n"}, {"", "pr merge 3 --merge\n"}, {"rebase", "pr merge 3 --rebase\n"},
      {"fast-forward", ""}};
  for (const auto& [method, want] : methods) {
    Write(log_, "");
    Status st = svc_.PRMerge(ctx_, 3, method);
    EXPECT_EQ(st.has_value(), !want.empty()) << method;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "git: merge method must be merge, squash, or rebase");
    }
    EXPECT_EQ(Log(), want);
  }
  // A number of 0 is rejected before the method is looked at.
  EXPECT_EQ(svc_.PRMerge(ctx_, 0, "").error().Message(), "git: pull request number required");
}

TEST_F(FakeGh, AMissingOrFailingGhIsReportedNotRaised) {
  ::setenv("PATH", repo_.Path().c_str(), 1);  // no gh here
  auto st = svc_.GetGHStatus(ctx_);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Available);
  EXPECT_EQ(st->Detail, "gh is not installed");
  // PRList returns the missing program as an error, while GetGHStatus reports it as a status.
  EXPECT_EQ(svc_.PRList(ctx_).error().Message(), "gh is not installed");

  // The replacement script prints 600 zeros to stderr and exits 1, which checks that Detail is cut
  // to kDetailCap.
  Write(bin_.Path() + "/gh", "#!/bin/sh\nprintf '%0600d' 0 >&2\nexit 1\n");
  ::setenv("PATH", bin_.Path().c_str(), 1);
  st = svc_.GetGHStatus(ctx_);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Available);
  EXPECT_EQ(st->Detail.size(), 500u);
}

// Covers the "account" form, "as" with surrounding punctuation, the last-field fallback and text
// without a sign-in, then blank, broken and single-object JSON.
TEST(PullRequestText, SignInLinesAndJSON) {
  const std::pair<std::string, std::string> users[] = {
      {"github.com\n  ✓ Logged in to github.com account octo (keyring)", "octo"},
      {"✓ Logged in to github.com as (hubot),", "hubot"},
      {"Logged in to example.com (oauth_token)", "oauth_token"},
      {"You are not logged into any GitHub hosts.", ""},
  };
  for (const auto& [text, want] : users) EXPECT_EQ(ParseGHUser(text), want) << text;
  EXPECT_TRUE(ParsePRJSON(" ")->empty());
  EXPECT_FALSE(ParsePRJSON("[{"));
  EXPECT_EQ(ParsePRJSON(R"({"number":4})")->front().Number, 4);
}

}  // namespace
}  // namespace kolu::git
