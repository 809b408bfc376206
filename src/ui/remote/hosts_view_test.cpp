// The remote hosts sidebar's state: host rows and connection flows over a real password vault
// and real OpenSSH configuration files in a temporary folder, and the file tree model.
#include "ui/remote/hosts_view.h"

#include <gtest/gtest.h>

#include "base/file_read.h"
#include "base/testing/temp_dir.h"
#include "i18n/i18n.h"
#include "remote/vault.h"
#include "ui/remote/view.h"

namespace kolu::ui::remote {
namespace {

namespace rm = kolu::remote;

// Each test gets a real vault in a fresh temporary folder and an attempt guard, and the tests
// inspect the targets that OnConnect receives.
class HostsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The English catalogue is loaded so results can be compared with literal texts such as
    // "Connecting".
    i18n::SetLocale("en");
    RegisterTexts();
    auto vault = rm::OpenVault(dir_.Join("data"));
    ASSERT_TRUE(vault.has_value()) << vault.error().Message();
    vault_ = std::move(*vault);
    guard_ = rm::NewAttemptGuard();
    v_.Vault = vault_.get();
    v_.Guard = guard_.get();
    v_.OnConnect = [this](const SSHSpec& s) { connects_.push_back(s); };
  }

  std::vector<std::string> Aliases() {
    std::vector<std::string> out;
    for (const auto& r : v_.SnapshotHosts()) out.push_back(r.Spec.Alias);
    return out;
  }

  testutil::TempDir dir_{"kolu-hosts-view"};
  std::unique_ptr<rm::Vault> vault_;
  std::unique_ptr<rm::AttemptGuard> guard_;
  HostsView v_;
  std::vector<SSHSpec> connects_;
};

TEST_F(HostsViewTest, QuickConnectsMatchRowsByFoldedAliasOrByAddress) {
  ASSERT_TRUE(v_.LoadConfigText("Host box\n  HostName 10.0.0.5\n  User dev\n"));
  v_.QuickSpec = "ops@Example.org:2200";
  v_.ConnectQuick();
  v_.QuickSpec = "ops@example.ORG:2200";
  v_.ConnectQuick();
  // Same host, port and user as the configured row: it takes the quick target and its alias.
  v_.QuickSpec = "dev@10.0.0.5";
  v_.ConnectQuick();
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"10.0.0.5", "example.ORG"}));
  auto rows = v_.SnapshotHosts();
  // Row 1 keeps the status from the second connect.
  EXPECT_EQ(rows[1].Status, kConnecting);
  EXPECT_EQ(rows[1].Detail, "Connecting");
  EXPECT_EQ(v_.ConnectedID(), "10.0.0.5");
  EXPECT_TRUE(v_.ShowTree);
  ASSERT_EQ(connects_.size(), 3u);
  EXPECT_EQ(connects_[0].Port, 2200);
}

TEST_F(HostsViewTest, PasswordPromptTakesOverAndStoresOnlyAPasswordThatLoggedIn) {
  v_.QuickSpec = "root@db.internal";
  v_.UsePassword = true;
  v_.Password = "  ";
  v_.ConnectQuick();
  // A blank field with an empty vault opens the prompt, and no row or connect exists yet.
  EXPECT_TRUE(v_.PasswordOpen);
  EXPECT_TRUE(v_.SnapshotHosts().empty());
  EXPECT_TRUE(connects_.empty());

  // A mistyped one fails its connect and is never stored.
  v_.PromptSecret = "hunter3";
  v_.PasswordOpen = false;
  v_.AcceptPassword();
  ASSERT_EQ(connects_.size(), 1u);
  EXPECT_FALSE(vault_->LoadSpec(connects_[0]).value().second) << "stored before it was tried";
  // The failure drops the typed password, so the later success report finds nothing to store.
  v_.ConnectFailed(connects_[0]);
  v_.ConnectSucceeded(connects_[0]);  // a late word on the same target stores nothing either
  EXPECT_FALSE(vault_->LoadSpec(connects_[0]).value().second);

  // AcceptPassword copied the secret into the field, so it is cleared to make ConnectQuick look
  // for a stored one again.
  v_.Password.clear();
  v_.ConnectQuick();
  ASSERT_TRUE(v_.PasswordOpen);
  // The trailing CR/LF is stripped before connecting and before storing.
  v_.PromptSecret = "hunter2\r\n";
  v_.PasswordOpen = false;
  v_.AcceptPassword();
  ASSERT_EQ(connects_.size(), 2u);
  EXPECT_EQ(connects_[1].Password, "hunter2");
  EXPECT_TRUE(v_.PromptSecret.empty());
  v_.ConnectSucceeded(connects_[1]);
  auto stored = vault_->LoadSpec(connects_[1]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->second);
  EXPECT_EQ(stored->first, "hunter2");

  // The next connect finds the stored secret and asks nothing.
  v_.Password.clear();
  v_.ConnectQuick();
  EXPECT_FALSE(v_.PasswordOpen);
  ASSERT_EQ(connects_.size(), 3u);
  EXPECT_EQ(connects_[2].Password, "hunter2");

  // The host editor forgets it.
  v_.ConfigHost = "db.internal";
  v_.ConfigUser = "root";
  v_.ForgetPassword();
  EXPECT_FALSE(vault_->LoadSpec(connects_[1]).value().second);
  EXPECT_EQ(v_.Snapshot().Banner, "Stored password removed for root@db.internal:22");
  v_.Password.clear();
  v_.ConnectQuick();
  EXPECT_TRUE(v_.PasswordOpen);
}

TEST_F(HostsViewTest, EmptyPromptConnectsWithoutPasswordAndStoresNothing) {
  v_.QuickSpec = "root@db.internal";
  v_.UsePassword = true;
  v_.ConnectQuick();
  // With nothing typed and nothing stored, the prompt opens as before.
  ASSERT_TRUE(v_.PasswordOpen);
  v_.PasswordOpen = false;
  v_.AcceptPassword();
  ASSERT_EQ(connects_.size(), 1u);
  EXPECT_EQ(connects_[0].Password, "");
  auto stored = vault_->LoadSpec(connects_[0]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->second);
}

TEST_F(HostsViewTest, ParseErrorsAndSpentAttemptsReachTheResultLine) {
  // An empty spec fails to parse, and the error reaches both the result line and the banner.
  v_.QuickSpec = "";
  v_.ConnectQuick();
  HostsSnapshot s = v_.Snapshot();
  EXPECT_FALSE(s.TestOK);
  EXPECT_EQ(s.TestResult, "Connection failed: remote: empty ssh spec");
  EXPECT_EQ(s.Banner, "remote: empty ssh spec");

  v_.QuickSpec = "u@h";
  v_.UsePassword = true;
  v_.Password = "pw";
  SSHSpec spec = *v_.ParsedQuick();
  // Using up the attempt first means TestQuick must refuse before dialing.
  ASSERT_TRUE(guard_->Allow(spec.AttemptKey()));
  v_.TestQuick();
  EXPECT_EQ(v_.Snapshot().TestResult, "Connection failed: remote: password attempt already used");

  // Without a guard the attempt check is skipped, and with no Tester and Live false nothing can
  // dial.
  v_.Guard = nullptr;
  v_.TestQuick();  // neither a tester nor live connections
  EXPECT_EQ(v_.Snapshot().TestResult, "Connection test is not configured");

  v_.Tester = [](std::stop_token, const SSHSpec&) {
    return TestOutcome{.Latency = std::chrono::microseconds(1204300), .Banner = "SSH-2.0-OpenSSH_9.2"};
  };
  // Go is unset, so the Tester runs inline and the result is ready straight away.
  v_.TestQuick();
  s = v_.Snapshot();
  EXPECT_TRUE(s.TestOK);
  EXPECT_EQ(s.TestResult, "1.204s · SSH-2.0-OpenSSH_9.2");
  // The stored latency keeps its full precision; only the text is rounded.
  EXPECT_EQ(v_.Latency(), std::chrono::microseconds(1204300));
}

TEST_F(HostsViewTest, HostStateReports) {
  ASSERT_TRUE(v_.LoadConfigText("Host a\n  HostName a.example\nHost b\n  HostName b.example\n  ProxyJump a\n"));
  // No row is called "nobody", yet the latency is recorded and every row stays idle.
  v_.SetHostState("  nobody ", kConnected, 42, "");
  EXPECT_EQ(v_.Latency(), std::chrono::milliseconds(42));
  for (const auto& r : v_.SnapshotHosts()) EXPECT_EQ(r.Status, kIdle);

  // Matches row b by its host name; the reason also becomes the result line.
  v_.SetHostState("b.example", kFailed, 0, "remote: dial tcp: refused");
  auto rows = v_.SnapshotHosts();
  EXPECT_EQ(rows[1].Status, kFailed);
  EXPECT_EQ(rows[1].Detail, "remote: dial tcp: refused");
  EXPECT_EQ(v_.Snapshot().TestResult, "Connection failed: remote: dial tcp: refused");
  // Matches by alias; without a reason the detail is the status text.
  v_.SetHostState("b", kConnected, 0, "");
  EXPECT_EQ(v_.SnapshotHosts()[1].Detail, "Connected");

  v_.SetBanner("boom");
  EXPECT_EQ(v_.Snapshot().Banner, "boom");
  v_.SetBanner("");
  EXPECT_EQ(v_.Snapshot().Banner, "");
}

TEST_F(HostsViewTest, HostEditorWritesTheConfigurationAndReloadsIt) {
  const std::string config = dir_.Join("ssh/config");
  dir_.Write("ssh/config", "# mine\nHost old\n  HostName old.example\n");
  ASSERT_TRUE(v_.LoadConfigFile(config));
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"old"}));

  // With no alias and no port, the form shows the host as alias and "22" as port.
  v_.StartEditHost(SSHSpec{.Alias = "", .Host = "new.example"});
  EXPECT_EQ(v_.ConfigAlias, "new.example");
  EXPECT_EQ(v_.ConfigPort, "22");
  EXPECT_TRUE(v_.ConfigOpen);

  v_.ConfigAlias = "lab";
  v_.ConfigUser = "me";
  // An invalid port keeps the form open and shows the error.
  v_.ConfigPort = "70000";
  v_.SaveConfigForm();
  EXPECT_TRUE(v_.ConfigOpen);
  EXPECT_EQ(v_.Snapshot().Banner, "remote: invalid port");

  // An empty port is accepted, and the saved host has no Port line.
  v_.ConfigPort = "";
  v_.SaveConfigForm();
  EXPECT_FALSE(v_.ConfigOpen);
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"lab", "old"}));
  const std::string text = base::ReadRegularFile(config, 1 << 20).value_or("");
  EXPECT_NE(text.find("# mine"), std::string::npos);
  EXPECT_NE(text.find("Host lab"), std::string::npos);
  EXPECT_EQ(text.find("Port"), std::string::npos) << text;

  // A quick-connect row goes with the reload that deleting a host brings.
  v_.QuickSpec = "x@quick.example";
  v_.ConnectQuick();
  EXPECT_EQ(Aliases().size(), 3u);
  // The name is trimmed; the reload after deleting drops both "old" and the quick-connect row,
  // leaving "lab" idle.
  ASSERT_TRUE(v_.DeleteHost(" old "));
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"lab"}));
  EXPECT_EQ(v_.SnapshotHosts()[0].Status, kIdle);

  // A failed load leaves the rows and the path as they were.
  EXPECT_FALSE(v_.LoadConfigFile(dir_.Join("ssh/missing")));
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"lab"}));
  EXPECT_EQ(v_.ConfigPath(), config);
}

// ---------------------------------------------------------------------------
// File tree

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v_.OnBrowse = [this](const SSHSpec&, const std::string& path) { browsed_.push_back(path); };
    v_.OnCreate = [this](const SSHSpec&, const std::string& path) { created_.push_back(path); };
    v_.OnRename = [this](const SSHSpec&, const std::string& a, const std::string& b) {
      renamed_.push_back(a + ">" + b);
    };
    // ShowListing sets every row to depth 1 whatever depth is given here.
    v_.ShowListing(host_, {{"a", "/a", true, 0}, {"ab", "/ab", true, 0}, {"readme.docx", "/readme.docx", false, 0}});
    v_.CurrentPath = "/";
  }
  std::vector<std::string> Paths(const std::vector<TreeNode>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Path + ":" + std::to_string(r.Depth));
    return out;
  }
  // A folder opened with its listing arriving as the workbench delivers it.
  void Expand(const std::string& path, std::vector<TreeNode> listing) {
    // The click records PrevTree and the pending folder, as a user's click would.
    for (const auto& r : v_.Tree)
      if (r.Path == path) v_.ActivateRow(r);
    v_.ReconcileTree();  // the listing has not arrived: the folder's own row is still there
    // The new listing replaces the tree before ReconcileTree splices it back under its folder.
    v_.ShowListing(host_, std::move(listing));
    v_.ReconcileTree();
  }
  SSHSpec host_{.User = "ops", .Host = "lab.example"};
  HostsView v_;
  std::vector<std::string> browsed_, created_, renamed_;
};

TEST_F(TreeTest, ExpansionSplicesListingsUnderTheirFolder) {
  // Never toggled: drawn as expanded, so the first click collapses without listing.
  v_.ActivateRow(v_.Tree[0]);
  // A first click on a folder with no expansion entry only collapses it.
  EXPECT_TRUE(browsed_.empty());
  Expand("/a", {{"x", "/a/x", true, 1}, {"y.txt", "/a/y.txt", false, 1}});
  EXPECT_EQ(browsed_, (std::vector<std::string>{"/a"}));
  EXPECT_EQ(v_.CurrentPath, "/a");
  EXPECT_EQ(Paths(v_.Tree), (std::vector<std::string>{"/a:1", "/a/x:2", "/a/y.txt:2", "/ab:1", "/readme.docx:1"}));
  EXPECT_TRUE(v_.PendingExpandPath.empty());

  // Marked collapsed first so that the click in Expand expands instead of collapsing.
  v_.Expanded["/a/x"] = false;
  Expand("/a/x", {{"deep", "/a/x/deep", false, 1}});
  // Listing /a again replaces its old children and their descendants.
  v_.Expanded["/a"] = false;
  Expand("/a", {{"z", "/a/z", false, 1}});
  EXPECT_EQ(Paths(v_.Tree), (std::vector<std::string>{"/a:1", "/a/z:2", "/ab:1", "/readme.docx:1"}));

  // An empty folder: the tree stays empty and that folder becomes the current one.
  v_.Expanded["/ab"] = false;
  // ReconcileTree returns early on an empty tree, so nothing is restored.
  Expand("/ab", {});
  EXPECT_TRUE(v_.Tree.empty());
  EXPECT_EQ(v_.ActiveRemoteDir(), "/ab");
  // The parent of "/ab" is the root.
  EXPECT_EQ(ParentTarget(v_.ActiveRemoteDir()), "/");
}

TEST_F(TreeTest, CollapsedFoldersHideTheirSubtreeAndTheFilterKeepsAncestors) {
  v_.Tree = {{"a", "/a", true, 1},
             {"x", "/a/x", true, 2},
             {"readme.docx", "/a/x/readme.docx", false, 3},
             {"ab", "/ab", true, 1},
             {"readme.docx", "/readme.docx", false, 1}};
  // The collapsed /a/x hides its depth-3 child and nothing else.
  v_.Expanded["/a/x"] = false;
  EXPECT_EQ(Paths(v_.VisibleRows()), (std::vector<std::string>{"/a:1", "/a/x:2", "/ab:1", "/readme.docx:1"}));
  v_.Expanded["/a/x"] = true;
  // The trimmed filter matches both readme.docx rows; /a and /a/x stay as ancestors of the deep
  // one, and /ab drops out.
  v_.Filter = " rdx ";
  EXPECT_EQ(Paths(v_.VisibleRows()),
            (std::vector<std::string>{"/a:1", "/a/x:2", "/a/x/readme.docx:3", "/readme.docx:1"}));
  v_.Filter = "qqq";
  EXPECT_TRUE(v_.VisibleRows().empty());
}

TEST_F(TreeTest, OptimisticCreateRenameAndDelete) {
  v_.Expanded["/a"] = false;
  Expand("/a", {{"x", "/a/x", true, 1}});
  v_.CreateName = " notes.md ";
  // ActivateRow made /a the current folder, so the new row goes there.
  v_.CreateNode();  // the current folder /a is a row: after its subtree, one level deeper
  EXPECT_EQ(created_, (std::vector<std::string>{"/a/notes.md"}));
  EXPECT_EQ(Paths(v_.Tree), (std::vector<std::string>{"/a:1", "/a/x:2", "/a/notes.md:2", "/ab:1", "/readme.docx:1"}));
  EXPECT_TRUE(v_.CreateName.empty());
  // Each bad name is rejected before OnCreate, so created_ keeps one entry.
  for (const char* bad : {"", "a/b", ".", ".."}) {
    v_.CreateName = bad;
    v_.CreateNode();
  }
  EXPECT_EQ(created_.size(), 1u);
  v_.CurrentPath = "/fresh";
  v_.CreateName = "new";
  v_.CreateFolder = true;
  v_.CreateNode();  // a folder without a row of its own: appended at depth 0
  EXPECT_EQ(v_.Tree.back(), (TreeNode{"new", "/fresh/new", true, 0}));

  v_.RenameFrom = "/a";
  v_.RenameTo = "b";
  v_.RenameNode();
  EXPECT_EQ(renamed_, (std::vector<std::string>{"/a>/b"}));
  EXPECT_EQ(v_.Tree[0].Path, "/b");
  EXPECT_EQ(v_.Tree[1].Path, "/a/x");  // children keep their paths until the next listing
  v_.RenameFrom = "/b";
  v_.RenameTo = "c/d";
  // A slash in the new name is rejected and the rename fields stay as they were.
  v_.RenameNode();
  EXPECT_EQ(v_.RenameFrom, "/b");

  v_.Tree = {{"a", "/a", true, 1}, {"x", "/a/x", false, 2}, {"ab", "/ab", true, 1}};
  // The /a subtree goes, but /ab survives because matching uses "/a/" as prefix.
  v_.RemoveTreePath("/a");
  EXPECT_EQ(Paths(v_.Tree), (std::vector<std::string>{"/ab:1"}));
  // "/" is a prefix of every path, so the whole tree goes.
  v_.RemoveTreePath("/");
  EXPECT_TRUE(v_.Tree.empty());
}

TEST(TreeHelpers, BreadcrumbsParentsIconsAndLatency) {
  struct CrumbCase {
    std::string dir;
    std::vector<Crumb> want;
  };
  // "~/src" keeps "~" as its root instead of "/".
  for (const auto& c : std::vector<CrumbCase>{
           {"/", {{"/", "/"}}},
           {"/a/b", {{"/", "/"}, {"a", "/a"}, {"b", "/a/b"}}},
           {"~/src", {{"~", "~"}, {"src", "~/src"}}},
       })
    EXPECT_EQ(Breadcrumbs(c.dir), c.want) << c.dir;
  // "~/a" goes back to "~", and "/" and "." have no parent.
  for (auto [dir, want] : std::vector<std::pair<std::string, std::string>>{
           {"/", ""}, {".", ""}, {"/a", "/"}, {"/a/b", "/a"}, {"~/a", "~"}})
    EXPECT_EQ(ParentTarget(dir), want) << dir;
  // Extensions compare case-insensitively, and a name without a dot is a plain file.
  for (auto [name, dir, want] :
       std::vector<std::tuple<std::string, bool, std::string>>{{"src", true, "folder"},
                                                               {"README.MD", false, "documents"},
                                                               {"run.sh", false, "terminal"},
                                                               {"a.yaml", false, "settings"},
                                                               {"logo.png", false, "file"},
                                                               {"Makefile", false, "file"}})
    EXPECT_EQ(FileIcon(name, dir), want) << name;
  using std::chrono::milliseconds;
  // Values are rounded to milliseconds first: 85.4ms reads "85ms" and 3602s reads "1h0m2s".
  for (auto [d, want] :
       std::vector<std::pair<std::chrono::nanoseconds, std::string>>{{{}, "0s"},
                                                                     {std::chrono::microseconds(85400), "85ms"},
                                                                     {milliseconds(2000), "2s"},
                                                                     {milliseconds(123500), "2m3.5s"},
                                                                     {milliseconds(3602000), "1h0m2s"}})
    EXPECT_EQ(LatencyText(d), want);
  EXPECT_TRUE(FuzzyMatch("", "x"));
  EXPECT_TRUE(FuzzyMatch("RDX", "readme.docx"));
  // Case folding covers non-ASCII letters: "ñé" matches Ñ and É in order.
  EXPECT_TRUE(FuzzyMatch("ñé", "xÑyÉ"));
  // The letters must appear in order; no r follows the x.
  EXPECT_FALSE(FuzzyMatch("xr", "readme.docx"));
}

}  // namespace
}  // namespace kolu::ui::remote
