/*
 * Tests the kvt command line, the MCP server and the sidecar folders against a throwaway home
 * directory. The TempHome fixture points HOME and KOLU_DATA_DIR into a fresh temporary folder and
 * clears KOLU_SIDECAR_ROOT, so no test touches the real user's files. RunKvt clears both captured
 * streams and then calls kvt::Run, so each check sees only the output of its own call. MCPInput
 * adds real file descriptors holding prepared input, because the MCP reader works on an fd rather
 * than on a stream. The cases pin exit statuses, exact error texts, framing limits and the
 * JSON-RPC error codes the server answers with.
 */
#include "kvt/kvt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kvt/mcp_io.h"
#include "kvt/sidecar.h"
#include "sdk/server/handlers.h"
#include "sdk/server/server.h"

namespace kolu::kvt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kolu-kvt-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // An unset HOME is saved as an empty string, so TearDown then sets HOME to empty rather than
    // unsetting it.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("KOLU_DATA_DIR", (dir_ + "/data").c_str(), 1);
    ::unsetenv("KOLU_SIDECAR_ROOT");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("KOLU_SIDECAR_ROOT");
    // Removes the whole temporary home, including any sidecar folders, links and files that the
    // tests created.
    fs::remove_all(dir_);
  }
  // Taking the arguments by value lets each test pass a braced list directly.
  int RunKvt(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return kvt::Run(args, out_, err_);
  }
  std::string dir_, old_home_;
  std::ostringstream out_, err_;
};

// Each of these usage errors must return status 2 with its exact message. The last case is the
// exception: "ping" returns 1 because there is no endpoint file, so that failure comes from the
// call itself and not from parsing.
TEST_F(TempHome, UsageErrorsNeverConnect) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--tag", "--json", "ping"}, 2, "--tag requires a value\n"},
      {{"--tag=a\nb", "ping"}, 2, "--tag contains invalid control characters\n"},
      {{"--socket", ""}, 2, "--socket requires a value\n"},
      {{"PING"}, 2, "unknown command PING\n"},
      {{"send", "s1"}, 2, "send requires <surface-id> <text>\n"},
      {{"set-progress", "w", "NaN"}, 2, "progress must be a number between 0 and 1\n"},
      {{"fs"}, 2, "fs requires read|list\n"},
      {{"fs", "zap"}, 2, "unknown fs command zap\n"},
      {{"browser", "fill", "#a"}, 2, "browser fill requires <selector> <value>\n"},
      {{"sdk"}, 2, "sdk requires manifest|doctor|prompt|mcp-serve\n"},
      {{"chat", "send", "--timeout", "5"}, 2, "invalid --timeout 5\n"},
      {{"chat", "send", "--timeout=", "x"}, 2, "invalid --timeout \n"},
      {{"chat", "send", "--resume"}, 2, "--resume requires a value\n"},
      {{"chat", "send", "--bogus", "x"}, 2, "unknown flag --bogus\n"},
      {{"setup", "frobnicate", " "}, 2, "setup frobnicate requires <dir>\n"},
      {{"setup", "path-add"}, 2, "setup requires path-add|path-remove <dir>\n"},
      {{"sidecar", "launch", "brisel", "-v"}, 2, "unknown sidecar flag -v\n"},
      {{"ping"}, 1, ""},  // no endpoint file: a call failure, not a usage error
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunKvt(c.args), c.status) << c.args[0];
    // Cases with an empty expected message check only the status.
    if (!c.err.empty()) {
      EXPECT_EQ(err_.str(), c.err) << c.args[0];
    }
  }
  // A global flag with no command returns 2 and prints the usage text to standard output, not to
  // standard error.
  EXPECT_EQ(RunKvt({"--json"}), 2);
  EXPECT_EQ(out_.str(), UsageText());
  // The help names every browser command, and each word it names is one kvt runs.
  const std::string usage = UsageText();
  // Finds the help line for browser commands; that line is a '|'-separated list of command words.
  const size_t at = usage.find("  browser ");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> words;
  // 10 is the length of "  browser ", so the substring starts at the first word and runs to the
  // end of that line.
  std::string line = usage.substr(at + 10, usage.find('\n', at) - at - 10);
  // Splits on '|'. When the last word is reached, bar becomes line.size() and from moves past the
  // end, which stops the loop. A trailing '|' would add one empty word.
  for (size_t from = 0, bar; from <= line.size(); from = bar + 1) {
    bar = std::min(line.find('|', from), line.size());
    words.push_back(line.substr(from, bar - from));
  }
  // Pins the number of browser words in the help, so adding a browser command also means updating
  // this count.
  EXPECT_EQ(words.size(), 14u) << line;
  for (const auto& word : words) {
    // Only checks that kvt knows each word; the call itself may still fail without a server.
    RunKvt({"browser", word});
    EXPECT_EQ(err_.str().find("unknown browser command"), std::string::npos) << word;
  }
}

// A commit git refused, or could not run, ends kvt with status 1 after printing the answer; a
// commit that went through with 0.
TEST_F(TempHome, GitCommitStatusFollowsTheAnswer) {
  // Keeps the runtime directory inside the temporary home, which TearDown removes.
  fs::create_directories(dir_ + "/run");
  ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  // Each case is the reply the fake git.commit handler returns, paired with the exit status kvt is
  // expected to give for that reply.
  struct Case {
    json reply;
    int want;
  };
  // The cases in order: exit_code 0 succeeds; exit_code 1 fails; available false fails; ok false
  // fails; ok true with no exit_code succeeds.
  for (const Case& c : std::vector<Case>{
           {{{"available", true}, {"exit_code", 0}, {"stdout", "[main 1234567] m"}}, 0},
           {{{"available", true}, {"exit_code", 1}, {"stdout", "nothing to commit"}}, 1},
           {{{"available", false}, {"directory", "/w"}}, 1},
           {{{"available", true}, {"ok", false}, {"error", "git commit: nothing added"}}, 1},
           {{{"available", true}, {"ok", true}}, 0},
       }) {
    // A new server is started for each case so that each one answers with only its own canned
    // reply.
    sdk::server::ServerOptions o;
    o.DataDir = dir_ + "/data";
    o.FSRoot = dir_;
    sdk::server::Handlers h;
    // The handler ignores the call's parameters and always returns the captured reply as its
    // result.
    ASSERT_TRUE(h.Set("git.commit", [reply = c.reply](const sdk::wire::CallContext&, std::string_view) {
      return sdk::server::HandlerFunc::result_type(reply);
    }));
    o.handlers = h;
    auto server = sdk::server::ListenPlatform(o);
    ASSERT_TRUE(server) << server.error().Message();
    // Connects through the socket flag, so no endpoint file is needed.
    EXPECT_EQ(RunKvt({"--socket", (*server)->PipeName(), "git", "commit", "a", "message"}), c.want)
        << c.reply.dump() << err_.str();
    // Every case's reply contains the key "available", so finding it shows the reply was printed
    // even when the status is 1.
    EXPECT_NE(out_.str().find("available"), std::string::npos) << "the answer is printed either way";
    (*server)->Close();
  }
}

TEST(PrintResultTest, Shapes) {
  std::ostringstream out;
  Globals plain, js;
  js.json = true;
  EXPECT_EQ(PrintResult(plain, out, json{{"pong", true}}), 0);
  EXPECT_EQ(out.str(), "pong\n");
  out.str("");
  PrintResult(plain, out, json{{"screen", "a\n"}});
  EXPECT_EQ(out.str(), "a\n");
  out.str("");
  PrintResult(plain, out, json("s<"));
  EXPECT_EQ(out.str(), "\"s\\u003c\"\n");
  out.str("");
  PrintResult(js, out, json{{"pong", true}, {"b", 1}});
  EXPECT_EQ(out.str(), "{\n  \"b\": 1,\n  \"pong\": true\n}\n");
}

// Names are trimmed and the "kolu_" prefix is dropped. Underscores then match the dots of catalog
// methods, so " kolu_workspace_set_progress " resolves to workspace.set_progress. A dotted name
// that is not in the catalog passes through unchanged. Matching is case-sensitive, so
// "Workspace_List" resolves to nothing, and so does an all-blank name.
TEST(MCPToolNameTest, Resolution) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"workspace.list", "workspace.list"},
               {" kolu_workspace_set_progress ", "workspace.set_progress"},
               {"kolu_debug_breakpoints_list", "debug.breakpoints.list"},
               {"workspace_list", "workspace.list"},
               {"custom.method", "custom.method"},
               {"nosuchtool", ""},
               {"Workspace_List", ""},
               {"  ", ""}};
  for (const auto& c : cases) EXPECT_EQ(ResolveMCPToolMethod(c.name), c.want) << c.name;
}

// Messages are read from a real file descriptor.
class MCPInput : public TempHome {
 protected:
  // Every call rewrites the same file and returns a new descriptor for it; each case is read
  // completely before the next Feed truncates the file.
  int Feed(const std::string& data) {
    std::string path = dir_ + "/in";
    std::ofstream(path, std::ios::binary) << data;
    int fd = ::open(path.c_str(), O_RDONLY);
    fds_.push_back(fd);
    return fd;
  }
  // The descriptors are closed before the base TearDown deletes the directory that holds the file.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    TempHome::TearDown();
  }
  std::vector<int> fds_;
};

// Builds 63 extra headers. Together with the blank line that ends the block, that is exactly the
// 64 header reads the reader allows; a 64th extra header leaves the block unended.
TEST_F(MCPInput, FramingRules) {
  std::string headers;
  for (int i = 0; i < 63; ++i) headers += "X-H: " + std::to_string(i) + "\r\n";
  struct Case {
    std::string input;
    ReadStatus status;
    std::string message_or_error;
    bool framed;
  } cases[] = {
      {"content-length:   2\r\n\r\n{}", ReadStatus::kOK, "{}", true},
      {"\n  \n{\"a\":1}\n", ReadStatus::kOK, "{\"a\":1}", false},
      {"{\"tail\":1}", ReadStatus::kOK, "{\"tail\":1}", false},
      {"Content-Length : 2\r\n\r\n{}", ReadStatus::kOK, "Content-Length : 2", false},
      {"Content-Length: 0\r\n\r\n", ReadStatus::kError, "invalid Content-Length \"0\"", true},
      {"Content-Length: 8388609\r\n\r\n", ReadStatus::kError, "invalid Content-Length \"8388609\"", true},
      {"Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", ReadStatus::kError,
       "conflicting Content-Length headers \"2\" and \"3\"", true},
      {"Content-Length: 2\r\n" + headers + "\r\n{}", ReadStatus::kOK, "{}", true},
      {"Content-Length: 2\r\n" + headers + "X-H: 64\r\n\r\n{}", ReadStatus::kError, "too many MCP headers (limit 64)",
       true},
      {"Content-Length: 5\r\n\r\n{}", ReadStatus::kError, "unexpected EOF", true},
      {"Content-Length: 5\r\n\r\n", ReadStatus::kEOF, "", true},
      {"", ReadStatus::kEOF, "", false},
  };
  for (const auto& c : cases) {
    BoundedInput in(Feed(c.input));
    std::string msg;
    bool framed = false;
    ReadStatus st = ReadMCPMessage(in, msg, framed);
    // Only the first 40 input bytes are shown on failure, because some of the inputs are very
    // large.
    ASSERT_EQ(st, c.status) << c.input.substr(0, 40);
    if (st == ReadStatus::kOK) {
      EXPECT_EQ(msg, c.message_or_error);
      EXPECT_EQ(framed, c.framed);
    } else if (st == ReadStatus::kError) {
      EXPECT_EQ(in.Error(), c.message_or_error);
    }
  }
}

TEST_F(MCPInput, LineLimit) {
  // The wrapper adds 6 + 2 bytes around the filler, so the body is 8388607 bytes. With its line
  // feed the line is exactly the 8388608-byte limit, which is allowed. One extra space makes it
  // 8388609, which is refused.
  std::string body = "{\"p\":\"" + std::string(8'388'608 - 9, 'x') + "\"}";
  ASSERT_EQ(body.size() + 1, 8'388'608u);
  BoundedInput ok(Feed(body + "\n"));
  std::string msg;
  bool framed;
  EXPECT_EQ(ReadMCPMessage(ok, msg, framed), ReadStatus::kOK);
  BoundedInput over(Feed(body + " \n"));
  EXPECT_EQ(ReadMCPMessage(over, msg, framed), ReadStatus::kTooLong);
  EXPECT_EQ(over.Error(), "MCP line exceeds 8388608 bytes");
}

// A 10 MiB line is refused with an answer, and the next request is served.
TEST_F(MCPInput, OversizedLineIsRefusedAndServingGoesOn) {
  // The first request is over 10 MiB, beyond the line limit; the second is a normal ping.
  const std::string in = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":\"" +
                         std::string(10u << 20, 'x') + "\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  int in_fd = Feed(in);
  std::string out_path = dir_ + "/out";
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::ostringstream err;
  // Running past an oversized line does not end the session with a failure; the serve loop returns
  // 0 at end of input.
  EXPECT_EQ(MCPServe(Globals{}, in_fd, out_fd, err), 0);
  ::close(out_fd);
  std::ifstream f(out_path);
  std::vector<json> answers;
  for (std::string line; std::getline(f, line);) answers.push_back(json::parse(line));
  ASSERT_EQ(answers.size(), 2u);
  // The refusal carries the JSON-RPC Invalid Request code. Its id is null because the request was
  // never parsed, so its id 1 is unknown.
  EXPECT_EQ(answers[0]["error"]["code"], -32600);
  EXPECT_TRUE(answers[0]["id"].is_null());
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_TRUE(answers[1].contains("result")) << answers[1].dump();
}

TEST_F(MCPInput, ServesWithoutADesktopProgram) {
  // Seven messages produce six answers, because the initialized notification that has no id is not
  // answered.
  std::string in =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"kolu_system_ping\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\" \"}}\n"
      // Nesting that would overflow the stack when re-encoded.
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\",\"params\":" +
      std::string(60'000, '[') + std::string(60'000, ']') +
      "}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\n";
  int in_fd = Feed(in);
  std::string out_path = dir_ + "/out";
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::ostringstream err;
  EXPECT_EQ(MCPServe(Globals{}, in_fd, out_fd, err), 0);
  ::close(out_fd);
  std::ifstream f(out_path);
  std::vector<json> answers;
  for (std::string line; std::getline(f, line);) answers.push_back(json::parse(line));
  ASSERT_EQ(answers.size(), 6u);
  // Pins the size of the method catalog: each catalog method becomes one tool.
  EXPECT_EQ(answers[0]["result"]["tools"].size(), 94u);
  // "initialized" sent with an id is not a dotted method, so it gets Method not found instead of
  // being skipped.
  EXPECT_EQ(answers[1]["error"]["code"], -32601);
  EXPECT_EQ(answers[2]["result"]["isError"], true);  // no endpoint file: the call fails per call
  // A blank tool name is an invalid-params error, not a tool result with isError set.
  EXPECT_EQ(answers[3]["error"], (json{{"code", -32602}, {"message", "tool name is required"}}));
  EXPECT_EQ(answers[4]["error"]["code"], -32700);
  EXPECT_EQ(answers[5]["id"], 6);  // still serving
}

// Prepare creates the brisel folder under $HOME/.kolu/sidecars, with an owner-only marker file.
// The rest checks that tool names are cleaned, that links and peer tool homes are refused, that
// listing skips links, how env names are formed, and how a launch reports its exit code.
TEST_F(TempHome, SidecarPrepareGuardAndLaunch) {
  using namespace sidecar;
  auto info = Prepare("brisel");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Path, dir_ + "/.kolu/sidecars/brisel");
  EXPECT_TRUE(info->Exists && info->ObserverMode && info->StateUnderKoluSidecars);
  std::string marker = info->Path + "/observer-mode.json";
  EXPECT_EQ(json::parse(std::ifstream(marker))["tool"], "brisel");
  // The marker must be readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Each character outside letters, digits, '-', '.' and '_' becomes '_', so the space and the '!'
  // both turn into '_'.
  EXPECT_EQ(*SanitizeTool("my tool!"), "my_tool_");
  for (const char* bad : {"../x", "a/b", "a\\b", ".", "   "}) {
    auto r = SanitizeTool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid sidecar tool name");
  }
  // A sidecar folder that is a link out of the root is refused.
  fs::create_directories(dir_ + "/elsewhere");
  // The link sits inside the sidecars root but points outside it; GuardSidecar resolves it and
  // refuses the path.
  fs::create_symlink(dir_ + "/elsewhere", dir_ + "/.kolu/sidecars/linked");
  EXPECT_EQ(Prepare("linked").error().Message(), "sidecar path escapes kolu sidecars root");
  // A root inside a peer tool home is refused for every write.
  ::setenv("KOLU_SIDECAR_ROOT", (dir_ + "/.claude/side").c_str(), 1);
  EXPECT_EQ(Prepare("x").error().Message(), "refusing to write a peer tool home");
  EXPECT_FALSE(StatusOf("x")->StateUnderKoluSidecars);
  // The refused Prepare must not have created any part of the peer home.
  EXPECT_FALSE(fs::exists(dir_ + "/.claude"));
  ::unsetenv("KOLU_SIDECAR_ROOT");

  auto list = List();
  ASSERT_TRUE(list);
  // List skips symlinked entries, so only the real brisel folder is reported.
  ASSERT_EQ(list->size(), 1u);  // the link is not a folder of its own
  EXPECT_EQ((*list)[0].Tool, "brisel");

  // "my-agent.x" is upper-cased, and '-' and '.' become '_', which gives the prefix
  // KVT_SIDE_MY_AGENT_X.
  auto env = SidecarEnv("my-agent.x", "", LaunchOptions{});
  EXPECT_EQ(env.count("KVT_SIDE_MY_AGENT_X_ROOT"), 1u);

  LaunchOptions o;
  o.Isolate = false;
  o.NumericFlags = true;
  // The script exits 3 only if isolate was passed as the numeric "0" and BRISEL_HOME equals the
  // working directory. A different exit code makes the test fail.
  o.Command = {"/bin/sh", "-c", "test \"$KVT_SIDE_ISOLATE\" = 0 && test \"$BRISEL_HOME\" = \"$PWD\" && exit 3"};
  auto [result, status] = Launch("brisel", o);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "sidecar launch exited 3");
  EXPECT_EQ(result.ExitCode, 3);
  // A non-zero exit still leaves OK set in the result; the failure is carried by the status alone.
  EXPECT_TRUE(result.OK);
  // With no command, Launch only prepares the folder and succeeds with a note.
  auto [ready, ok] = Launch("brisel", LaunchOptions{});
  EXPECT_TRUE(ok);
  EXPECT_EQ(ready.Note, "No command given. Directory is ready.");
}

}  // namespace
}  // namespace kolu::kvt
