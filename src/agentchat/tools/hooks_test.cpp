/*
 * Tests workspace hooks with real shell commands in temporary folders: loading from both files and
 * both shapes, the answers and exit codes that block, matchers and timeouts, and the trust gate.
 * The fixture trusts its workspace in a separate data folder before anything is loaded.
 */
#include <gtest/gtest.h>

#include "agentchat/tools/hooks.h"
#include "agentchat/tools/trust.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat {
namespace {

// A workspace with hook files, trusted in its own data folder.
struct HookFixture {
  testutil::TempDir ws{"kolu-hooks-ws"};
  testutil::TempDir data{"kolu-hooks-data"};
  WorkspaceTrust trust{data.Path()};
  // Trusting in the constructor means Load consults a workspace already marked trusted.
  HookFixture() { (void)trust.Trust(ws.Path()); }
  std::shared_ptr<HooksRunner> Load() { return LoadWorkspaceHooks(ws.Path(), &trust); }
};

// The blank command is dropped, leaving three entries. The cursor hook exits 2 with "no" on
// stderr, which becomes the reason, and "late" never reaches order.txt, which shows both the file
// order and the stop at the first block.
TEST(WorkspaceHooks, BothFilesBothShapesInOrderUntilOneBlocks) {
  HookFixture f;
  f.ws.Write(".kolu/hooks.json",
             R"({"version":1,"hooks":{"PreToolUse":[{"command":"echo kolu >> order.txt"},{"command":"   "}]}})");
  f.ws.Write(
      ".cursor/hooks.json",
      R"({"pre_tool_use":[{"command":"echo cursor >> order.txt; echo no >&2; exit 2"},{"command":"echo late >> order.txt"}]})");
  auto hooks = f.Load();
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->Events["preToolUse"].size(), 3u);
  const HookDecision d = hooks->Run({}, "preToolUse", "read_file", "{}", "");
  EXPECT_TRUE(d.Blocked);
  EXPECT_EQ(d.Reason, "no");
  std::ifstream in(f.ws.Join("order.txt"));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "kolu\ncursor\n");
}

TEST(WorkspaceHooks, AnswersAndExitStatuses) {
  struct Case {
    const char* name;
    std::string command;
    bool blocked;
    std::string reason;
  };
  // One hook per row: "Block" is matched ignoring case and its reason is trimmed; exit 1, plain
  // text and "allow" leave the call unblocked; the last row greps its stdin JSON for the tool
  // name.
  const std::vector<Case> cases = {
      {"silent exit 2", "exit 2", true, "blocked by workspace hook (preToolUse)"},
      {"decision Block", R"(echo '{"decision":"Block","reason":"  not now  "}')", true, "not now"},
      {"exit 1", "exit 1", false, ""},
      {"not json", "echo hello", false, ""},
      {"allow cannot approve", R"(echo '{"decision":"allow"}')", false, ""},
      {"reads its input", R"(grep -q '"tool":"run_command"' && exit 2; exit 0)", true,
       "blocked by workspace hook (preToolUse)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HooksRunner h;
    // The runner is built by hand, skipping the file loading and the trust check.
    h.Workspace = "/tmp";
    h.Events["preToolUse"] = {HookEntry{c.command, "", 5000, nullptr}};
    const HookDecision d = h.Run({}, "preToolUse", "run_command", R"({"command":"ls"})", "");
    EXPECT_EQ(d.Blocked, c.blocked);
    EXPECT_EQ(d.Reason, c.reason);
  }
}

TEST(WorkspaceHooks, MatchersAndTimeout) {
  HookFixture f;
  // The first matcher compiles, so it matches partially and with case ("Write" is missed). The
  // second fails to compile and becomes a case-insensitive alternative list. The third hook's 200
  // ms timeout cuts off its sleep.
  f.ws.Write(".kolu/hooks.json", R"({"preToolUse":[
      {"command":"exit 2","matcher":"write|edit"},
      {"command":"exit 2","matcher":"RUN_COMMAND|("},
      {"command":"sleep 5; exit 2","matcher":"kolu_glob","timeout_ms":200}]})");
  auto hooks = f.Load();
  ASSERT_TRUE(hooks);
  EXPECT_TRUE(hooks->Run({}, "preToolUse", "kolu_write_file", "{}", "").Blocked);
  EXPECT_TRUE(hooks->Run({}, "preToolUse", "edit_file", "{}", "").Blocked);
  EXPECT_FALSE(hooks->Run({}, "preToolUse", "Write", "{}", "").Blocked);
  EXPECT_TRUE(hooks->Run({}, "preToolUse", "run_command", "{}", "").Blocked);  // alternatives rule
  EXPECT_FALSE(hooks->Run({}, "preToolUse", "read_file", "{}", "").Blocked);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hooks->Run({}, "preToolUse", "kolu_glob", "{}", "").Blocked);  // stopped, judged exit 1
  // Staying under 4 seconds shows the timeout, not the 5-second sleep, ended the hook.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(WorkspaceHooks, NotLoadedForAnUntrustedWorkspace) {
  testutil::TempDir ws, data;
  ws.Write(".kolu/hooks.json", R"({"preToolUse":[{"command":"exit 2"}]})");
  WorkspaceTrust trust(data.Path());
  int told = 0;
  // The prompt refuses, and the expected count of one means repeated loads, and a load with no
  // trust object, add no further notices.
  trust.Prompt = [](std::string_view) { return false; };
  trust.OnUntrusted = [&](std::string_view) { ++told; };
  EXPECT_EQ(LoadWorkspaceHooks(ws.Path(), &trust), nullptr);
  EXPECT_EQ(LoadWorkspaceHooks(ws.Path(), &trust), nullptr);
  EXPECT_EQ(LoadWorkspaceHooks(ws.Path(), nullptr), nullptr);
  EXPECT_EQ(told, 1);
  testutil::TempDir empty;
  // A folder with no hook files returns null before trust is consulted, so the count stays at one.
  EXPECT_EQ(LoadWorkspaceHooks(empty.Path(), &trust), nullptr);  // no hooks: nobody is asked
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace kolu::agentchat
