/*
 * Drives the reading tools through Runner::Execute against a temporary workspace built by
 * ReadWorkspace. The workspace holds source files, an ignored build folder, node_modules, links
 * pointing outside, a dangling link and a FIFO. Each test parses the JSON reply and checks line
 * numbering, truncation and batches, that every path-taking tool refuses each escape, and that
 * ignore rules and fenced own folders hide entries. It also checks that rg and the built-in grep
 * agree, along with the semantic-search clamp and the open-file bridge.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentchat/tools/ignore.h"
#include "agentchat/tools/runner.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat {
namespace {

// nlohmann::json::parse throws on text that is not JSON, so a malformed reply fails the test.
nlohmann::json Call(Runner& r, const std::string& tool, const nlohmann::json& args) {
  return nlohmann::json::parse(r.Execute({}, tool, args.dump()));
}

struct ReadWorkspace {
  testutil::TempDir dir{"kolu-read-ws"};
  testutil::TempDir outside{"kolu-read-out"};
  std::unique_ptr<Runner> runner;
  ReadWorkspace() {
    dir.Write("src/main.cpp", "int main() {\n  return 0;\n}\n");
    dir.Write("src/util.h", "// util\n");
    dir.Write("docs/a/b.md", "# b\n");
    // CRLF line ends with no final newline: read back as exactly two lines.
    dir.Write("readme.md", "hello\r\nworld");
    // node_modules is hidden without any rule; build/ is hidden only by the .koluignore written
    // below.
    dir.Write("node_modules/x.js", "x");
    dir.Write("build/out.o", "o");
    dir.Write(".koluignore", "build/\n# comment\n");
    outside.Write("secret.txt", "TOPSECRET");
    // A link to /etc, a link to a file outside, a link whose target does not exist, and a FIFO:
    // each must be refused by every tool.
    std::filesystem::create_symlink("/etc", dir.Join("etc_link"));
    std::filesystem::create_symlink(outside.Join("secret.txt"), dir.Join("secret_link"));
    std::filesystem::create_symlink(outside.Join("missing/dir"), dir.Join("dangling"));
    ::mkfifo(dir.Join("fifo").c_str(), 0600);
    runner = NewRunner(dir.Path(), "agent");
  }
};

TEST(ReadFile, LinesOffsetLimitAndBatches) {
  ReadWorkspace w;
  auto r = Call(*w.runner, "read_file", {{"path", "src/main.cpp"}});
  // main.cpp ends in a newline, so SplitLines yields a fourth, empty line, shown as "4| ".
  EXPECT_EQ(r["content"], "1| int main() {\n2|   return 0;\n3| }\n4| ");
  EXPECT_EQ(r["totalLines"], 4);
  EXPECT_EQ(r["path"], w.dir.Join("src/main.cpp"));
  EXPECT_EQ(Call(*w.runner, "read_file", {{"path", "readme.md"}})["content"], "1| hello\n2| world");
  r = Call(*w.runner, "read_file", {{"path", "src/main.cpp"}, {"offset", 2}, {"limit", 1}});
  EXPECT_EQ(r["content"], "2|   return 0;");
  EXPECT_TRUE(r["truncated"].get<bool>());
  // Offset 9 is past the 4 lines: empty content, and the offset is echoed back as given.
  r = Call(*w.runner, "read_file", {{"path", "src/main.cpp"}, {"offset", 9}});
  EXPECT_EQ(r["content"], "");
  EXPECT_EQ(r["offset"], 9);
  // A batch succeeds as a whole even when one element fails; the failed element carries its path
  // as written.
  r = Call(*w.runner, "read_file", {{"paths", {"src/util.h", "nope.txt"}}});
  ASSERT_EQ(r["files"].size(), 2u);
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["files"][0]["content"], "1| // util\n2| ");
  EXPECT_FALSE(r["files"][1]["ok"].get<bool>());
  EXPECT_EQ(r["files"][1]["path"], "nope.txt");
  // A NUL within the first bytes makes the file count as binary.
  w.dir.Write("bin.dat", std::string("ab\0cd", 5));
  EXPECT_EQ(Call(*w.runner, "read_file", {{"path", "bin.dat"}})["error"], "binary_file");
  // One 300000-character line is larger than the 262144-byte budget, so not even the first line
  // fits.
  w.dir.Write("long.txt", std::string(300000, 'x'));
  r = Call(*w.runner, "read_file", {{"path", "long.txt"}});
  EXPECT_EQ(r["content"], "");
  EXPECT_TRUE(r["truncated"].get<bool>());
}

TEST(ReadingTools, PathEscapesRefusedByEveryTool) {
  ReadWorkspace w;
  const std::vector<std::pair<const char*, std::string>> escapes = {
      {"dot-dot", "../" + std::filesystem::path(w.outside.Path()).filename().string() + "/secret.txt"},
      {"absolute outside", w.outside.Join("secret.txt")},
      {"absolute /etc", "/etc/passwd"},
      {"link to /etc", "etc_link/passwd"},
      {"link to a file outside", "secret_link"},
      {"link to a missing folder outside", "dangling/x"},
      {"fifo", "fifo"},
      {"control characters", "src/ma\x01in.cpp"},
      {"newline", "src/main.cpp\n"},
  };
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"read_file", "path"},           {"kolu_read_file", "path"}, {"list_dir", "path"},
      {"kolu_list_files", "path"},     {"grep", "path"},           {"kolu_open_file", "path"},
      {"kolu_semantic_search", "root"}};
  // A stub bridge lets kolu_open_file get past not_attached and reach its path checks.
  w.runner->OpenFile = [](const std::string&) -> Status { return {}; };
  for (const auto& [what, path] : escapes) {
    for (const auto& [tool, key] : tools) {
      SCOPED_TRACE(std::string(what) + " via " + tool);
      // pattern and query are always supplied, so each tool fails on the path and not on a missing
      // argument.
      nlohmann::json args = {{key, path}, {"pattern", "TOP"}, {"query", "TOP"}};
      const std::string text = w.runner->Execute({}, tool, args.dump());
      auto r = nlohmann::json::parse(text);
      EXPECT_FALSE(r.value("ok", true)) << text;
      // Neither the outside file's text nor any /etc/passwd content may appear, not even inside an
      // error message.
      EXPECT_EQ(text.find("TOPSECRET"), std::string::npos);
      EXPECT_EQ(text.find("root:"), std::string::npos);  // nothing of /etc/passwd
    }
    // The batch form refuses each element.
    auto batch = Call(*w.runner, "read_file", {{"paths", {path}}});
    EXPECT_FALSE(batch["files"][0]["ok"].get<bool>()) << what;
  }
  // A plain dot-dot escape gets the specific error code.
  auto r = Call(*w.runner, "read_file", {{"path", "../x"}});
  EXPECT_EQ(r["error"], "path_outside_workspace");
}

TEST(ReadingTools, ListingsAndSearchesHideIgnoredPaths) {
  ReadWorkspace w;
  auto r = Call(*w.runner, "list_dir", nlohmann::json::object());
  std::vector<std::string> entries = r["entries"];
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "src/"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "node_modules/"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "build/"), 0);
  // *.md also matches in subfolders; results come in walk order, so docs/ comes before readme.md.
  r = Call(*w.runner, "search_files", {{"pattern", "*.md"}});
  EXPECT_EQ(r["matches"], nlohmann::json({"docs/a/b.md", "readme.md"}));
  // "[" is rejected by MatchSimple and occurs in no path, so nothing matches and matches is null.
  r = Call(*w.runner, "search_files", {{"pattern", "["}});
  EXPECT_TRUE(r["matches"].is_null());
  EXPECT_EQ(Call(*w.runner, "search_files", {{"pattern", "main"}})["matches"], nlohmann::json({"src/main.cpp"}));
  EXPECT_EQ(Call(*w.runner, "kolu_glob", {{"pattern", "**/*.md"}})["matches"],
            nlohmann::json({"docs/a/b.md", "readme.md"}));
  EXPECT_EQ(Call(*w.runner, "kolu_glob", {{"pattern", "src/*"}})["matches"],
            nlohmann::json({"src/main.cpp", "src/util.h"}));
  EXPECT_EQ(Call(*w.runner, "search_files", nlohmann::json::object())["error"], "bad_args");
}

TEST(Grep, RipgrepAndBuiltinAgree) {
  ReadWorkspace w;
  auto rg = Call(*w.runner, "grep", {{"pattern", "RETURN"}, {"case_insensitive", true}});
  const bool have_rg = rg.contains("engine");
  // This test needs rg installed and fails without it.
  ASSERT_TRUE(have_rg) << "rg is installed by scripts/setup";
  EXPECT_EQ(rg["matches"], nlohmann::json({"src/main.cpp:2:  return 0;"}));
  w.dir.Write("node_modules/dep/r.js", "return 1;\n");
  w.dir.Write("build/r.c", "return 2;\n");
  // Only src/main.cpp matches: rg's fixed globs drop node_modules, and the .koluignore pattern,
  // passed as a negated glob, drops build/.
  EXPECT_EQ(Call(*w.runner, "grep", {{"pattern", "return"}})["count"], 1);  // rg hides them too
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto builtin = Call(*w.runner, "grep", {{"pattern", "RETURN"}, {"case_insensitive", true}});
  // "(?i)(" is an invalid regex; since it already starts with (?i), no second prefix is added
  // before RE2 rejects it.
  auto bad = Call(*w.runner, "grep", {{"pattern", "(?i)("}});
  auto globbed = Call(*w.runner, "grep", {{"pattern", "."}, {"glob", "*.h"}});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(builtin.contains("engine"));
  // The built-in engine gives the same "path:line:text" strings as rg.
  EXPECT_EQ(builtin["matches"], rg["matches"]);
  EXPECT_EQ(bad["error"], "bad_args");
  EXPECT_EQ(globbed["matches"], nlohmann::json({"src/util.h:1:// util"}));
}

TEST(SemanticSearchAndOpenFile, FallbackAndBridge) {
  ReadWorkspace w;
  // A limit of 500 is clamped to 100.
  auto r = Call(*w.runner, "kolu_semantic_search", {{"query", "main return"}, {"limit", 500}});
  EXPECT_EQ(r["source"], "cold_fallback");
  EXPECT_LE(r["count"].get<int>(), 100);
  EXPECT_EQ(Call(*w.runner, "kolu_semantic_search", {{"query", "  "}})["error"], "bad_args");
  EXPECT_EQ(Call(*w.runner, "kolu_open_file", {{"path", "readme.md"}})["error"], "not_attached");
  std::string opened;
  w.runner->OpenFile = [&](const std::string& p) -> Status {
    opened = p;
    return {};
  };
  EXPECT_TRUE(Call(*w.runner, "kolu_open_file", {{"path", "readme.md"}})["ok"].get<bool>());
  // The bridge receives the path joined to the workspace root.
  EXPECT_EQ(opened, w.dir.Join("readme.md"));
}

TEST(IgnoreRules, PatternsAndGlobs) {
  const std::vector<std::string> pats = {"build/",    "*.log",     "docs/*.md", "/dist",
                                         "**/gen/**", "vendor/**", "!keep.txt", "notes # here"};
  const std::vector<std::pair<std::string, bool>> cases = {{"src/app.ts", false},
                                                           {".git/config", true},
                                                           {"src/node_modules/x.js", true},
                                                           {"build", true},
                                                           {"tools/build/x", true},
                                                           {"logs/2024/app.log", true},
                                                           {"docs/a/b/c.md", true},
                                                           {"dist/a", false},
                                                           {"gen/a", true},
                                                           {"src/gen/a", false},
                                                           {"vendor/a/b", true},
                                                           {"vendorx", false},
                                                           {"keep.txt", false},
                                                           {"notes # here", true},
                                                           {"", false},
                                                           {".", false}};
  for (const auto& [path, want] : cases) EXPECT_EQ(IsIgnored(path, pats), want) << path;
  EXPECT_TRUE(GlobMatch("**/*.ts", "a.ts"));
  EXPECT_FALSE(GlobMatch("**/src/*.ts", "src/a.ts"));
  EXPECT_TRUE(GlobMatch("**/src/*.ts", "lib/src/a.ts"));
  EXPECT_TRUE(GlobMatchPath("src/**", "src/x/y"));
  EXPECT_FALSE(GlobMatchPath("src/**", "lib/x"));
  EXPECT_TRUE(GlobMatchPath("*.md", "docs/readme.md"));
  EXPECT_TRUE(MatchSimple("docs/*.md", "docs/a/b.md"));
  EXPECT_FALSE(MatchSimple("[", "["));
}

}  // namespace
}  // namespace kolu::agentchat

namespace kolu::agentchat {
namespace {

// A workspace at home holds kolu's own folders: no listing, search or glob
// that passes through them shows what is inside, and no path argument or
// command reaches them.
TEST(OwnFolders, SearchesAndListingsLeaveThemOut) {
  testutil::TempDir home{"kolu-own-tools"};
  home.Write(".config/kolu/agent-chat-v1.json", "{\"role\":\"user\",\"text\":\"private transcript\"}\n");
  home.Write(".config/other/settings.json", "{\"role\":\"visible\"}\n");
  home.Write(".local/share/kolu/keys/secret-key-v1", "KEYBYTES-role");
  auto runner = NewRunner(home.Path(), "agent");
  runner->ConfirmDangerous = false;
  // Both own folders are fenced, while .config/other stays outside the fence and is checked as
  // visible below.
  runner->OwnFolders = {home.Join(".config/kolu"), home.Join(".local/share/kolu")};
  auto dump = [&](const std::string& tool, const nlohmann::json& args) { return Call(*runner, tool, args).dump(); };

  // Every listing, search and glob form, with or without a path into .config or .local, must leave
  // out the fenced files' contents, their names and any path containing kolu/.
  for (const auto& out :
       {dump("grep", {{"pattern", "role"}, {"path", ".config"}}), dump("grep", {{"pattern", "role"}}),
        dump("grep", {{"pattern", "role"}, {"path", ".local"}}), dump("search_files", {{"pattern", "secret"}}),
        dump("search_files", {{"pattern", "agent-chat"}}), dump("kolu_glob", {{"pattern", "**/*.json"}}),
        dump("kolu_glob", {{"pattern", ".local/share/*/keys/*"}}), dump("list_dir", {{"path", ".config"}}),
        dump("kolu_semantic_search", {{"query", "role"}})}) {
    EXPECT_EQ(out.find("private transcript"), std::string::npos) << out;
    EXPECT_EQ(out.find("KEYBYTES"), std::string::npos) << out;
    EXPECT_EQ(out.find("agent-chat-v1"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-key"), std::string::npos) << out;
    EXPECT_EQ(out.find("kolu/"), std::string::npos) << out;
  }
  // The fence is exact: the sibling .config/other still shows up in grep and list_dir.
  EXPECT_NE(dump("grep", {{"pattern", "role"}, {"path", ".config"}}).find("visible"), std::string::npos);
  EXPECT_NE(dump("list_dir", {{"path", ".config"}}).find("other/"), std::string::npos);

  // Naming a fenced path directly is refused too, including through run_command and a shell glob
  // that expands to .config/kolu.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"read_file", {{"path", ".local/share/kolu/keys/secret-key-v1"}}},
           {"list_dir", {{"path", ".config/kolu"}}},
           {"grep", {{"pattern", "role"}, {"path", ".config/kolu"}}},
           {"run_command", {{"command", "cat .local/share/kolu/keys/secret-key-v1"}}},
           {"run_command", {{"command", "grep -r role .conf*/kol?"}}}}) {
    const auto out = Call(*runner, tool, args);
    EXPECT_EQ(out.value("ok", true), false) << tool << " " << out.dump();
    // Even a refusal must not echo the key file's bytes.
    EXPECT_EQ(out.dump().find("KEYBYTES"), std::string::npos) << out.dump();
  }
}

}  // namespace
}  // namespace kolu::agentchat
