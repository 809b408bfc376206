// The remote hosts sidebar, the proxy traffic list and the virtual machine section drawn
// headless and driven through the toolkit's automation registry.
#include "ui/remote/view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "browser/traffic.h"
#include "i18n/i18n.h"
#include "remote/vm.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::remote {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::TextIn;
using kit::testing::Up;

// Fixture that draws the sidebar into a headless window and reads results back from the toolkit's
// automation entries, which are looked up by the same keys the view gives its widgets.
class RemoteViewTest : public kit::testing::KitTest {
 protected:
  // Registers the English catalogue before any test draws, so labels compared below resolve to
  // English text.
  void SetUp() override {
    KitTest::SetUp();
    // A tall window lets the whole sidebar lay out without scrolling, so every key a test clicks
    // is on screen; the scrolling test shrinks it again.
    size_ = {360, 1400};
    i18n::SetLocale("en");
    RegisterTexts();
  }
  void Draw(std::vector<kit::InputEvent> events = {}) {
    Frame([&] { RemoteHostsView(ui_.get(), &v_); }, std::move(events));
  }
  // A layout frame first, so CenterOf reads the rectangles of the current state; then move, press
  // and release at the centre in one frame; then one more frame, so whatever the click changed is
  // drawn before the test asserts.
  void Click(std::string_view key) {
    Draw();
    ASSERT_TRUE(Has(key)) << key;
    const kit::Vec2 p = CenterOf(key);
    Draw({kit::testing::MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
    Draw();
  }
  std::string Label(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : std::string("<none>");
  }
  std::string Value(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->value : std::string("<none>");
  }
  HostsView v_;
};

TEST_F(RemoteViewTest, HostRowsAreNamedByAliasElseHostAndConnectThroughTheHook) {
  Draw();
  // Before any config is loaded there are no host rows.
  EXPECT_FALSE(Has("host-a"));
  // Three hosts: one named by its address with only a user, bastion with a HostName, and deep
  // jumping through bastion. The Upsert below adds a fourth, unnamed by any alias.
  ASSERT_TRUE(
      v_.LoadConfigText("Host 10.1.2.3\n  User x\nHost bastion\n  HostName b.example\nHost deep\n  HostName d\n"
                        "  ProxyJump bastion\n"));
  std::vector<SSHSpec> connected;
  v_.OnConnect = [&](const SSHSpec& s) { connected.push_back(s); };
  v_.Upsert(SSHSpec{.Host = "10.9.9.9"}, kIdle, "");
  Draw();
  EXPECT_TRUE(Has("host-bastion"));
  EXPECT_EQ(Label("connect-10.9.9.9"), "Connect 10.9.9.9");
  EXPECT_EQ(Label("host-detail-deep"), "Idle");
  // The row is keyed by the alias, but the hook receives the resolved HostName, while the
  // connected id stays the alias; index 1 of the snapshot is bastion, second in load order.
  Click("connect-bastion");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].Host, "b.example");
  EXPECT_EQ(v_.ConnectedID(), "bastion");
  EXPECT_TRUE(v_.ShowTree);
  EXPECT_EQ(v_.SnapshotHosts()[1].Status, kConnecting);

  // One failure message fills both the row's detail line and the shared result line, the latter
  // with the "Connection failed: " prefix.
  v_.SetHostState("deep", kFailed, 0, "remote: connection refused");
  Draw();
  EXPECT_EQ(Label("host-detail-deep"), "remote: connection refused");
  EXPECT_EQ(Label("remote-test-result"), "Connection failed: remote: connection refused");
}

// A fresh view hides the explorer's breadcrumbs and filter, shows both empty-list messages and
// offers only the quick target field, not the password.
TEST_F(RemoteViewTest, EmptyListsAndHiddenExplorer) {
  Draw();
  EXPECT_FALSE(Has("remote-breadcrumbs"));
  EXPECT_FALSE(Has("remote-tree-filter"));
  EXPECT_EQ(Label("remote-hosts-empty"), "No saved hosts");
  EXPECT_EQ(Label("remote-tree-empty"), "Connect to browse files");
  EXPECT_TRUE(Has("remote-quick-spec"));
  EXPECT_FALSE(Has("remote-quick-password"));
}

TEST_F(RemoteViewTest, PasswordFieldShowsBulletsAndKeepsTheSecret) {
  // The toggle sets UsePassword, which is what makes the password field below exist to be clicked.
  Click("remote-quick-use-password");
  ASSERT_TRUE(v_.UsePassword);
  Click("remote-quick-password");
  // "pä" then "ss" then Backspace leaves "päs": Backspace removes one whole character. The
  // displayed value repeats one mask sequence three times, once per character, although "ä" takes
  // two bytes of the stored secret.
  Draw({TextIn("pä")});
  Draw({TextIn("ss")});
  Draw({KeyDown(kit::Key::kBackspace)});
  Draw();
  EXPECT_EQ(v_.Password, "päs");
  EXPECT_EQ(Value("remote-quick-password"), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
}

// The chord works wherever the focus is in the sidebar, the field the target was typed into
// included: a focused field leaves Ctrl+Enter to the shortcut. The parameter is the field
// clicked before the chord ("" for none).
class CtrlEnterTest : public RemoteViewTest, public testing::WithParamInterface<std::string> {};

TEST_P(CtrlEnterTest, ConnectsWithTheQuickTarget) {
  std::vector<SSHSpec> connected;
  v_.OnConnect = [&](const SSHSpec& s) { connected.push_back(s); };
  // A listing is shown so that the tree filter exists as a focus target for the third case.
  v_.ShowListing({.Host = "lab"}, {{"main.go", "/srv/main.go", false, 1}});
  Draw();
  if (!GetParam().empty()) Click(GetParam());
  // Only when the quick field has focus is the target typed; otherwise it is assigned, so the
  // chord is the only input in the frame.
  if (GetParam() == "remote-quick-spec") {
    Draw({TextIn("ops@lab.example:/srv")});
  } else {
    v_.QuickSpec = "ops@lab.example:/srv";
  }
  Draw({KeyDown(kit::Key::kEnter, kit::kCtrl)});
  ASSERT_EQ(connected.size(), 1u);
  // The path after the colon in the quick target becomes the spec's RemotePath.
  EXPECT_EQ(connected[0].RemotePath, "/srv");
  EXPECT_EQ(v_.QuickSpec, "ops@lab.example:/srv");  // the chord typed nothing into the field
}

// Three focus cases: nothing clicked, the quick target field, and the tree filter; the name
// generator gives each a readable suffix.
INSTANTIATE_TEST_SUITE_P(Focus, CtrlEnterTest, testing::Values("", "remote-quick-spec", "remote-tree-filter"),
                         [](const testing::TestParamInfo<std::string>& p) {
                           return p.param.empty()                  ? std::string("NoFocus")
                                  : p.param == "remote-quick-spec" ? std::string("QuickTarget")
                                                                   : std::string("TreeFilter");
                         });

// A long listing scrolls under the wheel inside its own box, and the host editor below the tree
// stays within reach of the window (the sidebar scrolls to it).
TEST_F(RemoteViewTest, WheelScrollsALongTreeAndTheHostEditorStaysReachable) {
  // A 900-high window is shorter than the sidebar once the editor opens, so the sidebar itself has
  // to scroll.
  size_ = {360, 900};
  std::vector<TreeNode> rows;
  // 300 rows named file000.txt to file299.txt; the {:03} padding keeps the keys in listing order.
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("file{:03}.txt", i);
    rows.push_back({name, "/srv/" + name, false, 1});
  }
  v_.CurrentPath = "/srv";
  v_.ShowListing({.Host = "lab"}, rows);
  Draw();
  const kit::Rect row = RectOf("tree-/srv/file000.txt");
  const float first_y = row.y;
  const float editor_y = RectOf("remote-config-edit").y;
  // The tree is bounded: the editor's button stays within the window below 300 rows.
  EXPECT_LE(editor_y + RectOf("remote-config-edit").h, size_.y);
  // Five wheel steps over the first row; the tree must move while the editor button's y stays put,
  // showing the tree's own box took the wheel.
  for (int i = 0; i < 5; ++i) Draw({kit::testing::MoveTo(row.x + 40, row.y + 4), kit::testing::Wheel(-5)});
  Draw();
  EXPECT_LT(RectOf("tree-/srv/file000.txt").y, first_y) << "the tree did not scroll";
  EXPECT_EQ(RectOf("remote-config-edit").y, editor_y) << "the wheel over the tree moved the sidebar";

  // The editor opens below the tree; the wheel over the sidebar beside the tree brings Save up.
  Click("remote-config-edit");
  ASSERT_TRUE(Has("config-save"));
  // Up to 20 wheel steps over the edit button, which lies outside the tree's box, until Save's
  // bottom edge fits the window; the bound turns a sidebar that never scrolls into a failure
  // instead of a hang.
  for (int i = 0; i < 20 && RectOf("config-save").y + RectOf("config-save").h > size_.y; ++i) {
    const kit::Rect edit = RectOf("remote-config-edit");
    Draw({kit::testing::MoveTo(edit.x + 4, edit.y + 4), kit::testing::Wheel(-5)});
  }
  const kit::Rect save = RectOf("config-save");
  EXPECT_GE(save.y, 0.0f);
  EXPECT_LE(save.y + save.h, size_.y) << "Save stays below the window";
  Click("config-save");  // reached: the blank form is refused with a message, nothing written
  EXPECT_NE(Label("remote-test-result"), "<none>");
}

TEST_F(RemoteViewTest, FilesOpenIntoTheRenameRowAndDeletesAskFirst) {
  std::vector<std::string> opened, deleted;
  v_.OnOpenFile = [&](const SSHSpec&, const std::string& p) { opened.push_back(p); };
  v_.OnDelete = [&](const SSHSpec&, const std::string& p) { deleted.push_back(p); };
  v_.CurrentPath = "/srv/app";
  // CurrentPath yields one breadcrumb per prefix, /srv and /srv/app, plus a parent entry.
  v_.ShowListing({.Host = "lab"}, {{"src", "/srv/app/src", true, 1}, {"main.go", "/srv/app/main.go", false, 1}});
  Draw();
  EXPECT_TRUE(Has("bc-/srv"));
  EXPECT_TRUE(Has("bc-/srv/app"));
  EXPECT_TRUE(Has("open-parent"));
  EXPECT_FALSE(Has("remote-rename-to"));
  // Opening a file also fills the rename field with its base name.
  Click("tree-/srv/app/main.go");
  EXPECT_EQ(opened, (std::vector<std::string>{"/srv/app/main.go"}));
  EXPECT_EQ(Value("remote-rename-to"), "main.go");

  // The first click only opens the confirmation; the hook runs on confirm, and the deleted row
  // leaves the tree.
  Click("delete-/srv/app/src");
  ASSERT_TRUE(v_.DeleteOpen);
  EXPECT_TRUE(deleted.empty());
  Click("remote-delete-confirm");
  EXPECT_EQ(deleted, (std::vector<std::string>{"/srv/app/src"}));
  EXPECT_FALSE(Has("tree-/srv/app/src"));
}

// Every file action of the tree goes to the host the listing came from, whatever row was
// connected or quick-connected since (an address, or an alias of another host).
TEST_F(RemoteViewTest, TreeActionsCarryTheHostOfTheirListing) {
  ASSERT_TRUE(v_.LoadConfigText("Host 10.0.0.9\n  HostName other.example\n  User ops\n"));
  std::vector<std::string> actions;
  // Renders a spec as user@host:port, so each recorded action shows which host it went to.
  auto host = [](const SSHSpec& s) { return s.User + "@" + s.Host + ":" + std::to_string(s.Port); };
  v_.OnOpenFile = [&](const SSHSpec& s, const std::string& p) { actions.push_back("open " + host(s) + " " + p); };
  v_.OnDelete = [&](const SSHSpec& s, const std::string& p) { actions.push_back("delete " + host(s) + " " + p); };
  v_.OnRename = [&](const SSHSpec& s, const std::string& a, const std::string& b) {
    actions.push_back("rename " + host(s) + " " + a + ">" + b);
  };
  v_.OnBrowse = [&](const SSHSpec& s, const std::string& p) { actions.push_back("list " + host(s) + " " + p); };
  const SSHSpec first{.User = "dev", .Host = "10.0.0.9", .Port = 22};
  v_.CurrentPath = "/w";
  v_.ShowListing(first, {{"a.txt", "/w/a.txt", false, 1}, {"d", "/w/d", true, 1}});
  Draw();
  Click("delete-/w/a.txt");
  // Meanwhile another target is connected, whose alias reads like the first one's address.
  v_.QuickSpec = "10.0.0.9";
  v_.SetConnected("10.0.0.9");
  Click("remote-delete-confirm");
  // The directory is clicked twice; whatever actions these produce must still name the listing's
  // host.
  Click("tree-/w/d");
  Click("tree-/w/d");
  ASSERT_FALSE(actions.empty());
  // The spaces around the host keep the check from matching inside a path.
  for (const auto& a : actions) EXPECT_NE(a.find(" dev@10.0.0.9:22 "), std::string::npos) << a;
  EXPECT_EQ(actions.front(), "delete dev@10.0.0.9:22 /w/a.txt");

  // A listing of another host replaces the tree and its actions' host; nothing merges.
  actions.clear();
  v_.ShowListing({.User = "ops", .Host = "other.example", .Port = 22}, {{"b.txt", "/w/b.txt", false, 1}});
  Draw();
  Click("tree-/w/b.txt");
  EXPECT_EQ(actions, (std::vector<std::string>{"open ops@other.example:22 /w/b.txt"}));
  EXPECT_FALSE(Has("tree-/w/a.txt"));
}

TEST_F(RemoteViewTest, ProxyTrafficListsTheNewestFiftyThatPassTheFilter) {
  // 120 completed entries in a recorder of capacity 200: entry 3 has host "Old.Example", entry 119
  // has status 404, the rest 200.
  browser::ProxyTrafficRecorder rec(200);
  for (int i = 0; i < 120; ++i) {
    auto e = rec.Open("https", i == 3 ? "Old.Example" : "api.example", 443);
    (void)rec.Complete(e.ID, i == 119 ? 404 : 200, "");
  }
  ProxyTrafficSidebarState s;
  auto rows = [&] {
    Frame([&] { RenderProxyTrafficSidebar(ui_.get(), &s, &rec); });
    int n = 0;
    for (const auto& e : ui_->Automation()) n += e.key.starts_with("px-row-") ? 1 : 0;
    return n;
  };
  // Only the newest 50 are drawn, entries 70 to 119.
  EXPECT_EQ(rows(), 50);
  // The filter is trimmed and compared case-insensitively, and it applies before the cap of 50:
  // entry 3 is older than the newest 50 yet is the one row shown.
  s.HostFilter = "  old.EXAMPLE ";
  EXPECT_EQ(rows(), 1);
  s.HostFilter.clear();
  // Only the 404 entry counts as an error.
  s.OnlyErrors = true;
  EXPECT_EQ(rows(), 1);
  rec.Clear();
  EXPECT_EQ(rows(), 0);
  // A null state and null recorder must still draw a frame.
  Frame([&] { RenderProxyTrafficSidebar(ui_.get(), nullptr, nullptr); });
}

TEST_F(RemoteViewTest, VMSectionCreatesNumberedMachinesAndShowsFailures) {
  testutil::TempDir dir("kolu-vm-view");
  // The lookup given to the manager fails for every name, which is why starting a machine below
  // reports the emulator as not installed.
  auto m = kolu::remote::VMManager::NewVMManager(
      dir.Path(), [](std::string_view) -> Result<std::string> { return Fail("not found"); });
  VMViewState s;
  auto draw = [&](std::vector<kit::InputEvent> ev = {}) {
    Frame([&] { RenderVMManagerSection(ui_.get(), &s, m.get()); }, std::move(ev));
  };
  // Unlike the fixture's Click, no frame follows the click; state is read straight after the frame
  // that handled it.
  auto click = [&](std::string_view key) {
    draw();
    ASSERT_TRUE(Has(key)) << key;
    const kit::Vec2 p = CenterOf(key);
    draw({kit::testing::MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
  };
  click("vm-create");
  click("vm-create");
  click("vm-create");
  ASSERT_EQ(m->List().size(), 3u);
  // Three creates with an empty name make three numbered machines; the third has ID "vm-vm-3".
  EXPECT_EQ(m->List()[2].ID, "vm-vm-3");
  // Typing "VM 3" maps to the same ID as the third numbered machine, so creation fails with that
  // message and the typed name is kept for editing.
  s.NewName = "VM 3";
  click("vm-create");
  EXPECT_EQ(s.ErrorMsg, "vm \"vm-vm-3\" already exists");
  EXPECT_EQ(s.NewName, "VM 3");
  click("vm-start-vm-vm-1");
  EXPECT_EQ(s.ErrorMsg, "vm: qemu-system-x86_64 not installed on PATH");
  click("vm-del-vm-vm-1");
  EXPECT_EQ(m->List().size(), 2u);
}

}  // namespace
}  // namespace kolu::ui::remote
