/*
 * Tests the write tools end to end through a runner over a temporary git repository, and tests
 * ApplyEditReplacement and SummarizeLSPDiagnostics directly. The workspace fixture runs git init
 * and wraps tool calls so each returns parsed JSON. Cases cover exact and tolerant edits, keeping
 * file modes and line endings, and refusing paths that lead out of the workspace. They also cover
 * all-or-nothing multi-hunk edits, byte-exact diffs, per-turn checkpoints and rollback, filing
 * concurrent changes under their messages, refusing writes whose checkpoint fails, and lint
 * annotation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "agentchat/store/store.h"
#include "agentchat/tools/diff.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/test_files.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat {
namespace {

using nlohmann::json;

using testing::Slurp;

using testing::ModeOf;

// A workspace that is a real git repository, and a runner over it.
struct GitWorkspace {
  testutil::TempDir dir{"kolu-write-ws"};
  std::unique_ptr<Runner> runner;
  GitWorkspace() {
    // std::system returns the shell's status; 0 means git init succeeded.
    EXPECT_EQ(std::system(("git init -q " + dir.Path()).c_str()), 0);
    runner = NewRunner(dir.Path(), "agent");
  }
  // Execute gets an empty first argument and the arguments as a JSON string; its JSON result is
  // parsed back.
  json Call(const std::string& tool, const json& args) { return json::parse(runner->Execute({}, tool, args.dump())); }
};

TEST(ApplyEditReplacement, ExactAndTolerantMatching) {
  struct Case {
    const char* name;
    std::string text, old_text, new_text;
    bool all;
    std::string want_text;  // empty with a code
    int want_count;
    std::string want_code;
  };
  // In the re-indented case the old lines start with two spaces and the file with a tab, so the
  // window indent is a tab. New lines starting with two spaces get that prefix swapped, while q
  // has no such prefix and is left as is.
  const std::vector<Case> cases = {
      {"exact once", "a\nb\nc", "b", "B", false, "a\nB\nc", 1, ""},
      {"inside a line", "xaby", "ab", "Z", false, "xZy", 1, ""},
      {"twice refused", "b\nb\n", "b", "B", false, "", 0, "edit_multiple"},
      {"twice with replace_all", "b\nb\n", "b", "B", true, "B\nB\n", 2, ""},
      {"empty old", "a", "", "x", false, "", 0, "edit_not_found"},
      {"nowhere", "a", "zz", "x", false, "", 0, "edit_not_found"},
      {"trailing blanks", "  foo();\nbar", "  foo();   ", "  baz();", false, "  baz();\nbar", 1, ""},
      {"one line, tab against spaces", "    foo();\n", "\tfoo();", "\tbar();", false, "", 0, "edit_not_found"},
      {"two lines re-indented", "\tif (x) {\n\t  y();\n\t}\n", "  if (x) {\n    y();", "  if (z) {\n    w();\nq", false,
       "\tif (z) {\n\t  w();\nq\n\t}\n", 1, ""},
      {"tolerant twice", "  a\n  b\nx\n\ta\n\tb\n", "a\nb", "c\nd", false, "", 0, "edit_multiple"},
      {"tolerant twice, all", "  a\n  b\nx\n\ta\n\tb", " a\n b", " c\n d", true, "  c\n  d\nx\n\tc\n\td", 2, ""},
      {"old longer than file", "a", "a\nb\nc", "x", false, "", 0, "edit_not_found"},
  };
  // In the tolerant all case the old indent is one space, and the two windows show two spaces and
  // a tab. So " c" becomes two spaces plus c in the first and a tab plus c in the second.
  for (const auto& c : cases) {
    EditOutcome r = ApplyEditReplacement(c.text, c.old_text, c.new_text, c.all);
    EXPECT_EQ(r.Code, c.want_code) << c.name;
    if (c.want_code.empty()) {
      // Text and count are checked only when no error code is expected.
      EXPECT_EQ(r.Text, c.want_text) << c.name;
      EXPECT_EQ(r.Count, c.want_count) << c.name;
    }
  }
}

TEST(WriteTools, WriteCreatesFoldersAndKeepsModes) {
  GitWorkspace ws;
  json r = ws.Call("write_file", {{"path", "deep/new/file.txt"}, {"content", "one\r\ntwo\n"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  const std::string path = ws.dir.Join("deep/new/file.txt");
  EXPECT_EQ(r["path"], path);
  // 9 bytes: "one", CRLF, "two", LF.
  EXPECT_EQ(r["bytes"], 9);
  EXPECT_EQ(Slurp(path), "one\r\ntwo\n");  // byte for byte
  EXPECT_EQ(ModeOf(path), 0644u);

  // A read-only 0440 file is still replaced, and its mode survives.
  const std::string ro = ws.dir.Write("ro.txt", "old\n");
  ::chmod(ro.c_str(), 0440);
  // kolu_write_file reaches the same write tool.
  r = ws.Call("kolu_write_file", {{"path", "ro.txt"}, {"content", "new\n"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(Slurp(ro), "new\n");
  EXPECT_EQ(ModeOf(ro), 0440u);
  const std::string exec = ws.dir.Write("run.sh", "#!/bin/sh\n");
  ::chmod(exec.c_str(), 0755);
  ASSERT_TRUE(ws.Call("edit_file", {{"path", "run.sh"}, {"old_string", "sh"}, {"new_string", "bash"}})["ok"]);
  EXPECT_EQ(ModeOf(exec), 0755u);
}

TEST(WriteTools, RefusesPathsThatLeadOut) {
  GitWorkspace ws;
  testutil::TempDir outside{"kolu-write-out"};
  // out links to a directory outside the workspace; dangling links to a path that does not exist.
  ASSERT_EQ(::symlink(outside.Path().c_str(), ws.dir.Join("out").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent-kolu-dir", ws.dir.Join("dangling").c_str()), 0);
  // The paths leave by a parent segment, by an absolute path, through a link to outside, through
  // such a link followed by folders still to be made, and through a dangling link.
  for (const char* path :
       {"../escape.txt", "/tmp/kolu-escape.txt", "out/file.txt", "out/new/dir/file.txt", "dangling/file.txt"}) {
    json r = ws.Call("write_file", {{"path", path}, {"content", "x"}});
    EXPECT_FALSE(r["ok"]) << path;
    EXPECT_EQ(r["error"], "path_outside_workspace") << path << " " << r.dump();
  }
  // Nothing reached the outside folder, and the dangling target was not created.
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-kolu-dir"));
  // kolu_apply_diff reports the same kind of path as path_missing.
  EXPECT_EQ(ws.Call("kolu_apply_diff", {{"path", "../x.txt"}, {"diff", "@@ -0,0 +1 @@\n+x\n"}})["error"],
            "path_missing");
}

TEST(WriteTools, EditsKeepLineEndings) {
  GitWorkspace ws;
  const std::string crlf = ws.dir.Write("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  // The old string uses LF against a CRLF file; the result keeps CRLF throughout.
  json r = ws.Call("edit_file", {{"path", "crlf.txt"}, {"old_string", "two\nthree"}, {"new_string", "2\n3"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["replacements"], 1);
  EXPECT_EQ(Slurp(crlf), "one\r\n2\r\n3\r\n");

  const std::string mixed = ws.dir.Write("mixed.txt", "a\r\nb\nc\n");
  ASSERT_TRUE(ws.Call("edit_file", {{"path", "mixed.txt"}, {"old_string", "c"}, {"new_string", "C"}})["ok"]);
  // One CRLF is enough for the whole mixed file to come back with CRLF.
  EXPECT_EQ(Slurp(mixed), "a\r\nb\r\nC\r\n");

  const std::string lf = ws.dir.Write("lf.txt", "a\nb\n");
  ASSERT_TRUE(ws.Call("edit_file", {{"path", "lf.txt"}, {"old_string", "b"}, {"new_string", "x\r\ny"}})["ok"]);
  // CRLF inside new_string is normalized away in an LF file.
  EXPECT_EQ(Slurp(lf), "a\nx\ny\n");

  EXPECT_EQ(ws.Call("edit_file", {{"path", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}})["error"],
            "path_missing");
  EXPECT_FALSE(std::filesystem::exists(ws.dir.Join("missing.txt")));
}

TEST(WriteTools, MultiHunkEditIsAllOrNothing) {
  GitWorkspace ws;
  const std::string f = ws.dir.Write("m.txt", "alpha\nbeta\ngamma\n");
  json r = ws.Call("edit_file", {{"path", "m.txt"},
                                 {"edits", json::array({{{"old_string", "alpha"}, {"new_string", "A"}},
                                                        {{"old_string", "nothing"}, {"new_string", "B"}},
                                                        {{"old_string", "gamma"}, {"new_string", "C"}}})}});
  // The second hunk fails, so the file keeps its original text.
  EXPECT_EQ(r["error"], "edit_not_found");
  EXPECT_EQ(r["message"], "edit[1] old_string not found");
  EXPECT_EQ(Slurp(f), "alpha\nbeta\ngamma\n");

  // The second hunk matches text made by the first, so the hunks chain.
  r = ws.Call("edit_file", {{"path", "m.txt"},
                            {"edits", json::array({{{"old_string", "alpha"}, {"new_string", "A"}},
                                                   {{"old_string", "A\nbeta"}, {"new_string", "B"}}})}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["edits"], 2);
  EXPECT_EQ(r["replacements"], 2);
  EXPECT_EQ(Slurp(f), "B\ngamma\n");
  // An empty array, a string, and an array holding a non-object are each refused with the shape
  // message.
  for (const json& bad : {json::array(), json("text"), json::array({1})}) {
    EXPECT_EQ(ws.Call("edit_file", {{"path", "m.txt"}, {"edits", bad}})["message"],
              "edits must be a non-empty array of {old_string, new_string}");
  }
}

TEST(WriteTools, ApplyDiffIsByteExact) {
  GitWorkspace ws;
  const std::string before = "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight";
  const std::string after = "one\r\nTWO\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\nEIGHT";
  const std::string f = ws.dir.Write("d.txt", before);
  // The diff is built from the two texts, with CRLF lines and the missing final newline included.
  const std::string diff = UnifiedDiff("d.txt", before, after).Diff;
  json r = ws.Call("kolu_apply_diff", {{"path", "d.txt"}, {"diff", diff}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(Slurp(f), after);
  // Applying it again fails, since the file now holds TWO where the diff expects two.
  EXPECT_EQ(ws.Call("kolu_apply_diff", {{"path", "d.txt"}, {"diff", diff}})["error"], "bad_diff");

  // Only empty old texts: a new file.
  r = ws.Call("kolu_apply_diff", {{"path", "fresh/n.txt"}, {"patch", "--- n\n+++ n\n@@ -0,0 +1,2 @@\n+x\n+y\n"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(Slurp(ws.dir.Join("fresh/n.txt")), "x\ny\n");
  // Without a diff it is the single replacement.
  ASSERT_TRUE(ws.Call("kolu_apply_diff", {{"path", "fresh/n.txt"}, {"old_string", "y"}, {"new_string", "z"}})["ok"]);
  EXPECT_EQ(Slurp(ws.dir.Join("fresh/n.txt")), "x\nz\n");
}

TEST(WriteTools, CheckpointIsTakenBeforeEachWriteAndRollsBack) {
  GitWorkspace ws;
  testutil::TempDir data{"kolu-write-data"};
  auto store = Store::OpenStore(data.Path());
  ASSERT_TRUE(store) << store.error().Message();
  auto conv = (*store)->Create("ws1", "agent");
  ASSERT_TRUE(conv);
  auto anchor = (*store)->BeginTurn(conv->ID, "change things");
  ASSERT_TRUE(anchor) << anchor.error().Message();

  const std::string kept = ws.dir.Write("src/kept.txt", "original\n");
  // With a store and a conversation set, each write takes a checkpoint first.
  ws.runner->Checkpoints = store->get();
  ws.runner->ConversationID = conv->ID;
  ws.runner->AnchorMessageID = *anchor;
  std::vector<Checkpoint> seen;
  std::vector<FileChange> changes;
  ws.runner->OnCheckpoint = [&](const Checkpoint& cp) { seen.push_back(cp); };
  ws.runner->OnChange = [&](const FileChange& c) { changes.push_back(c); };

  ASSERT_TRUE(
      ws.Call("edit_file", {{"path", "src/kept.txt"}, {"old_string", "original"}, {"new_string", "one"}})["ok"]);
  ASSERT_TRUE(ws.Call("write_file", {{"path", "src/kept.txt"}, {"content", "two\n"}})["ok"]);
  ASSERT_TRUE(ws.Call("write_file", {{"path", "src/new.txt"}, {"content", "fresh\n"}})["ok"]);

  // OnCheckpoint fires for each of the three writes, always with the same checkpoint ID because
  // the anchor did not change; the checkpoint ends holding both files.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ID, seen[2].ID);  // one checkpoint for the turn
  EXPECT_EQ(seen[2].Files.size(), 2u);
  EXPECT_EQ(seen[2].AnchorMessageID, *anchor);

  const auto list = ws.runner->FileChanges();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Before, "original\n");
  EXPECT_EQ(list[1].Before, "one\n");
  EXPECT_EQ(list[1].After, "two\n");
  EXPECT_FALSE(list[2].Existed);
  EXPECT_EQ(list[2].Added, 1);
  // The change's diff names the resolved absolute path on both header lines.
  EXPECT_EQ(list[0].Diff, "--- " + kept + "\n+++ " + kept + "\n@@ -1,1 +1,1 @@\n-original\n+one\n");
  EXPECT_EQ(changes.size(), 3u);

  // Rolling back restores the edited file and removes the one that did not exist before.
  ASSERT_TRUE((*store)->Rollback(seen[0].ID));
  EXPECT_EQ(Slurp(kept), "original\n");
  EXPECT_FALSE(std::filesystem::exists(ws.dir.Join("src/new.txt")));

  // A new turn gets a checkpoint of its own.
  ws.runner->ResetTurnCheckpoint();
  ws.runner->AnchorMessageID = "next-turn-message";
  ASSERT_TRUE(ws.Call("write_file", {{"path", "src/kept.txt"}, {"content", "three\n"}})["ok"]);
  // After the reset and with a new anchor, the write opens a different checkpoint.
  EXPECT_NE(seen.back().ID, seen[0].ID);
}

// Each call's change is filed under the assistant message holding its tool
// row: calls of different answers, run at once on one runner, land apart.
TEST(WriteTools, ChangesAreFiledUnderTheMessageThatAskedForThem) {
  GitWorkspace ws;
  testutil::TempDir data{"kolu-write-data"};
  auto opened = Store::OpenStore(data.Path());
  ASSERT_TRUE(opened) << opened.error().Message();
  Store& store = **opened;
  const std::string conv = store.Create("ws1", "agent")->ID;
  const std::string first = *store.BeginTurn(conv, "write a");
  const std::string row_a = *store.StartTool(conv, first, "write_file", "{}");
  ASSERT_TRUE(store.CompleteTurnOnly(conv, "wrote a"));
  const std::string second = *store.BeginTurn(conv, "write b and c");
  const std::string row_b = *store.StartTool(conv, second, "write_file", "{}");
  const std::string row_c = *store.StartTool(conv, second, "write_file", "{}");

  // AnchorMessageID is the fallback when the store does not know a call's row ID.
  ws.runner->Checkpoints = &store;
  ws.runner->ConversationID = conv;
  ws.runner->AnchorMessageID = "turn-default";
  std::mutex mu;
  std::map<std::string, std::string> message_of;  // file name -> message ID
  ws.runner->OnChange = [&](const FileChange& c) {
    std::lock_guard lock(mu);
    message_of[std::filesystem::path(c.Path).filename().string()] = c.MessageID;
  };
  // ExecuteWithID passes the tool row ID, from which the change's message is found.
  auto write = [&](const std::string& row, const std::string& file) {
    json r =
        json::parse(ws.runner->ExecuteWithID({}, row, "write_file", json{{"path", file}, {"content", "x\n"}}.dump()));
    EXPECT_TRUE(r["ok"]) << r.dump();
  };
  {
    // Three writes run at once on one runner; the jthreads join at the end of the block.
    std::jthread a([&] { write(row_a, "a.txt"); });
    std::jthread b([&] { write(row_b, "b.txt"); });
    std::jthread c([&] { write(row_c, "c.txt"); });
  }
  // An unknown or empty row ID falls back to the runner's anchor.
  write("no-such-row", "d.txt");  // no row to go by: the runner's own anchor
  write("", "e.txt");
  EXPECT_EQ(message_of, (std::map<std::string, std::string>{{"a.txt", first},
                                                            {"b.txt", second},
                                                            {"c.txt", second},
                                                            {"d.txt", "turn-default"},
                                                            {"e.txt", "turn-default"}}));
  for (const auto& change : ws.runner->FileChanges()) EXPECT_FALSE(change.MessageID.empty()) << change.Path;
  // The checkpoint holding a file names the message whose call wrote it, so
  // rolling back to that message restores the file.
  std::set<std::string> anchors;
  // Each checkpoint's anchor must equal the message recorded for every file it holds, and the
  // anchors seen are exactly the two messages and the fallback.
  for (const auto& cp : store.CheckpointsForConversation(conv)) {
    anchors.insert(cp.AnchorMessageID);
    for (const auto& f : cp.Files) {
      EXPECT_EQ(cp.AnchorMessageID, message_of[std::filesystem::path(f.Path).filename().string()]) << f.Path;
    }
  }
  EXPECT_EQ(anchors, (std::set<std::string>{first, second, "turn-default"}));
}

TEST(WriteTools, WriteWithoutItsCheckpointIsRefused) {
  GitWorkspace ws;
  testutil::TempDir data{"kolu-write-data"};
  auto store = Store::OpenStore(data.Path());
  ASSERT_TRUE(store);
  auto conv = (*store)->Create("ws1", "agent");
  ASSERT_TRUE(conv);
  ws.runner->Checkpoints = store->get();
  ws.runner->ConversationID = conv->ID;
  ws.runner->AnchorMessageID = "m1";
  const std::string f = ws.dir.Write("a.txt", "a\n");
  // The blob folder cannot be made: the snapshot fails and nothing is written.
  std::filesystem::remove_all((*store)->CheckpointBlobDir());
  { std::ofstream((*store)->CheckpointBlobDir()) << "in the way"; }
  json r = ws.Call("write_file", {{"path", "a.txt"}, {"content", "b\n"}});
  // The snapshot error is not about the path, so WriteFileTool reports it as checkpoint_failed.
  EXPECT_EQ(r["error"], "checkpoint_failed") << r.dump();
  EXPECT_EQ(Slurp(f), "a\n");
  // A conversation the store does not hold does not block the write.
  ws.runner->ConversationID = "unknown";
  // The store answers not-found for this conversation, and TakeSnapshot then returns without a
  // checkpoint.
  EXPECT_TRUE(ws.Call("write_file", {{"path", "a.txt"}, {"content", "b\n"}})["ok"]);
}

TEST(FileChanges, LintAnnotation) {
  GitWorkspace ws;
  ws.Call("write_file", {{"path", "pkg/a.go"}, {"content", "x\n"}});
  ws.Call("write_file", {{"path", "pkg/b.go"}, {"content", "y\n"}});
  // The report holds findings, the linters that ran, and skips. The findings name only a.go, yet
  // still match pkg/a.go by final name.
  ws.runner->AnnotateLint({{{"vet", "a.go", 1, 1, "r", "unused"}, {"vet", "a.go", 2, 1, "r", "shadow"}}, {"vet"}, {}});
  auto list = ws.runner->FileChanges();
  EXPECT_EQ(list[0].Lint, "error");
  EXPECT_EQ(list[0].LintSummary, "unused; shadow");
  // b.go has no findings but vet ran, so it reads clean.
  EXPECT_EQ(list[1].Lint, "clean");
  // A report with only skips clears a.go's findings and marks it not-installed.
  ws.runner->AnnotateLint({{}, {}, {{"vet", "not installed"}}});
  EXPECT_EQ(ws.runner->FileChanges()[0].Lint, "not-installed");
}

TEST(SummarizeLSPDiagnostics, CountsSortsAndReadsPositions) {
  // Entries that are only information level, by name or by the number 4, give no summary.
  EXPECT_FALSE(SummarizeLSPDiagnostics(json::array({{{"severity", "info"}}, {{"severity", 4}}})));
  json twelve = json::array();
  for (int i = 12; i > 0; --i) twelve.push_back({{"severity", 1}, {"line", i}, {"column", 1}, {"message", "e"}});
  // A warning with capitalised keys and zero-based positions.
  twelve.push_back({{"Severity", 2}, {"StartLine", 4}, {"StartChar", 0}, {"message", "w"}});
  twelve.push_back({{"severity", "information"}, {"message", "dropped"}});
  auto s = SummarizeLSPDiagnostics(twelve);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ErrorCount, 12);
  EXPECT_EQ(s->WarningCount, 1);
  ASSERT_EQ(s->Items.size(), 8u);
  EXPECT_EQ(s->Items[0].Line, 1);
  auto w = SummarizeLSPDiagnostics(json::array({{{"Severity", 2}, {"StartLine", 4}, {"StartChar", 0}}}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Items[0].Severity, "warning");
  EXPECT_EQ(w->Items[0].Line, 5);
  EXPECT_EQ(w->Items[0].Column, 1);
}

}  // namespace
}  // namespace kolu::agentchat
