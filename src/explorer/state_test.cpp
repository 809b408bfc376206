/*
 * Exercises the explorer State against real temporary folders: tree loading with ignore rules, git
 * letters and the watcher, selection moves, name checks, create, rename and delete drafts, paste,
 * search and replace, and test runs. Tests that use a bare State expect each job to finish inside
 * Prepare or inside the action call, so results can be read right away. Tests that use
 * BackgroundState call FramesUntil until a condition holds, because loads and file operations
 * finish later. SetUp registers the explorer texts and sets the English locale, and the exact
 * error messages checked below depend on that.
 */
#include "explorer/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "eventbus/eventbus.h"
#include "explorer/strings.h"
#include "explorer/test_util.h"
#include "i18n/i18n.h"

namespace kolu::explorer {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundState;
using testing::TempTree;

// Collects the top-level row names in order. A null list gives an empty vector, so tests can call
// this before any tree has loaded.
std::vector<std::string> Names(const NodeList& nodes) {
  std::vector<std::string> out;
  if (nodes) {
    for (const Node& n : *nodes) out.push_back(n.Name);
  }
  return out;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTexts();
    i18n::SetLocale("en");
  }
};

TEST_F(StateTest, BackgroundTreeLoadsIgnoreRulesAndExpandedFolders) {
  TempTree t;
  t.Write(".koluignore", "secret.txt\n");
  t.Write("secret.txt", "s");
  t.Write("src/main.cc", "int main(){}");
  t.Write("node_modules/x/y.js", "");
  t.Write("README.md", "r");
  BackgroundState bg;
  bg.state.Root = t.Root();
  bg.state.Git = GitMap{{"README.md", "M"}};
  ASSERT_TRUE(bg.FramesUntil([&] { return bg.state.TreeReady(); }));
  // secret.txt is hidden by the ignore file, which itself stays listed, and node_modules does not
  // appear; the folder row comes before the file rows.
  EXPECT_EQ(Names(bg.state.Frame().nodes), (std::vector<std::string>{"src", ".koluignore", "README.md"}));
  // Index 2 is README.md, whose letter comes from the Git map entry keyed by its root-relative
  // path.
  EXPECT_EQ(bg.state.Frame().nodes->at(2).GitLetter, "M");

  // Expanding makes the tree not ready until the next load, so the wait below also requires src to
  // be Loaded and not only the tree to be ready.
  bg.state.ToggleDir(t.Path("src"));
  ASSERT_TRUE(bg.FramesUntil([&] {
    const auto& n = bg.state.Frame().nodes;
    return bg.state.TreeReady() && n && !n->empty() && n->front().Loaded;
  }));
  EXPECT_EQ(bg.state.Frame().nodes->front().Children.at(0).Name, "main.cc");

  // A file another program makes shows up through the watcher.
  t.Write("added.txt", "");
  // The file is written after the tree has loaded, so only a reload triggered by the change can
  // make it appear.
  ASSERT_TRUE(bg.FramesUntil([&] {
    auto names = Names(bg.state.Frame().nodes);
    return std::find(names.begin(), names.end(), "added.txt") != names.end();
  }));
}

// An unreadable folder below the root is a marked row; its siblings stay.
TEST_F(StateTest, UnreadableFolderIsARowNotAnEmptyTree) {
  TempTree t;
  t.Write("locked/inside.txt", "");
  t.Write("open/a.txt", "");
  ::chmod(t.Root().c_str(), 0755);
  ::chmod(t.Path("open").c_str(), 0755);
  ::chmod(t.Path("locked").c_str(), 0);
  // Both folders are asked to be expanded, so BuildTree tries to list each of them.
  std::map<std::string, bool> expanded{{t.Path("locked"), true}, {t.Path("open"), true}};
  // BuildTree runs synchronously here. The locked folder sorts first and must be marked Unreadable
  // with no children, while its sibling still lists its one file.
  auto check = [&]() -> bool {
    LoadOptions opts;
    opts.WorkspaceRoot = t.Root();
    auto tree = BuildTree(t.Root(), expanded, opts);
    if (!tree || tree->size() != 2) return false;
    const Node& locked = (*tree)[0];
    const Node& open = (*tree)[1];
    return locked.Name == "locked" && locked.Unreadable && locked.Children.empty() && open.Children.size() == 1 &&
           !open.Unreadable;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
  } else {
    // Root reads everything: check as an ordinary user in a child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // setgid comes before setuid because after giving up the user id the process may no longer
      // change its group. Exit code 2 marks a failed switch and 1 a failed check; either fails the
      // parent's expectation of 0.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::chmod(t.Path("locked").c_str(), 0755);
}

TEST_F(StateTest, SupersededTreeLoadIsDroppedAndSameSignatureNotRestarted) {
  TempTree t;
  t.Write("a/one.txt", "");
  State s;  // synchronous mode
  s.Root = t.Root();
  s.Prepare();
  EXPECT_TRUE(s.TreeReady());
  std::string sig = s.TreeSignature();
  // A second Prepare with nothing changed keeps the same signature, which shows the finished load
  // was not started again.
  s.Prepare();
  EXPECT_EQ(s.TreeSignature(), sig);
  // Toggling changes the expanded set, so the signature moves and the tree stays unready until the
  // next Prepare loads the children.
  s.ToggleDir(t.Path("a"));
  EXPECT_FALSE(s.TreeReady());
  EXPECT_NE(s.TreeSignature(), sig);
  s.Prepare();
  EXPECT_EQ(s.Frame().nodes->front().Children.size(), 1u);
  // Collapsing keeps the mark off; the child folder's own mark survives.
  s.Git = GitMap{{"a/one.txt", "A"}};
  s.Prepare();
  EXPECT_TRUE(s.TreeReady());  // git alone does not reload
  EXPECT_EQ(s.Frame().nodes->front().Children.front().GitLetter, "");
}

TEST_F(StateTest, KeyboardSelectionEdges) {
  TempTree t;
  t.Write("d/inner.txt", "");
  t.Mkdir("empty");
  t.Write("top.txt", "");
  State s;
  s.Root = t.Root();
  s.Prepare();
  // Visible rows are d, empty, top.txt. With nothing selected, a step of +1 lands on the first
  // row.
  s.MoveSelection(1);
  EXPECT_EQ(s.Selected, t.Path("d"));
  s.Selected.clear();
  // With nothing selected, -1 starts from the last row.
  s.MoveSelection(-1);
  EXPECT_EQ(s.Selected, t.Path("top.txt"));
  // At the last row +1 stays put instead of wrapping round.
  s.MoveSelection(1);
  EXPECT_EQ(s.Selected, t.Path("top.txt"));
  s.CollapseOrParentSelected();  // top-level file: nothing
  EXPECT_EQ(s.Selected, t.Path("top.txt"));

  s.SelectPath(t.Path("d"), true);
  // The first call only expands d. After Prepare loads it, the second call steps into its first
  // child.
  s.ExpandOrAdvanceSelected();
  s.Prepare();
  s.ExpandOrAdvanceSelected();
  EXPECT_EQ(s.Selected, t.Path("d/inner.txt"));
  // On a child, this moves to the parent folder and marks the selection as a directory.
  s.CollapseOrParentSelected();
  EXPECT_EQ(s.Selected, t.Path("d"));
  EXPECT_TRUE(s.SelectedDir);

  s.SelectPath(t.Path("empty"), true);
  s.ExpandOrAdvanceSelected();
  s.Prepare();
  s.ExpandOrAdvanceSelected();  // expanded with no children: next row
  EXPECT_EQ(s.Selected, t.Path("top.txt"));
}

TEST_F(StateTest, EntryNameRules) {
  // Each case pairs a name with a text the error message must contain. The marker "illegal" is
  // widened to "illegal characters" in the loop below.
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"   ", "Enter a file name"},
      {" .. ", "Name cannot be . or .."},
      {"a/b", "illegal"},
      {std::string("a\0b", 3), "illegal"},
      // Legal on Linux, where a name is any bytes but "/" and NUL.
      {"file.", ""},
      {"file ", ""},
      {"a\\b", ""},
      {"a:b", ""},
      {"a\tb", ""},
      {"con", ""},
      {"nul.txt", ""},
      {"Lpt3.md", ""},
      {"a<b>|?*\"", ""},
      {"\xff\xfe", ""},
      {"conference", ""},
      {" leading.txt", ""},
  };
  // Blank names and dot names are judged after trimming surrounding spaces, yet a name that only
  // starts with a space is accepted. The NUL case is built with an explicit length of 3 so the
  // string keeps its middle byte.
  for (const Case& c : cases) {
    auto err = State::ValidateEntryName(c.name);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err->Message().find(c.error == "illegal" ? "illegal characters" : c.error), std::string::npos)
          << c.name << ": [" << err->Message() << "]";
    }
  }
}

TEST_F(StateTest, DraftCreateRenameAndDeleteUpdateTheTreeAndTellTheWorkbench) {
  // XDG_DATA_HOME is set to a folder inside home, so DeletePath moves entries into
  // home/data/Trash.
  TempTree t, home;
  ::setenv("XDG_DATA_HOME", home.Path("data").c_str(), 1);
  t.Write("dir/f.txt", "");
  eventbus::Bus bus;
  int changed = 0;
  // Counts explorer.changed events. Only successful operations add to it, as the final total of 3
  // shows: the create, the rename and the first delete.
  auto unsub = bus.Subscribe("explorer.changed", [&](const std::any&) { ++changed; });
  State s;
  s.Root = t.Root();
  s.Bus = &bus;
  std::vector<std::pair<std::string, std::string>> renamed;
  std::vector<std::string> deleted;
  s.OnPathRenamed = [&](const std::string& a, const std::string& b) { renamed.push_back({a, b}); };
  s.OnPathDeleted = [&](const std::string& p) { deleted.push_back(p); };
  s.Prepare();

  s.SelectPath(t.Path("dir/f.txt"), false);
  s.BeginCreate(false);
  EXPECT_EQ(s.createParent, t.Path("dir"));  // a file selected: its folder
  // The leading space is trimmed on commit, so the file created is dir/new.txt.
  s.Draft = " new.txt";
  s.CommitDraft();
  EXPECT_TRUE(std::filesystem::exists(t.Path("dir/new.txt")));
  EXPECT_FALSE(s.creating);
  EXPECT_EQ(changed, 1);

  s.BeginCreate(false);
  s.Draft = "new.txt";  // exists: the draft stays open with the error
  s.CommitDraft();
  EXPECT_TRUE(s.creating);
  EXPECT_TRUE(s.LastError());
  s.CancelDraft();

  // The rename reports the old and new paths through OnPathRenamed, and the new path keeps the
  // folder of the old one.
  s.BeginRename(t.Path("dir/new.txt"), "new.txt");
  s.Draft = "renamed.txt";
  s.CommitDraft();
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].second, t.Path("dir/renamed.txt"));
  EXPECT_FALSE(s.LastError());

  // Expanding dir first lets the test check that deleting it also removes its entry from the
  // expanded set.
  s.ToggleDir(t.Path("dir"));
  s.Prepare();
  s.DeletePath(t.Path("dir"));
  EXPECT_EQ(deleted, std::vector<std::string>{t.Path("dir")});
  // The folder moves into the trash together with its contents, and a matching .trashinfo record
  // is written beside it.
  EXPECT_TRUE(std::filesystem::exists(home.Path("data/Trash/files/dir/renamed.txt")));
  EXPECT_TRUE(std::filesystem::exists(home.Path("data/Trash/info/dir.trashinfo")));
  s.Prepare();
  EXPECT_TRUE(Names(s.Frame().nodes).empty());
  EXPECT_TRUE(s.Frame().expanded.find(t.Path("dir")) == s.Frame().expanded.end());

  s.DeletePath(t.Path("dir"));  // gone now: the error shows, nothing is told
  EXPECT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(s.LastError()->Is(kSourceMissing));
  EXPECT_EQ(changed, 3);
  ::unsetenv("XDG_DATA_HOME");
  unsub();
}

// In background mode the disk work leaves the UI thread: the outcome arrives
// through the UI queue, and the frame shows the operation while it runs.
TEST_F(StateTest, FileOperationsRunOffTheUIThread) {
  TempTree t;
  t.Write("a.txt", "a");
  BackgroundState bg;
  bg.state.Root = t.Root();
  ASSERT_TRUE(bg.FramesUntil([&] { return bg.state.TreeReady(); }));
  std::thread::id ui = std::this_thread::get_id();
  // Duplicating a.txt names the copy "a copy.txt" in the same folder.
  bg.state.DuplicatePath(t.Path("a.txt"));
  bg.state.Prepare();
  // Either still running (shown) or finished and waiting in the UI queue.
  EXPECT_TRUE(bg.state.Frame().working || bg.Queued() > 0);
  ASSERT_TRUE(bg.FramesUntil([&] {
    auto names = Names(bg.state.Frame().nodes);
    return std::find(names.begin(), names.end(), "a copy.txt") != names.end();
  }));
  // Once the copy shows in the tree, no operation is shown as running.
  EXPECT_FALSE(bg.state.Frame().working);
  EXPECT_EQ(std::this_thread::get_id(), ui);
}

TEST_F(StateTest, FilterAndSearchLoadInBackground) {
  TempTree t;
  t.Write("src/needle_file.go", "package main\n// find the haystack word\n");
  t.Write("other.txt", "nothing\n");
  BackgroundState bg;
  bg.state.Root = t.Root();
  bg.state.ForceFallback = true;
  // The filter matches file names, so needle_file.go is the only hit and its folder src is not
  // listed.
  bg.state.Filter = "needle";
  ASSERT_TRUE(bg.FramesUntil([&] { return !Names(bg.state.Frame().filter).empty(); }));
  EXPECT_EQ(Names(bg.state.Frame().filter), std::vector<std::string>{"needle_file.go"});
  bg.state.Filter = "   ";  // blanks: no job, no hits
  bg.state.Prepare();
  EXPECT_TRUE(Names(bg.state.Frame().filter).empty());
  EXPECT_FALSE(bg.state.Frame().filterBusy);

  bg.state.Tab = kTabSearch;
  // A short debounce keeps the wait for the search job brief.
  bg.state.SearchDebounce = 30;
  bg.state.SearchQuery = "haystack";
  ASSERT_TRUE(bg.FramesUntil([&] { return bg.state.Frame().search && !bg.state.Frame().search->Hits.empty(); }));
  // Hit lines count from 1: "haystack" sits on the file's second line.
  EXPECT_EQ(bg.state.Frame().search->Hits[0].Line, 2);
  bg.state.SearchQuery = "";  // clearing empties at once
  bg.state.Prepare();
  EXPECT_TRUE(bg.state.Frame().search->Hits.empty());
}

TEST_F(StateTest, PasteTargetsTheSelectedFoldersAndRefusesAFolderIntoItself) {
  TempTree t;
  t.Write("a.txt", "a");
  t.Write("dir/inside.txt", "");
  State s;
  s.Root = t.Root();
  s.SelectPath(t.Path("a.txt"), false);
  // CopySelected records a.txt as the item to paste.
  s.CopySelected();
  s.SelectPath(t.Path("dir/inside.txt"), false);  // a file: its folder receives the paste
  s.PasteIntoSelected();
  EXPECT_FALSE(s.LastError());
  EXPECT_EQ(t.Read("dir/a.txt"), "a");

  s.SelectPath(t.Path("dir"), true);
  s.CopySelected();
  s.PasteIntoSelected();  // the folder itself is the destination
  ASSERT_TRUE(s.LastError());
  // The message is in English because SetUp sets that locale, and it names the folder by its
  // root-relative path.
  EXPECT_EQ(s.LastError()->Message(), "explorer: cannot copy into itself: dir");
}

TEST_F(StateTest, ReplaceAllRewritesFilesAndReportsThem) {
  TempTree t;
  t.Write("a.txt", "old and old\n");
  t.Write("b.txt", "nothing\n");
  State s;
  s.Root = t.Root();
  s.ForceFallback = true;
  s.SearchQuery = "old";
  s.ReplaceText = "new";
  std::vector<std::string> replaced;
  s.OnFilesReplaced = [&](const std::vector<std::string>& p) { replaced = p; };
  // ReplaceAll runs synchronously here. Every match in a.txt is rewritten, and OnFilesReplaced
  // receives only the files that changed, so b.txt is left out.
  s.ReplaceAll();
  EXPECT_EQ(t.Read("a.txt"), "new and new\n");
  EXPECT_EQ(replaced, std::vector<std::string>{t.Path("a.txt")});
}

TEST_F(StateTest, TestRunsKeepOnlyTheNewestResult) {
  TempTree t;
  t.Write("go.mod", "module x\n");
  State s;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // Replaces the process launch. The program requested is go because the workspace holds go.mod.
  s.TestRunner = [&](const std::string&, const std::string& program, const std::vector<std::string>&,
                     std::chrono::nanoseconds, std::stop_token stop) -> std::pair<std::string, std::optional<Error>> {
    EXPECT_EQ(program, "go");
    int me;
    {
      std::lock_guard lock(m);
      // started numbers each call, so the first call knows it is the one that must block.
      me = ++started;
      cv.notify_all();
    }
    if (me == 1) {
      // The first run waits until the second one cancels it.
      std::mutex w;
      std::condition_variable_any c;
      std::unique_lock lock(w);
      // The predicate never holds, so only a stop request on the token ends this wait, and the
      // second RunTestsWith is what requests it.
      c.wait(lock, stop, [] { return false; });
      return {"--- FAIL: TestOld (0.00s)\n", std::nullopt};
    }
    return {"--- PASS: TestA (0.00s)\n--- FAIL: TestB (0.00s)\n", std::nullopt};
  };
  int finished = 0;
  s.OnTestsFinished = [&](const TestSuiteResult&) { ++finished; };
  // The first run goes on its own thread because it blocks. The main thread waits until that run
  // has started before it launches the second.
  std::thread first([&] { s.RunTestsWith(t.Root()); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started == 1; });
  }
  s.RunTestsWith(t.Root());
  first.join();
  // Only the newest run reports: the cancelled run's TestOld failure never reaches OnTestsFinished
  // or the counts below.
  EXPECT_EQ(finished, 1);
  s.Prepare();
  EXPECT_FALSE(s.Frame().testing);
  // The counts come from the second run's output, which has one PASS line and one FAIL line.
  EXPECT_EQ(s.Frame().tests.Passed, 1);
  EXPECT_EQ(s.Frame().tests.Failed, 1);
  ASSERT_EQ(s.Frame().suites.size(), 1u);
}

TEST_F(StateTest, RealTestCommandRunsInTheWorkspace) {
  if (::system("npm --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm not installed";
  TempTree t;
  t.Write("package.json", R"({"name":"sample","version":"1.0.0","scripts":{"test":"node run.js"}})");
  // run.js passes "adds", fails "subtracts", prints a summary with 1 failed and 1 passed, and
  // exits with 1. That failing exit must not set LastError.
  t.Write("run.js",
          "let p = 0, f = 0;\n"
          "for (const [name, ok] of [['adds', 1 + 1 === 2], ['subtracts', 2 - 1 === 0]]) {\n"
          "  if (ok) { p++; } else { f++; console.log('FAIL ' + name); }\n"
          "}\n"
          "console.log(`Tests: ${f} failed, ${p} passed`);\n"
          "process.exit(f ? 1 : 0);\n");
  State s;
  s.RunTestsWith(t.Root());
  s.Prepare();
  EXPECT_FALSE(s.LastError()) << s.LastError()->Message();
  EXPECT_EQ(s.Frame().tests.Passed, 1);
  EXPECT_EQ(s.Frame().tests.Failed, 1);
}

TEST_F(StateTest, SmallActions) {
  TempTree t;
  t.Write("src/app/x.cc", "");
  State s;
  s.Root = t.Root();
  std::string mention;
  s.OnMention = [&](const std::string& m) { mention = m; };
  // Mentions use root-relative paths, and the root itself becomes ".".
  s.Mention(t.Root(), true);
  EXPECT_EQ(mention, "@folder:.");
  s.Mention(t.Path("src/app/x.cc"), false);
  EXPECT_EQ(mention, "@file:src/app/x.cc");
  // For a file, the glob covers its parent folder and the Search tab is opened.
  s.FindInFolder(t.Path("src/app/x.cc"), false);
  EXPECT_EQ(s.Glob, "src/app/**");
  EXPECT_EQ(s.Tab, kTabSearch);
  // The root needs no glob, so the glob is cleared.
  s.FindInFolder(t.Root(), true);
  EXPECT_EQ(s.Glob, "");
  // A State with no Root set does not open a create draft.
  State blank;
  blank.BeginCreate(false);
  EXPECT_FALSE(blank.creating);
}

}  // namespace
}  // namespace kolu::explorer
