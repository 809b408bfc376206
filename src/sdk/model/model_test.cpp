/*
 * Exercises AppState through Dispatch only, each test against a fresh temporary root and a publish
 * hook that records every event. Ok and Fails send JSON text and check the outcome, so the tests
 * read as method name, params and expected reply field. The cases pin down rules a change could
 * break: the shared id counter, selection after closes, screen and list caps, breakpoint toggling,
 * unavailable debug and browser actions, tree and search limits, read windows, write modes, and
 * replies cut to fit one frame. Git cases skip when /usr/bin/git is absent.
 */
#include "sdk/model/model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace kolu::sdk::model {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's of this buffer in place.
    char tmpl[] = "/tmp/kolu-model-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The socket path is only reported by sdk.manifest; the hook stores every event in events_.
    state_ = std::make_unique<AppState>(root_, "127.0.0.1:1", [this](std::string_view topic, const json& p) {
      events_.emplace_back(std::string(topic), p);
    });
  }
  void TearDown() override { fs::remove_all(root_); }

  // On failure the error is recorded as a test failure and an empty json is returned, so the
  // following checks fail rather than crash.
  json Ok(std::string_view method, const json& params = json::object()) {
    auto r = state_->Dispatch(ctx_, method, params.dump());
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message);
    return r ? *r : json();
  }
  wire::RpcError Fails(std::string_view method, const std::string& params = "{}") {
    auto r = state_->Dispatch(ctx_, method, params);
    EXPECT_FALSE(r) << method;
    // A call that unexpectedly succeeds yields a default error, failing the message checks.
    return r ? wire::RpcError{} : r.error();
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\r\n" as written.
    std::ofstream(p, std::ios::binary) << content;
  }

  std::string root_;
  std::unique_ptr<AppState> state_;
  std::vector<std::pair<std::string, json>> events_;
  wire::CallContext ctx_;
};

TEST_F(ModelTest, OneCounterForEveryKindOfId) {
  EXPECT_EQ(Ok("workspace.create", {{"name", "a"}})["id"], "ws-1");
  EXPECT_EQ(Ok("pane.split")["pane_id"], "pane-2");
  EXPECT_EQ(Fails("workspace.create", R"({"name":"b","path":"../x"})").message, "path escapes workspace root");
  EXPECT_EQ(Ok("workspace.create", {{"name", "b"}})["id"], "ws-3");  // the failure used up no id
  // Surface ids have no dash: the fourth id is "term4".
  EXPECT_EQ(Ok("terminal.spawn", {{"profile", "bash"}})["surface_id"], "term4");
  EXPECT_EQ(Ok("notify.send", {{"title", "t"}})["id"], "ntf-5");
  EXPECT_EQ(Ok("notify.send", {{"title", "u"}})["id"], "ntf-6");
  // A spawned terminal's screen starts as its profile name.
  EXPECT_EQ(Ok("terminal.read_screen", {{"surface_id", "term4"}})["screen"], "bash");
}

TEST_F(ModelTest, WorkspaceSelectionAndErrors) {
  EXPECT_EQ(Fails("workspace.select").message, "workspace_id is required");
  Ok("workspace.create", {{"name", "a"}});
  Ok("workspace.create", {{"name", "b"}});
  // The first workspace created becomes the selected one.
  EXPECT_EQ(Ok("workspace.list")["selected"], "ws-1");
  // The value is checked before the workspace is looked up, so an unknown id still reports the
  // missing value.
  EXPECT_EQ(Fails("workspace.set_progress", R"({"workspace_id":"nope"})").message, "value is required");
  EXPECT_EQ(Fails("workspace.set_progress", R"({"value":-0.1})").message, "value must be between 0 and 1");
  Ok("workspace.set_progress", {{"value", 1}});
  EXPECT_EQ(Fails("pane.split", R"({"direction":"diagonal"})").message, "direction must be left, right, up, or down");
  Ok("workspace.close", {{"workspace_id", "ws-1"}});
  EXPECT_EQ(Ok("workspace.list")["selected"], "ws-2");
  // Without an id, close acts on the selected workspace.
  Ok("workspace.close");
  EXPECT_EQ(Ok("workspace.list")["selected"], "");
  // With no workspaces left, the current path is the root.
  EXPECT_EQ(Ok("workspace.current")["path"], root_);
  // The target is echoed untrimmed.
  EXPECT_EQ(Ok("window.focus", {{"target", " x "}})["target"], " x ");
  EXPECT_EQ(Fails("workspace.delete").code, wire::kCodeMethodNotFound);
}

TEST_F(ModelTest, ScreensAndEvents) {
  std::string big(300'000, 'a');
  big.back() = 'z';
  // sent reports all 300000 bytes even though the screen keeps fewer.
  EXPECT_EQ(Ok("terminal.send", {{"surface_id", "s"}, {"text", big}})["sent"], 300000);
  json screen = Ok("terminal.read_screen", {{"surface_id", "s"}});
  EXPECT_EQ(screen["screen"].get<std::string>().size(), kScreenLimit);
  // A screen within kScreenLimit whose text fits a reply carries no truncated flag.
  EXPECT_FALSE(screen.contains("truncated"));
  // The first send publishes exactly one terminal.activity event.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "terminal.activity");
  // A screen whose JSON text would not fit a reply is cut and marked.
  Ok("terminal.send", {{"surface_id", "c"}, {"text", std::string(200'000, '\x01') + "END"}});
  json cut = Ok("terminal.read_screen", {{"surface_id", "c"}});
  EXPECT_EQ(cut["truncated"], true);
  std::string kept = cut["screen"].get<std::string>();
  EXPECT_TRUE(kept.ends_with("END"));
  EXPECT_LT(base::EncodeJSON(cut).size(), 1'000'000u);
  EXPECT_EQ(Fails("surface.send_key", R"({"surface_id":"s","key":""})").message, "surface_id and key are required");
  Ok("surface.send_key", {{"surface_id", "k"}, {"key", "Enter"}});
  EXPECT_EQ(Ok("terminal.read_screen", {{"surface_id", "k"}})["screen"], "Enter");
  // restarts counts per surface and starts at 1 on the first restart.
  EXPECT_EQ(Ok("terminal.restart", {{"surface_id", "k"}})["restarts"], 1);
  Ok("terminal.kill", {{"surface_id", "k"}});
  // A killed surface is gone, so killing it again fails.
  EXPECT_EQ(Fails("terminal.kill", R"({"surface_id":"k"})").message, "surface not found");
}

TEST_F(ModelTest, BoundedListsNotesChatsTabs) {
  for (int i = 0; i < 501; ++i) Ok("notify.send", {{"title", "n" + std::to_string(i)}});
  json notes = Ok("notify.list")["notifications"];
  ASSERT_EQ(notes.size(), 500u);
  // Of 501 notes the oldest, "n0", is dropped; 500 remain.
  EXPECT_EQ(notes[0]["title"], "n1");
  // A blank conversation id falls back to "chat-main".
  EXPECT_EQ(Ok("chat.send", {{"text", "hi"}, {"conversation_id", "  "}})["conversation_id"], "chat-main");
  EXPECT_EQ(events_.back().first, "agentchat.updated");
  // mcp.status reports servers as null while mcp.list gives an empty array.
  EXPECT_EQ(Ok("mcp.status")["servers"], nullptr);
  EXPECT_EQ(Ok("mcp.list")["servers"], json::array());
}

TEST_F(ModelTest, Breakpoints) {
  Ok("debug.breakpoints.set", {{"path", "a.c"}, {"line", 12}});
  // A line given as the string "12" matches the existing numeric breakpoint and adds no duplicate.
  Ok("debug.breakpoints.set", {{"path", "a.c"}, {"line", "12"}});  // a string line works like the number
  EXPECT_EQ(Ok("debug.breakpoints.list")["breakpoints"].size(), 1u);
  Ok("debug.breakpoints", {{"path", "a.c"}, {"line", 12}});  // toggles it off
  EXPECT_EQ(Ok("debug.breakpoints.list")["breakpoints"].size(), 0u);
  Ok("debug.breakpoints.set", {{"path", "a.c"}, {"line", 1}});
  Ok("debug.breakpoints.set", {{"path", "a.c"}, {"line", 2}});
  Ok("debug.breakpoints.set", {{"path", "b.c"}, {"line", 2}});
  // Clearing by path removes both a.c breakpoints, leaving only b.c.
  Ok("debug.breakpoints.clear", {{"path", "a.c"}});
  EXPECT_EQ(Ok("debug.status")["breakpoints"], 1);
}

// No debugger or browser stands behind the model: what would act on one reports it unavailable,
// never a session or tab that does not exist.
TEST_F(ModelTest, DebugBrowserAndSSHActionsAreUnavailable) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"debug.start", R"({"name":"app"})"},
      {"debug.stop", "{}"},
      {"debug.step", R"({"mode":"in"})"},
      {"debug.continue", "{}"},
      {"debug.restart", "{}"},
      {"debug.snapshot", "{}"},
      {"browser.open", R"({"url":"http://127.0.0.1/"})"},
      {"browser.navigate", R"({"url":"http://127.0.0.1/"})"},
      {"browser.eval", R"({"script":"1+1"})"},
      {"browser.back", "{}"},
      {"browser.reload", "{}"},
      {"browser.click", R"({"selector":"#go"})"},
      {"browser.fill", R"({"selector":"#q","value":"x"})"},
      {"browser.assert", R"({"kind":"visible"})"},
      {"browser.snapshot", "{}"},
      {"browser.screenshot", "{}"},
      {"ssh.exec", R"({"host":"h","command":"true"})"},
  };
  for (const auto& [method, params] : cases) {
    wire::RpcError e = Fails(method, params);
    // Every such action fails with the internal-error code and a message ending in " unavailable".
    EXPECT_EQ(e.code, wire::kCodeInternalError) << method;
    EXPECT_TRUE(e.message.ends_with(" unavailable")) << method << ": " << e.message;
  }
  // What reads the state tells the truth: nothing runs, no tab is open.
  json status = Ok("debug.status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["session_id"], "");
  EXPECT_EQ(Ok("browser.tabs")["tabs"], json::array());
  EXPECT_EQ(Ok("debug.configs")["configs"], json::array());
}

TEST_F(ModelTest, FileTreeAndSearchRules) {
  Write("a/b/c/d/e.txt", "deep");
  Write(".hidden/inner.txt", "Needle in hidden folder");
  Write(".hidden/.dotfile", "needle in dot file");
  Write(".git/config", "needle in git");
  Write("node_modules/x.js", "needle in modules");
  Write("src/main.c", "int main() { /* NEEDLE */ }\r\nsecond needle\r\n");
  for (int i = 0; i < 250; ++i) Write("many/f" + std::to_string(1000 + i), "");
  // depth 9 is clamped to fs.tree's limit of 4.
  json tree = Ok("fs.tree", {{"depth", 9}});
  EXPECT_EQ(tree["path"], "");
  std::vector<std::string> top;
  for (const auto& n : tree["entries"]) top.push_back(n["name"]);
  // Hidden folders are left out of the tree; node_modules is kept.
  EXPECT_EQ(top, (std::vector<std::string>{"a", "many", "node_modules", "src"}));
  const json& a = tree["entries"][0];
  EXPECT_EQ(a["children"][0]["children"][0]["path"], "a/b/c");
  // With four levels, a/b/c/d is listed but e.txt is not.
  EXPECT_FALSE(a["children"][0]["children"][0]["children"][0].contains("children"));  // four levels
  // 250 files in one folder are cut to the 200-entry cap.
  EXPECT_EQ(tree["entries"][1]["children"].size(), 200u);
  json two = Ok("system.tree", {{"depth", 3}});
  // system.tree's depth 3 is clamped to 2, so a/b has no children.
  EXPECT_FALSE(two["entries"][0]["children"][0].contains("children"));

  json found = Ok("search.query", {{"query", " needle "}});
  EXPECT_EQ(found["query"], "needle");
  std::vector<std::string> where;
  for (const auto& m : found["matches"])
    where.push_back(fs::path(m["path"].get<std::string>()).filename().string() + ":" +
                    std::to_string(m["line"].get<int>()));
  // The hidden folder's file is searched; the dot file, .git and node_modules are not; "NEEDLE"
  // matches by case folding.
  EXPECT_EQ(where, (std::vector<std::string>{"inner.txt:1", "main.c:1", "main.c:2"}));
  // The trailing '\r' of the CRLF line is stripped.
  EXPECT_EQ(found["matches"][2]["text"], "second needle");
  EXPECT_EQ(Ok("search.query", {{"query", "needle"}, {"max_results", 1}})["matches"].size(), 1u);
  EXPECT_EQ(Fails("search.query", R"({"query":"  "})").message, "query is required");
  json files = Ok("search.files", {{"query", "CONFIG"}});
  // search.files descends into .git and matches names regardless of case.
  EXPECT_EQ(files["files"], json::array({".git/config"}));
}

TEST_F(ModelTest, ReadWindowAndWrite) {
  Write("five.txt", "a\nb\nc\nd\ne");
  EXPECT_EQ(Ok("fs.read", {{"path", "five.txt"}, {"start_line", 3}, {"max_lines", 2}})["content"], "c\nd");
  // A start past the last line gives empty content, not an error.
  EXPECT_EQ(Ok("fs.read", {{"path", "five.txt"}, {"start_line", 9}})["content"], "");
  Write("exact.bin", std::string(131072, 'x'));
  // A file of exactly kReadCap bytes is not marked truncated.
  EXPECT_FALSE(Ok("fs.read", {{"path", "exact.bin"}}).contains("truncated"));
  // "é" is two UTF-8 bytes.
  EXPECT_EQ(Ok("fs.write", {{"path", "new/deeper/f.txt"}, {"content", "\xC3\xA9"}})["bytes"], 2);
  // The new file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(root_ + "/new/deeper/f.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Listing a regular file is an internal error, not "not found".
  EXPECT_EQ(Fails("fs.list", R"({"path":"five.txt"})").code, wire::kCodeInternalError);
  EXPECT_EQ(Fails("fs.list", R"({"path":"missing"})").message, "directory not found");
  // fs.open passes on fs.read's errors.
  EXPECT_EQ(Fails("fs.open", R"({"path":"missing.txt"})").message, "file not found");
  EXPECT_EQ(Ok("fs.active_editor")["path"], "");
  Ok("fs.open", {{"path", "five.txt"}});
  // The active editor holds the client's relative path, not the resolved one.
  EXPECT_EQ(Ok("fs.active_editor")["path"], "five.txt");
}

TEST_F(ModelTest, GitOutsideARepository) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
  json r = Ok("git.status");
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["is_repo"], false);
  // Outside a repository git still runs, with a non-zero exit code.
  EXPECT_NE(r["exit_code"], 0);
  EXPECT_EQ(Fails("git.status", R"({"directory":"../"})").message, "path escapes workspace root");
  // The message is checked before the directory, so a blank message wins over an escaping path.
  EXPECT_EQ(Fails("git.commit", R"({"directory":"../","message":" "})").message, "message is required");
}

TEST_F(ModelTest, WriteGivesAModeOnlyToFoldersItMakes) {
  fs::create_directories(root_ + "/private");
  fs::permissions(root_ + "/private", fs::perms::owner_all);
  Ok("fs.write", {{"path", "private/new/f.txt"}, {"content", "x"}});
  // An existing folder keeps its mode 0700; only the one made by the write gets 0755.
  EXPECT_EQ(fs::status(root_ + "/private").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ + "/private/new").permissions() & fs::perms::all, fs::perms(0755));
}

// A group's binder reads only the fields of the method called: another
// method's field of another type does not make the call invalid.
TEST_F(ModelTest, OtherMethodsFieldsDoNotFailACall) {
  Ok("workspace.create", {{"name", "a"}});
  Ok("workspace.select", {{"workspace_id", "ws-1"}, {"value", "x"}});
  Ok("notify.send", {{"title", "t"}, {"text", 5}});
  // A value of the wrong type does fail the method that reads it.
  EXPECT_EQ(Fails("workspace.set_progress", R"({"workspace_id":"ws-1","value":"x"})").code, wire::kCodeInvalidParams);
  EXPECT_EQ(Fails("notify.send", R"({"title":5})").code, wire::kCodeInvalidParams);
}

// Only regular files are read, without blocking on a FIFO.
TEST_F(ModelTest, ReadRefusesAFifo) {
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  // The FIFO is refused at once instead of blocking the read.
  EXPECT_EQ(Fails("fs.read", R"({"path":"pipe"})").message, "not a regular file");
}

// Search reads no file through a link that leads out of the root; links
// inside it are followed.
TEST_F(ModelTest, SearchStaysInsideTheRoot) {
  char tmpl[] = "/tmp/kolu-model-outside-XXXXXX";
  std::string outside = mkdtemp(tmpl);
  std::ofstream(outside + "/secret.txt") << "needle outside";
  Write("inside.txt", "needle inside");
  // One link leads out of the root and one stays inside.
  fs::create_symlink(outside + "/secret.txt", root_ + "/leak.txt");
  fs::create_symlink(root_ + "/inside.txt", root_ + "/alias.txt");
  json found = Ok("search.query", {{"query", "needle"}});
  std::vector<std::string> texts;
  for (const auto& m : found["matches"]) texts.push_back(m["text"]);
  // Two matches, through alias.txt and through inside.txt; the outside file is never read.
  EXPECT_EQ(texts, (std::vector<std::string>{"needle inside", "needle inside"}));
  // The outside folder is not under root_, so TearDown would not remove it.
  fs::remove_all(outside);
}

// Listings and git output too large for one reply are cut and marked.
TEST_F(ModelTest, LargeListingsAreCutAndMarked) {
  const std::string long_name(240, 'n');
  fs::create_directories(root_ + "/flat");
  // 3500 files with 240-character names are far beyond one listing's budget.
  for (int i = 0; i < 3500; ++i) std::ofstream(root_ + "/flat/" + std::to_string(1000 + i) + long_name);
  for (int d = 0; d < 20; ++d) {
    std::string dir = root_ + "/tree/d" + std::to_string(d);
    fs::create_directories(dir);
    // 20 folders of 200 files each stay within the per-folder cap, so only the budget can cut the
    // tree.
    for (int i = 0; i < 200; ++i) std::ofstream(dir + "/" + std::to_string(1000 + i) + long_name);
  }
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"fs.list", {{"path", "flat"}}}, {"fs.tree", {{"path", "tree"}, {"depth", 3}}}}) {
    json r = Ok(method, params);
    EXPECT_EQ(r["truncated"], true) << method;
    EXPECT_LT(r.dump().size(), wire::kMaxFrameBytes) << method;
    EXPECT_FALSE(r["entries"].empty()) << method;
  }
  // The tree folder itself has only 20 entries and fits.
  EXPECT_FALSE(Ok("fs.list", {{"path", "tree"}}).contains("truncated"));

  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
  // The identity is given per command, so no git configuration is needed.
  std::string git = "git -C '" + root_ + "' -c user.name=t -c user.email=t@t ";
  Write("big.txt", "a\n");
  ASSERT_EQ(std::system((git + "init -q && " + git + "add big.txt && " + git + "commit -qm one").c_str()), 0);
  std::string big;
  // The quotes, < > and & grow when escaped, pushing the diff past one frame.
  for (int i = 0; i < 40000; ++i) big += "line <" + std::to_string(i) + "> \"quoted\" & more\n";
  Write("big.txt", big);
  json diff = Ok("git.diff");
  EXPECT_EQ(diff["truncated"], true);
  EXPECT_LT(base::EncodeJSON(diff).size(), wire::kMaxFrameBytes);
  // A small status is not marked truncated.
  EXPECT_FALSE(Ok("git.status").contains("truncated"));
}

}  // namespace
}  // namespace kolu::sdk::model
