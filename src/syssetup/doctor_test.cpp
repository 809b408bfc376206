/*
 * Tests Probe with every outside input injected: a command lookup backed by a table, a temporary
 * home and XDG folders, a fixed PATH of /usr/bin, and a pseudo-terminal probe that always
 * succeeds. The fixture's Run builds those options for each case, so results depend only on the
 * tools table, the key flag and the executable path. The cases cover the recommendation rule, the
 * fixed order and counts of checks and integrations with the exact diagnostic line, what Found
 * accepts as a tool, and the fallback for unusable executable paths.
 */
#include "syssetup/doctor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/testing/temp_dir.h"

namespace kolu::syssetup {
namespace {

// A lookup over a fixed table of names to paths.
CommandLookup Table(std::map<std::string, std::string> found) {
  // A name missing from the table fails with kNotFound, which Found treats like a tool that is not
  // installed.
  return [found = std::move(found)](std::string_view name) -> Result<std::string> {
    auto it = found.find(std::string(name));
    if (it == found.end()) return Fail("not found", base::kNotFound);
    return it->second;
  };
}

class DoctorTest : public ::testing::Test {
 protected:
  Snapshot Run(std::map<std::string, std::string> tools, bool key, std::string exe = "/opt/kolu/kolu") {
    ProbeOptions o;
    o.exe = std::move(exe);
    o.has_api_key = key;
    o.lookup = Table(std::move(tools));
    o.home = tmp_.Path();
    // The data folder is given explicitly so Probe does not fall back to the real user's folders.
    // Nothing is installed there, so every integration reads as not enabled.
    o.dirs = UserDirs{.home = tmp_.Path(), .data_home = tmp_.Join("data"), .config_home = tmp_.Join("config")};
    o.process_path = "/usr/bin";
    o.pty_ready = [] { return true; };
    return Probe(o);
  }
  testutil::TempDir tmp_{"kolu-doctor"};
};

TEST_F(DoctorTest, RecommendedPathFollowsToolsAndKey) {
  struct Case {
    std::map<std::string, std::string> tools;
    bool key;
    std::vector<std::string> ready;
    std::string path;
  } cases[] = {
      {{}, false, {}, "agentChat"},
      {{{"codex", "/usr/bin/codex"}}, false, {"Codex"}, "terminal"},
      {{{"codex", "/usr/bin/codex"}}, true, {"Codex"}, "agentChat"},
      {{{"node", "/usr/bin/node"}}, false, {"Node.js"}, "terminal"},
      {{{"grok", "/usr/bin/grok"}, {"claude-code", "/usr/bin/claude-code"}},
       false,
       {"Claude Code", "Brisel"},
       "terminal"},
  };
  // In the last case, a tool's second names count for it, and the list follows Probe's fixed order
  // rather than the table's.
  for (const auto& c : cases) {
    Snapshot s = Run(c.tools, c.key);
    EXPECT_EQ(s.ReadyAgentCLIs, c.ready);
    EXPECT_EQ(s.RecommendedPath, c.path);
  }
}

TEST_F(DoctorTest, ChecksAndIntegrationsInTheirOrder) {
  Snapshot s = Run({{"git", "/usr/bin/git"}}, false);
  std::vector<std::string> ids;
  for (const auto& c : s.Checks) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"vterm", "pty", "git", "claude", "codex", "brisel", "agy", "api"}));
  ids.clear();
  for (const auto& it : s.Integrations) ids.push_back(it.ID);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"cli_path", "context_menu", "url_scheme", "file_assoc", "webview2", "autostart"}));
  EXPECT_EQ(s.Platform, "linux");
  EXPECT_EQ(s.InstallDir, "/opt/kolu");
  // Three rows are ready: vterm always is, the injected pty probe succeeds, and git is in the
  // table.
  EXPECT_EQ(s.ReadyCount(), 3);
  EXPECT_EQ(s.IntegrationReadyCount(), 0);
  // Rows with no Linux counterpart can be neither acted on nor counted.
  for (const auto& it : s.Integrations) {
    if (it.ID == "context_menu" || it.ID == "webview2") {
      EXPECT_FALSE(it.Actionable) << it.ID;
      EXPECT_EQ(it.DetailKey, "syssetup.int.notApplicable");
    }
  }
  // With no agent tools and no key the recommendation is agentChat, even though git is found.
  EXPECT_EQ(s.ExtendedDiagnosticSummary(),
            "platform=linux exe=/opt/kolu/kolu ready=3/8 integrations=0 git=true recommended=agentChat; vterm=ready; "
            "pty=ready; git=ready; claude=optional(syssetup.fix.cli); codex=optional(syssetup.fix.cli); "
            "brisel=optional(syssetup.fix.cli); agy=optional(syssetup.fix.cli); api=optional(syssetup.fix.api)");
}

TEST_F(DoctorTest, FoundMeansAFileWithACleanPath) {
  tmp_.Write("gitdir/.keep", "");
  // git resolves to a folder, codex to a path containing a newline, and claude to a path that does
  // not exist.
  Snapshot s = Run({{"git", tmp_.Join("gitdir")}, {"codex", "/usr/bin/co\ndex"}, {"claude", "/gone/claude"}}, true);
  EXPECT_FALSE(s.HasGit) << "a folder is not git";
  EXPECT_EQ(s.Checks[2].Status, "missing");
  EXPECT_EQ(s.Checks[2].RemediationCommand, "syssetup.fix.git");
  // A path that cannot be examined still counts; one with a control character does not.
  EXPECT_EQ(s.ReadyAgentCLIs, std::vector<std::string>{"Claude Code"});
  // Index 7 is the API-key row, which is ready because the key flag is true.
  EXPECT_EQ(s.Checks[7].Status, "ready");
  EXPECT_TRUE(s.Checks[7].RemediationCommand.empty());
}

TEST_F(DoctorTest, UnusableExecutablePathMeansThisProgram) {
  // A relative name, a path with a tab and a blank string all fall back to the running test
  // binary's own absolute path.
  for (const char* exe : {"kolu", "/opt/ko\tlu", "  "}) {
    Snapshot s = Run({}, false, exe);
    EXPECT_FALSE(s.ExePath.empty());
    EXPECT_EQ(s.ExePath.front(), '/') << exe;
    EXPECT_EQ(s.ExePath.find('\t'), std::string::npos);
  }
}

}  // namespace
}  // namespace kolu::syssetup
