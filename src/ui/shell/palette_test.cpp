#include "ui/shell/palette.h"

#include <gtest/gtest.h>

#include "model/testing/builders.h"

#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/shell/areas.h"
#include "ui/shell/strings.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Key;
using kit::testing::KeyDown;
using kit::testing::TextIn;

model::Workspace workspaceWithTabs(std::string id, std::string title, std::vector<model::Surface> tabs) {
  model::Workspace ws;
  ws.ID = std::move(id);
  ws.Title = std::move(title);
  model::SplitNode leaf;
  leaf.Pane = model::Pane{"p-" + ws.ID, std::move(tabs), ""};
  ws.RootSplit = model::DeepPtr<model::SplitNode>(leaf);
  return ws;
}

std::vector<std::string> titles(const std::vector<PaletteHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(std::string(h.Kind()) + ":" + std::string(h.Title()) + "|" + std::string(h.Detail()));
  return out;
}

class PaletteTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    RegisterShellTexts();
    i18n::SetLocale("en");
    s_ = NewState();
  }
  void Draw(std::vector<kit::InputEvent> events = {}) {
    Frame(
        [&] {
          shell::Frame f;
          f.ui = ui_.get();
          RenderCommandPalette(f, *s_, cb_, colorsOf(*s_));
        },
        std::move(events));
  }
  std::unique_ptr<State> s_;
  Callbacks cb_;
};

TEST_F(PaletteTest, PrefixSwitchesModesAndScoresTheWordAlone) {
  OpenPalette(*s_, "workspace");
  s_->CommandPaletteQuery = ">";
  applyPalettePrefix(*s_);
  EXPECT_EQ(s_->CommandPaletteMode, "commands");
  EXPECT_EQ(paletteScoreQuery(*s_), "");
  s_->CommandPaletteQuery = ">  zen";
  EXPECT_EQ(paletteScoreQuery(*s_), "zen");
  s_->CommandPaletteQuery = "";
  applyPalettePrefix(*s_);
  EXPECT_EQ(s_->CommandPaletteMode, "workspace");

  // Opened in commands mode it stays there.
  OpenPalette(*s_, "commands");
  s_->CommandPaletteQuery = ">";
  applyPalettePrefix(*s_);
  s_->CommandPaletteQuery = "";
  applyPalettePrefix(*s_);
  EXPECT_EQ(s_->CommandPaletteMode, "commands");
}

TEST_F(PaletteTest, WorkspaceModeListsTabsOnceAndQuickFilesNotOpenInTabs) {
  s_->Workspaces.push_back(workspaceWithTabs(
      "w1", "api", {model::testing::NamedTab("t1", "", "/src/main.go"),
                    model::testing::NamedTab("t2", "notes", "/src/notes.md"),
                    model::testing::NamedTab("t3", "  ")}));
  s_->QuickFiles = {"\\src\\main.go", "/src/Main.go", "/src/util.go", "  "};
  OpenPalette(*s_, "workspace");
  s_->CommandPaletteQuery = "";
  std::vector<std::string> got = titles(paletteHits(*s_, cb_));
  EXPECT_EQ(got, (std::vector<std::string>{"Workspace:api|", "Tab:/src/main.go|api", "Tab:notes|api · /src/notes.md",
                                           "File:Main.go|/src/Main.go", "File:util.go|/src/util.go"}));
}

TEST_F(PaletteTest, KeysWrapAndEnterRunsWhileEscapeDismisses) {
  std::vector<std::string> ran;
  int dismissed = 0;
  cb_.OnPaletteDismissed = [&] { ++dismissed; };
  for (const char* id : {"a", "b", "c"}) {
    s_->Commands.push_back({id, std::string("Command ") + id, "", "", [&ran, id] { ran.push_back(id); }});
  }
  OpenPalette(*s_, "commands");
  Draw();
  Draw({KeyDown(Key::kUp)});
  EXPECT_EQ(s_->CommandPaletteIndex, 2);
  Draw({KeyDown(Key::kN, kit::kCtrl)});
  EXPECT_EQ(s_->CommandPaletteIndex, 0);
  Draw({KeyDown(Key::kDown)});
  Draw({KeyDown(Key::kEnter)});
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  EXPECT_FALSE(s_->CommandPaletteOpen);
  EXPECT_EQ(dismissed, 0);
  // The run command comes first next time.
  OpenPalette(*s_, "commands");
  Draw();
  EXPECT_EQ(paletteHits(*s_, cb_).front().CmdID(), "b");
  Draw({TextIn("comm")});
  Draw({KeyDown(Key::kEscape)});
  EXPECT_FALSE(s_->CommandPaletteOpen);
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(s_->CommandPaletteQuery, "");
}

TEST_F(PaletteTest, NoCommandsGivesTheFourFallbacks) {
  int created = 0;
  cb_.OnCreateWorkspace = [&] { ++created; };
  std::vector<CommandItem> items = commandItems(*s_, cb_);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].Title, "Settings");
  items[0].Run();
  EXPECT_EQ(created, 1);
  items[3].Run();
  EXPECT_TRUE(s_->SettingsOpen);
}

}  // namespace
}  // namespace kolu::ui::shell
