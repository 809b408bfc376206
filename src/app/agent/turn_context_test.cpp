/*
 * Tests the helpers that turn @-mentions and the open editor into prompt text. Each dynamic
 * mention kind is resolved from a MentionSources value that holds the terminals, diagnostics,
 * browser, chats, hubs, workspace root and git flag, so a test fills only the fields it needs and
 * leaves the others absent. The git cases build a real repository with the git command line, and
 * the workspace cases build folders in a temporary directory. A suite-wide fixture builds a
 * 50,000-file tree once, and two tests use it to check that file and folder mentions, the
 * workspace listing and the quick-file list stay within their caps.
 */
#include "app/agent/turn_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agentchat/context/mentions.h"
#include "app/shell/quick_files.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "ui/agentchat/state.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
namespace ctx = agentchat::context;

// Runs a command through the shell and collects its standard output in 256-byte reads until fread
// returns 0; if popen cannot start the command, the result is the empty string.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

TEST(DynamicMentionTest, EachKindFormatsItsSourceAndAnAbsentSourceGivesNothing) {
  MentionSources none;
  // An empty MentionSources leaves every one of these sources unset, and "x" is not a known kind,
  // so each of them resolves to the empty string rather than a heading with no body.
  for (const char* kind : {"git", "git:staged", "terminal", "problems", "browser", "workspace", "chats", "ssh", "x"})
    EXPECT_EQ(ResolveDynamicMention({}, kind, none), "") << kind;
  // The hub kinds say so while there is no hub, and list its names once there is.
  EXPECT_EQ(ResolveDynamicMention({}, "plugins", none), "no plugin hub");
  EXPECT_EQ(ResolveDynamicMention({}, "apps", none), "no app hub");
  MentionSources hub;
  // The hub names are joined with ", " in the order they are given.
  hub.Plugins = std::vector<std::string>{"github", "postgres"};
  EXPECT_EQ(ResolveDynamicMention({}, "plugins", hub), "github, postgres");

  MentionSources s;
  // An engaged but empty ProblemGroups is not the same as an absent one: it yields the "No
  // diagnostics." line instead of nothing.
  s.ProblemGroups.emplace();
  EXPECT_EQ(ResolveDynamicMention({}, "problems", s), "No diagnostics.");
  // Each diagnostic becomes "file:line:column [severity] message" on its own line, and the groups
  // are flattened in order with no blank line between them.
  s.ProblemGroups->push_back({{"a.go", 3, 7, "error", "undefined: x"}, {"a.go", 9, 1, "warning", "unused"}});
  s.ProblemGroups->push_back({{"b.go", 1, 2, "info", "hint"}});
  EXPECT_EQ(ResolveDynamicMention({}, "problems", s),
            "a.go:3:7 [error] undefined: x\na.go:9:1 [warning] unused\nb.go:1:2 [info] hint");

  s.Chats.emplace();
  // Twelve chats are given but only the first ten are listed, in the given order, each as "- title
  // (agent, N msgs)".
  for (int i = 1; i <= 12; ++i) s.Chats->push_back({"chat " + std::to_string(i), "agent", i});
  const std::string chats = ResolveDynamicMention({}, "chats", s);
  EXPECT_EQ(base::SplitLines(chats).size(), 10u);
  EXPECT_TRUE(chats.starts_with("- chat 1 (agent, 1 msgs)\n- chat 2 (agent, 2 msgs)")) << chats;
  EXPECT_TRUE(chats.ends_with("- chat 10 (agent, 10 msgs)")) << chats;

  // The URL is trimmed of its surrounding spaces, a tab whose title is blank is shown by its id
  // (t2), and the text returned by the Snapshot callback follows under its own heading.
  s.Browser = MentionBrowser{"  https://example.test/a  ",
                             {{"t1", "Docs", "https://example.test/a"}, {"t2", " ", "about:blank"}},
                             [] { return std::optional<std::string>("<main>hi</main>"); }};
  EXPECT_EQ(ResolveDynamicMention({}, "browser", s),
            "URL: https://example.test/a\nTabs:\n- Docs (https://example.test/a)\n- t2 (about:blank)\n"
            "Snapshot:\n<main>hi</main>");
  // With no snapshot text and an empty URL, both of those sections are dropped and the result ends
  // right after the tab list, with no trailing newline.
  s.Browser->Snapshot = [] { return std::optional<std::string>(); };
  s.Browser->URL.clear();
  EXPECT_EQ(ResolveDynamicMention({}, "browser", s), "Tabs:\n- Docs (https://example.test/a)\n- t2 (about:blank)");
}

TEST(DynamicMentionTest, TerminalsGiveTheirLastSixtyLinesAndBlankScreensAreLeftOut) {
  MentionSources s;
  s.Terminals = {{"t-long", Lines(1, 100)}, {"t-blank", " \r\n \n"}, {"t-short", "$ make\r\nok\r\n"}};
  const std::string text = ResolveDynamicMention({}, "terminal", s);
  EXPECT_EQ(text.find("line 40\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Terminal t-long:\nline 41\n")) << text;
  EXPECT_NE(text.find("line 100\n\nTerminal t-short:\n$ make\nok"), std::string::npos) << text;
  EXPECT_EQ(text.find("t-blank"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(DynamicMentionTest, WorkspaceListsTheRootsEntriesWithoutIgnoredOnes) {
  testutil::TempDir dir;
  const std::string root = dir.Join("proj");
  fs::create_directories(root + "/src");
  fs::create_directories(root + "/secrets");
  dir.Write("proj/b.txt", "b");
  dir.Write("proj/A.md", "a");
  dir.Write("proj/deploy.key", "k");
  // The ignore file hides the secrets/ folder and deploy.key, but the ignore file itself is still
  // listed.
  dir.Write("proj/.koluignore", "secrets/\n*.key\n");
  MentionSources s;
  s.Root = root;
  // Entries sit on one line after "Entries: ", separated by ", ", and folders carry a trailing
  // slash.
  EXPECT_EQ(ResolveDynamicMention({}, "workspace", s), "Root: " + root + "\nEntries: .koluignore, A.md, b.txt, src/");

  s.Root = dir.Join("empty");
  fs::create_directories(s.Root);
  // An existing but empty root still gets the "Entries:" line with nothing after it.
  EXPECT_EQ(ResolveDynamicMention({}, "workspace", s), "Root: " + s.Root + "\nEntries:");
  s.Root = dir.Join("missing");
  // A root that does not exist gives only the Root line.
  EXPECT_EQ(ResolveDynamicMention({}, "workspace", s), "Root: " + s.Root);
}

TEST(DynamicMentionTest, GitGivesStatusAndDiffStatAndNothingOutsideARepository) {
  testutil::TempDir dir;
  const std::string repo = dir.Join("repo");
  dir.Write("repo/main.c", "int main(void) { return 0; }\n");
  // The identity is passed with -c on each command, so the commit succeeds without any global git
  // configuration.
  const std::string git = "git -C '" + repo + "' -c user.name=t -c user.email=t@example.com ";
  // The repository is created on branch trunk, which the expected "## trunk" status line depends
  // on; this test needs git on the PATH.
  ASSERT_EQ(std::system((git + "init -q -b trunk && " + git + "add main.c && " + git + "commit -q -m one").c_str()), 0);
  MentionSources s;
  s.Root = repo;
  s.HasGit = true;
  // In a clean repository the status is just the branch line, and there is no diff stat section.
  EXPECT_EQ(ResolveDynamicMention({}, "git", s), "Status:\n## trunk");
  // CollectGitSummary returns the status text without the "Status:" heading.
  EXPECT_EQ(CollectGitSummary({}, repo), "## trunk");
  // Appending one line makes a single modification, so " M main.c" appears and a diff stat section
  // follows after a blank line.
  std::ofstream(repo + "/main.c", std::ios::app) << "// changed\n";
  EXPECT_EQ(ResolveDynamicMention({}, "git", s),
            "Status:\n## trunk\n M main.c\n\nDiff stat:\nmain.c | 1 +\n 1 file changed, 1 insertion(+)");
  // The scoped views run their own read-only command; an unknown scope gives nothing.
  EXPECT_EQ(ResolveDynamicMention({}, "git:log", s),
            "[git:log]\n" + base::TrimSpaceCopy(Shell(git + "log -5 --oneline")));
  // When nothing is staged, the scoped view shows "(empty)" instead of an empty body.
  EXPECT_EQ(ResolveDynamicMention({}, "git:staged", s), "[git:staged]\n(empty)");
  EXPECT_EQ(ResolveDynamicMention({}, "git:unstaged", s),
            "[git:unstaged]\nmain.c | 1 +\n 1 file changed, 1 insertion(+)");
  // "push" is not one of the accepted scopes, so the result is empty.
  EXPECT_EQ(ResolveDynamicMention({}, "git:push", s), "");

  // A plain directory is not a repository, so both calls give the empty string even though HasGit
  // is still true.
  s.Root = dir.Join("plain");
  fs::create_directories(s.Root);
  EXPECT_EQ(ResolveDynamicMention({}, "git", s), "");
  EXPECT_EQ(CollectGitSummary({}, s.Root), "");
}

TEST(ActiveEditorContextTest, FileLineAndExcerptFromTheSurfaceTheChipOrTheBuffer) {
  testutil::TempDir dir;
  const std::string root = dir.Path();
  std::string body;
  for (int i = 1; i <= 50; ++i) body += "row " + std::to_string(i) + "\n";
  const std::string small = dir.Write("src/small.go", body);
  // 600,000 bytes: large enough that no excerpt is taken when the file is not open in a buffer, as
  // the last case checks.
  const std::string big = dir.Write("big.txt", std::string(600000, 'x'));
  const OpenBufferFn none;
  const OpenBufferFn open_small = [&](const std::string& p) -> std::optional<OpenBuffer> {
    if (p != small) return std::nullopt;
    return OpenBuffer{"edited 1\nedited 2\nedited 3\n", 2};
  };
  struct Case {
    std::string name, surface, chip;
    OpenBufferFn buffer;
    std::string want_path;
    int64_t want_line;
    std::string want_in_excerpt;  // empty: no excerpt
  } cases[] = {
      {"no file at all", "", "", none, "", 0, ""},
      {"chip with a line", "", "src/small.go:30", none, small, 30, "row 30"},
      {"chip line 0 counts as none", "", "src/small.go:0", none, small, 1, "row 1"},
      {"chip line that does not parse", "", "src/small.go:3x", none, small, 1, "row 1"},
      {"chip of a missing file", "", "src/gone.go:3", none, "", 0, ""},
      {"surface wins over the chip", small, "big.txt:4", none, small, 1, "row 1"},
      {"the open buffer and its cursor", "", "src/small.go:40", open_small, small, 2, "edited 2"},
      {"a large file not open: no excerpt", big, "", none, big, 1, ""},
  };
  for (const auto& c : cases) {
    const auto got = CollectActiveEditorContext(c.surface, c.chip, root, c.buffer);
    EXPECT_EQ(got.Path, c.want_path) << c.name;
    EXPECT_EQ(got.Line, c.want_line) << c.name;
    if (c.want_in_excerpt.empty())
      EXPECT_EQ(got.Excerpt, "") << c.name;
    else
      EXPECT_NE(got.Excerpt.find(c.want_in_excerpt), std::string::npos) << c.name << ": " << got.Excerpt;
  }
}

// Collects only the Path of each option, so a whole list can be compared in order.
std::vector<std::string> Paths(const std::vector<ui::agentchat::MentionOption>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.Path);
  return out;
}

TEST(VirtualMentionsTest, BuiltInEntriesGoInFrontOnceAndListedOnesAreKept) {
  // These are the ten built-in entries, in the order they are expected at the front of the list.
  const std::vector<std::string> all = {"git",   "terminal",   "problems", "browser", "workspace",
                                        "chats", "git:staged", "ssh",      "plugins", "apps"};
  std::vector<ui::agentchat::MentionOption> list = {{"src/main.c", "main.c"}};
  EnsureVirtualMentions(list);
  // Running it twice must not add the built-ins a second time.
  EnsureVirtualMentions(list);
  std::vector<std::string> want = all;
  want.push_back("src/main.c");
  EXPECT_EQ(Paths(list), want);
  EXPECT_EQ(list[0].Label, "git (status & diff)");
  EXPECT_EQ(list[9].Label, "apps (connected apps)");

  // A listed "Git" entry matches the built-in "git" regardless of case. The built-in is then not
  // added, and the listed entry keeps its place after a.txt and its own label.
  list = {{"a.txt", "a.txt"}, {"Git", "my git"}};
  EnsureVirtualMentions(list);
  want.assign(all.begin() + 1, all.end());
  want.insert(want.end(), {"a.txt", "Git"});
  EXPECT_EQ(Paths(list), want);
  EXPECT_EQ(list.back().Label, "my git");
}

TEST(TerminalErrorTest, PicksTheLastErrorLines) {
  std::string six;
  // Six error lines, each after a step line; only the last four are kept, oldest first, joined
  // with " | ".
  for (int i = 1; i <= 6; ++i) six += "step " + std::to_string(i) + "\nerror: e" + std::to_string(i) + "\n";
  std::string deep = "Traceback (most recent call last)\n";
  // The Traceback header is followed by 40 lines, so it falls just outside the forty-line window
  // that is searched.
  for (int i = 0; i < 40; ++i) deep += "ok\n";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", " \n ", ""},
      {"last four of six", six, "error: e3 | error: e4 | error: e5 | error: e6"},
      {"line 41 from the end is not examined", deep, ""},
      {"the last 40 lines are", deep.substr(deep.find('\n') + 1) + "Traceback here", "Traceback here"},
      {"FAIL and a tab counts", "  FAIL\tpkg/x 0.1s  \r\nok", "FAIL\tpkg/x 0.1s"},
      {"fail in lower case does not", "fail\tpkg/x", ""},
      {"go test failure", "--- FAIL: TestX (0.00s)", "--- FAIL: TestX (0.00s)"},
      {"markers in any case", "npm ERR! code 1\nProcess Exit Code 2\nTypeError: x",
       "npm ERR! code 1 | Process Exit Code 2 | TypeError: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractTerminalError(c.text), c.want) << c.name;

  // The line is 408 characters long; it is cut to 320 characters, including the ellipsis, so the
  // trailing wide character is dropped.
  const std::string long_line = "error: " + std::string(400, 'x') + "界";
  const std::string cut = ExtractTerminalError(long_line);
  EXPECT_EQ(base::RuneCount(cut), 320u);
  EXPECT_TRUE(cut.ends_with("x…"));
  // 400 multi-byte characters: the cut must land on a character boundary so that the result stays
  // valid UTF-8.
  std::string wide = "error: ";
  for (int i = 0; i < 400; ++i) wide += "界";
  const std::string wide_cut = ExtractTerminalError(wide);
  EXPECT_EQ(base::RuneCount(wide_cut), 320u);
  EXPECT_TRUE(base::IsValidUTF8(wide_cut));
}

// A workspace the size of a real monorepo: mentions resolve the named file and
// folder, stay inside their caps, and the suggestion list stays bounded.
class LargeWorkspaceTest : public ::testing::Test {
 protected:
  static constexpr int kFolders = 250, kFilesPerFolder = 200;  // 50,000 files

  // Builds the tree once for both tests in the suite. dir_ is a raw static pointer that is freed
  // in TearDownTestSuite, which removes the whole tree.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("kolu-mention");
    root_ = dir_->Join("mono");
    // Each file in pkg0 gets 30,000 bytes; every other file gets one short line that names its
    // folder and number.
    const std::string big(30000, 'b');
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = root_ + "/src/pkg" + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        // Every file of pkg0 is larger than one mention's excerpt.
        std::ofstream(folder + "/file" + std::to_string(i) + ".txt", std::ios::binary)
            << (f == 0 ? big : "package " + std::to_string(f) + " file " + std::to_string(i) + "\n");
      }
    }
    // vendor/ is listed in the ignore file, so it must never appear in the workspace listing.
    fs::create_directories(root_ + "/vendor");
    std::ofstream(root_ + "/.koluignore") << "vendor/\n";
    std::ofstream(root_ + "/README.md") << "# mono\n";
  }
  static void TearDownTestSuite() { delete dir_; }

  static testutil::TempDir* dir_;
  static std::string root_;
};
testutil::TempDir* LargeWorkspaceTest::dir_ = nullptr;
std::string LargeWorkspaceTest::root_;

TEST_F(LargeWorkspaceTest, FileAndFolderMentionsResolveWithinTheirCaps) {
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root_ + "/src"); it != fs::recursive_directory_iterator(); ++it)
    files += it->is_regular_file();
  // Checks that the tree was fully built before anything is measured against it.
  ASSERT_EQ(files, 50000u);

  // The four mentions are a file, a folder (using the folder: prefix), a path that climbs out of
  // the root, and a file that does not exist; the results come back in mention order.
  const auto found = ctx::ResolveMentions(
      root_, "look at @src/pkg249/file199.txt and @folder:src/pkg17 then @../outside.txt and @src/pkg3/nope.txt");
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].Excerpt, "package 249 file 199\n");
  EXPECT_EQ(found[1].Kind, "folder");
  // The number of entries is the comma count plus one; it equals kMentionFolderEntries, so the
  // 200-file folder is cut off at the cap.
  EXPECT_EQ(std::count(found[1].Excerpt.begin(), found[1].Excerpt.end(), ',') + 1,
            static_cast<long>(ctx::kMentionFolderEntries));
  // Entries follow string order, so file10.txt comes before file2.txt.
  EXPECT_TRUE(found[1].Excerpt.starts_with("file0.txt, file1.txt, file10.txt")) << found[1].Excerpt;
  EXPECT_TRUE(found[2].Outside);
  EXPECT_TRUE(found[3].Missing);

  // Ten large files in one prompt: each is cut to its excerpt, all together to the prompt's budget.
  std::string prompt;
  // Ten mentions of 30,000-byte files, each larger than one file's excerpt.
  for (int i = 0; i < 10; ++i) prompt += "@src/pkg0/file" + std::to_string(i) + ".txt ";
  const auto many = ctx::ResolveMentions(root_, prompt);
  ASSERT_EQ(many.size(), 10u);
  size_t total = 0;
  for (const auto& m : many) {
    EXPECT_LE(m.Excerpt.size(), ctx::kMentionFileExcerpt);
    total += m.Excerpt.size();
  }
  EXPECT_TRUE(many[0].Truncated);
  // Together the excerpts fill the prompt budget exactly; the budget runs out before the tenth
  // file, so that file gets an empty excerpt.
  EXPECT_EQ(total, ctx::kMentionPromptBudget);
  EXPECT_TRUE(many.back().Excerpt.empty());
}

TEST_F(LargeWorkspaceTest, WorkspaceKindAndSuggestionsStayBounded) {
  MentionSources s;
  s.Root = root_;
  // vendor/ is hidden by the ignore file, and the 250 folders under src/ stay behind the single
  // src/ entry.
  EXPECT_EQ(ResolveDynamicMention({}, "workspace", s), "Root: " + root_ + "\nEntries: .koluignore, README.md, src/");
  // Finds @workspace in the text, calls the callback with the kind, and puts the "@workspace" line
  // above its result.
  const auto dyn = ctx::ResolveDynamicMentions(
      "what is in @workspace?", [&](std::string_view kind) { return ResolveDynamicMention({}, kind, s); });
  EXPECT_EQ(dyn, "@workspace\nRoot: " + root_ + "\nEntries: .koluignore, README.md, src/");

  // The quick-file list stops at kMaxQuickFiles even though there are 50,000 files, and
  // .koluignore comes first.
  const auto quick = BuildQuickFiles({}, root_);
  EXPECT_EQ(quick.size(), kMaxQuickFiles);
  EXPECT_EQ(quick.front().mention, ".koluignore");
}

}  // namespace
}  // namespace kolu::app
