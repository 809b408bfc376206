/*
 * Unit tests for launch configuration handling and the code around it: comment stripping, lenient
 * parsing of one configuration, identifier slugs, variable expansion, loading both launch files,
 * project detection, launch-file generation, and turning a configuration into adapter or terminal
 * commands. Each test builds its input inline or in a temporary directory and checks the result
 * against literal expected values. The cases are worked examples of the rules the header only
 * names, such as which values count as absent and in what order configurations arrive.
 */
#include "debug/launch_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "debug/detect.h"
#include "debug/launch_command.h"
#include "procutil/run.h"

namespace kolu::debug {
namespace {

// Each case pairs an input with its exact output. A line comment is dropped up to the line end,
// and a closed block comment becomes its own newlines plus one space. An unclosed block comment
// keeps only its newlines. A comma is removed only when a closing bracket or brace follows it past
// whitespace. Comment markers inside strings, even after an escaped quote, and a lone trailing
// slash are left as they are.
TEST(StripJSONC, CommentsAndTrailingCommas) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"u": "http://localhost:3000"} // c)", R"({"u": "http://localhost:3000"} )"},
      {R"({"s": "a\"//b", /* x */ "t": 1})", R"({"s": "a\"//b",   "t": 1})"},
      {"[1,/* a\nb\nc */2]", "[1,\n\n 2]"},
      {"[1, 2 /* never closed\n\n", "[1, 2 \n\n"},
      {"[1, 2,\n ]", "[1, 2\n ]"},
      {"{\"a\": 1 ,}", "{\"a\": 1 }"},
      {"[1,2],", "[1,2],"},
      {"a/", "a/"},
  };
  // The input is streamed with each failure, so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(StripJSONC(c.in), c.out) << c.in;
}

// A numeric name counts as absent, so the default name is used, and a missing type and request
// become shell and launch. Scalar args are kept as text while null and objects are dropped. A
// string runtimeArgs counts as absent. Env keeps numbers and booleans as text and drops objects. A
// padded " 9229 " still reads as port 9229, and a negative processId becomes 0.
TEST(ParseLaunchConfig, LenientValuesAndDefaults) {
  auto c = ParseLaunchConfig(R"({"name": 7, "args": ["a", 1, 1.5, true, null, {}], "runtimeArgs": "--inspect",
      "env": {"PORT": 3000, "ON": true, "X": {}}, "port": " 9229 ", "processId": -4})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "Unnamed Configuration");
  EXPECT_EQ(c->Type, "shell");
  EXPECT_EQ(c->Request, "launch");
  EXPECT_EQ(*c->Args, (std::vector<std::string>{"a", "1", "1.5", "true"}));
  EXPECT_FALSE(c->RuntimeArgs.has_value());
  EXPECT_EQ(c->Env, (EnvMap{{"ON", "true"}, {"PORT", "3000"}}));
  EXPECT_EQ(c->Port, 9229);
  EXPECT_EQ(c->ProcessID, 0);
  // With no source given, the identifier is built from the vscode source, the type and the slug of
  // the default name.
  EXPECT_EQ(c->ID, "vscode_launch_json:shell:unnamed-configuration");
  // Only bytes that are no JSON object fail, as this array does.
  EXPECT_FALSE(ParseLaunchConfig("[1]"));
}

// The name is lowercased and each run of other characters becomes one dash, so "Go: go run" gives
// "go-go-run". An empty source and type fall back to auto_detected and shell, a name with no
// letters gives "config", and letters of other scripts are kept.
TEST(StableID, SlugKeepsLettersOfEveryScript) {
  EXPECT_EQ(StableID("auto_detected", "go", "Go: go run"), "auto_detected:go:go-go-run");
  EXPECT_EQ(StableID("", "", "!!"), "auto_detected:shell:config");
  EXPECT_EQ(StableID("auto_detected", "Node", "启动 服务"), "auto_detected:node:启动-服务");
}

// For active file "src/a.b.c", the basename keeps every dot, NoExtension drops only the last ".c"
// to give "a.b", and the dirname is joined to the root.
TEST(ExpandVariables, FileAndEnvironmentVariables) {
  testutil::TempDir t;
  const std::string root = t.Path();
  EnvMap env{{"HOME_X", "/h"}};
  EXPECT_EQ(ExpandVariables("${workspaceFolder}/${fileBasenameNoExtension}|${fileBasename}|${fileDirname}", root,
                            "src/a.b.c", &env),
            root + "/a.b|a.b.c|" + root + "/src");
  // With no active file, file variables expand to empty text, while unknown variables stay
  // literal.
  EXPECT_EQ(ExpandVariables("${file}|${fileBasename}|${unknown}", root, "", &env), "||${unknown}");
  // When a map is given, ${env:} reads only that map: PATH, absent from it, expands to empty, and
  // an empty name stays literal.
  EXPECT_EQ(ExpandVariables("${env:HOME_X}-${env:PATH}-${env:}", root, "", &env), "/h--${env:}");
}

// The first file starts with a UTF-8 byte order mark and holds a line comment and trailing commas,
// and it still loads.
TEST(LoadWorkspaceLaunchConfigs, BothFilesInOrderWithErrorsCollected) {
  testutil::TempDir t;
  t.Write(".kolu/launch.json",
          "\xEF\xBB\xBF{\n // mine\n \"configurations\": [\n"
          "  {\"name\": \"Launch Program\", \"type\": \"node\", \"id\": \"x\",\n"
          "   \"program\": \"${workspaceFolder}/a.js\"},\n"
          "  {\"name\": \"App\"},\n ],\n}");
  t.Write(".vscode/launch.json", R"({"configurations": [{"name": "App"}]})");
  // Three configurations result: both of the first file's, then the second file's "App", so a
  // repeated name across files is kept.
  auto loaded = LoadWorkspaceLaunchConfigs(t.Path(), "", nullptr);
  ASSERT_FALSE(loaded.error) << loaded.error->Message();
  ASSERT_EQ(loaded.configs.size(), 3u);
  // Configurations from the first file get their source and list index in front of the stable ID,
  // and the file's own "id" value "x" does not appear.
  EXPECT_EQ(loaded.configs[0].ID, "kolu_launch_json:0:kolu_launch_json:node:launch-program");
  // ${workspaceFolder} is expanded while loading.
  EXPECT_EQ(loaded.configs[0].Program, t.Path() + "/a.js");
  EXPECT_EQ(loaded.configs[1].ID, "kolu_launch_json:1:kolu_launch_json:shell:app");
  EXPECT_EQ(loaded.configs[2].Source, "vscode_launch_json");

  // A file that is only a comment reports the empty-file error, yet the other file's single
  // configuration is still returned beside it.
  t.Write(".kolu/launch.json", "// only a comment\n");
  loaded = LoadWorkspaceLaunchConfigs(t.Path(), "", nullptr);
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->Message(), "rundebug: launch.json is empty");
  EXPECT_EQ(loaded.configs.size(), 1u);

  // A malformed file reads as one line that says where: the line counts survive the comments.
  t.Write(".kolu/launch.json", "{\n  /* two\n  lines */\n  \"configurations\": [\n    {\"name\": \"x\",,}\n  ]\n}\n");
  loaded = LoadWorkspaceLaunchConfigs(t.Path(), "", nullptr);
  ASSERT_TRUE(loaded.error);
  const std::string msg = loaded.error->Message();
  EXPECT_TRUE(msg.starts_with("rundebug: launch.json: line 5, column ")) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;

  // A workspace with neither launch file yields no configurations and no error.
  testutil::TempDir empty;
  loaded = LoadWorkspaceLaunchConfigs(empty.Path(), "", nullptr);
  EXPECT_FALSE(loaded.error);
  EXPECT_TRUE(loaded.configs.empty());
}

// yarn.lock picks yarn for the scripts. Go targets come before Node ones, and scripts are ordered
// dev, test, build, then the rest alphabetically. Only eight scripts appear here, so f and lint
// are left out.
TEST(DetectProjectTargets, GoBeforeNodeScriptsInPreferredOrder) {
  testutil::TempDir t;
  t.Write("go.mod", "module x\n");
  t.Write("yarn.lock", "");
  t.Write("package.json", R"({"scripts": {"lint": "x", "dev": "vite --port 5174", "build": "vite build", "a": "",
      "b": "", "c": "", "d": "", "e": "", "f": "", "test": "jest"}})");
  auto targets = DetectProjectTargets(t.Path());
  std::vector<std::string> names;
  for (const auto& c : targets) names.push_back(c.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Go: go run", "Go: Debug with dlv", "Node: yarn dev", "Node: yarn test",
                                      "Node: yarn build", "Node: yarn a", "Node: yarn b", "Node: yarn c",
                                      "Node: yarn d", "Node: yarn e", "JavaScript Debug Terminal", "Debug URL"}));
  // The dev script's "--port 5174" gives its URL, and the closing Debug URL target reuses it.
  EXPECT_EQ(targets[2].URL, "http://localhost:5174");
  EXPECT_EQ(*targets[3].RuntimeArgs, (std::vector<std::string>{"run", "test"}));
  EXPECT_EQ(targets.back().URL, "http://localhost:5174");
  // Detected targets keep ${workspaceFolder} unexpanded; expansion happens later, when they are
  // merged.
  EXPECT_EQ(targets[0].Cwd, "${workspaceFolder}");
}

// pyproject.toml gives two Python targets, and a package.json that does not parse adds no Node
// targets and causes no failure.
TEST(DetectProjectTargets, PythonAndBrokenPackageJSON) {
  testutil::TempDir t;
  t.Write("pyproject.toml", "");
  t.Write("package.json", "{not json");
  t.Write(".venv/bin/python", "");
  auto targets = DetectProjectTargets(t.Path());
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Name, "Python: Debug");
  // The interpreter in .venv is used, written relative to ${workspaceFolder}.
  EXPECT_EQ(targets[0].RuntimeExecutable, "${workspaceFolder}/.venv/bin/python");
  EXPECT_EQ(targets[1].Name, "Python: pytest");
  EXPECT_EQ(InferDevServerURL("start", "serve 127.0.0.1:8080"), "http://localhost:8080");
  EXPECT_EQ(InferDevServerURL("build", "vite"), "");
}

// Cargo.toml yields two Rust targets. The text is written to the launch file, and reading it back
// labels them with the kolu source and an expanded cwd.
TEST(GenerateLaunchJSON, WritesTargetsThatReadBack) {
  testutil::TempDir t;
  t.Write("Cargo.toml", "");
  auto text = GenerateLaunchJSON(t.Path());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->back(), '\n');
  // Generated text leaves out id and source, which the loader derives itself.
  EXPECT_EQ(text->find("\"id\""), std::string::npos);
  EXPECT_EQ(text->find("\"source\""), std::string::npos);
  auto loaded = LoadWorkspaceLaunchConfigs(t.Path(), "", nullptr);
  ASSERT_EQ(loaded.configs.size(), 2u);
  EXPECT_EQ(loaded.configs[0].Name, "Rust: cargo run");
  EXPECT_EQ(loaded.configs[0].Source, "kolu_launch_json");
  EXPECT_EQ(loaded.configs[0].Cwd, t.Path());

  // A folder with no project markers still gets a shell target.
  testutil::TempDir bare;
  auto shell = GenerateLaunchJSON(bare.Path());
  ASSERT_TRUE(shell);
  EXPECT_NE(shell->find("Shell: Run"), std::string::npos);
}

TEST(LaunchCommands, AdapterChoiceAndReach) {
  // The parse result is dereferenced unchecked, so every JSON string here must be an object.
  auto cfg = [](std::string json) { return *ParseLaunchConfig(json); };
  // The launchers resolve an adapter name to a path: the first fails every lookup, the second maps
  // each name to /bin/<name>.
  AdapterLauncher none{[](std::string_view) -> Result<std::string> { return Fail("missing"); }};
  AdapterLauncher all{[](std::string_view n) -> Result<std::string> { return "/bin/" + std::string(n); }};

  // Type and mode are given in mixed case and still select dlv, which listens on an ephemeral
  // localhost port rather than stdio.
  auto go = cfg(R"({"type": "Go", "mode": "Debug"})");
  auto a = AdapterCommand(all, go);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "/bin/dlv");
  EXPECT_EQ(a->args, (std::vector<std::string>{"dap", "--listen=127.0.0.1:0"}));
  EXPECT_FALSE(UsesStdioDAP(go));
  // Without a resolvable adapter, the adapter command fails.
  EXPECT_FALSE(AdapterCommand(none, go));
  EXPECT_EQ(CommandFromConfig(go)->program, "go");

  auto py = cfg(R"({"type": "python", "mode": "debug"})");
  EXPECT_EQ(AdapterCommand(all, py)->path, "/bin/python3");
  EXPECT_TRUE(UsesStdioDAP(py));
  // lldb with a --listen runtime argument, and debugpy with a port, are expected not to use stdio.
  auto lldb = cfg(R"({"type": "lldb", "runtimeArgs": ["--listen"]})");
  EXPECT_FALSE(UsesStdioDAP(lldb));
  EXPECT_EQ(AdapterCommand(all, lldb)->path, "/bin/lldb-dap");
  EXPECT_FALSE(UsesStdioDAP(cfg(R"({"type": "debugpy", "port": 5678})")));

  // A program containing a newline is rejected, and the chrome type yields no command.
  EXPECT_FALSE(CommandFromConfig(cfg(R"({"program": "a\nb"})")));
  EXPECT_FALSE(CommandFromConfig(cfg(R"({"type": "chrome"})")));
  auto node =
      CommandFromConfig(cfg(R"({"runtimeExecutable": "node", "runtimeArgs": ["-r"], "program": "p", "args": ["x"]})"));
  // runtimeExecutable becomes the program, and the arguments are runtimeArgs followed by args; "p"
  // is not among them.
  EXPECT_EQ(node->args, (std::vector<std::string>{"-r", "x"}));

  // The address is taken after "listening at" or "listening on" in any case, with quotes removed.
  // Bracketed IPv6 is accepted, while a bare "::1:5678" yields nothing.
  struct Line {
    std::string text, addr;
  } lines[] = {{"DAP server LISTENING AT: 127.0.0.1:38697", "127.0.0.1:38697"},
               {"listening on: \"[::1]:5678\"", "[::1]:5678"},
               {"listening at: ::1:5678", ""},
               {"nothing here", ""}};
  for (const auto& l : lines) EXPECT_EQ(DAPListenAddr(l.text), l.addr) << l.text;

  // The scheme matches in any case. Leading space, schemes other than http and https, and an empty
  // host are rejected.
  EXPECT_TRUE(ValidDebugURL("HTTPS://example.test/x"));
  EXPECT_FALSE(ValidDebugURL(" http://a"));
  EXPECT_FALSE(ValidDebugURL("file:///etc/passwd"));
  EXPECT_FALSE(ValidDebugURL("http://"));

  // A zero port is left out, an empty request becomes launch and a missing type becomes shell.
  // nlohmann::json stores object keys sorted, which fixes the dump order.
  auto args = LaunchArgs(cfg(R"({"name": "n", "request": "", "port": 0})"));
  EXPECT_EQ(args.dump(), R"({"name":"n","request":"launch","type":"shell"})");
}

// A terminal configuration's words reach the program as they stand: the line the shell runs
// is run here for real, and nothing in a launch file's arguments becomes shell syntax.
TEST(LaunchCommands, TerminalConfigurationsQuoteEveryWord) {
  testutil::TempDir t;
  struct Case {
    std::string config;
    std::string printed;
  } cases[] = {
      {R"js({"type": "js-debug-terminal", "program": "printf", "args": ["%s|", "a;touch x", "$(touch y)", "plain"]})js",
       "a;touch x|$(touch y)|plain|"},
      {R"({"type": "node-terminal", "args": ["printf", "%s|", "it's", "`touch z`"]})", "it's|`touch z`|"},
  };
  // The generated /bin/sh command is run for real in the temporary folder, and its output must
  // show every word unchanged.
  for (const auto& c : cases) {
    auto cmd = CommandFromConfig(*ParseLaunchConfig(c.config));
    ASSERT_TRUE(cmd) << c.config;
    ASSERT_EQ(cmd->program, "/bin/sh");
    procutil::Options o;
    o.Path = cmd->program;
    o.Args = cmd->args;
    o.Dir = t.Path();
    auto out = procutil::Run({}, o);
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_EQ(out.result.Stdout, c.printed) << cmd->args.back();
  }
  // None of the embedded touch commands may have run.
  for (const char* name : {"x", "y", "z"}) EXPECT_FALSE(std::filesystem::exists(t.Join(name))) << name;
}

}  // namespace
}  // namespace kolu::debug
