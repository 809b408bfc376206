/*
 * Tests the diff panel headless against a real git repository. Each case commits an old text,
 * writes a new one and builds a code editor whose diff base is git's HEAD copy, then clicks
 * toolbar keys while a bus subscriber collects every DiffSync that the review store publishes.
 * After each decision the test checks the file on disk, git's own hunk count and the collected
 * events.
 */
#include "ui/docs/diff_panel.h"

#include <gtest/gtest.h>

#include <any>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "editor/texts.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "procutil/run.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::docs {
namespace {
namespace ed = kolu::editor;
using namespace kit::testing;

std::string Lines(std::initializer_list<const char*> lines) {
  std::string s;
  // Every line ends with a newline, the last one included, matching what git stores and shows.
  for (const char* l : lines) s += std::string(l) + "\n";
  return s;
}

const std::string kOld =
    Lines({"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"});
// The lines differ at 2, 6 and 11, each with unchanged lines between them, so git and the editor
// both find three separate hunks.
const std::string kNew =
    Lines({"one", "TWO", "three", "four", "five", "SIX", "seven", "eight", "nine", "ten", "ELEVEN", "twelve"});

class DiffPanelTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    size_ = {1200, 700};
    ed::RegisterEditorTexts();
    i18n::SetLocale("en");
    // Events are appended in publish order; the last test compares the whole sequence.
    remove_ = bus_.Subscribe(eventbus::kDiffReviewSynced, [this](const eventbus::Event& e) {
      if (const auto* s = std::any_cast<ed::DiffSync>(&e.Payload)) events_.push_back(*s);
    });
    options_.Review = &store_;
    options_.WorkspaceRoot = dir_.Path();
  }
  procutil::Result Git(std::vector<std::string> args) {
    procutil::Options o;
    o.Path = "git";
    // Identity and line-ending settings are given on each command, so commits work without user
    // configuration and the file is stored byte for byte.
    o.Args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "core.autocrlf=false"};
    o.Args.insert(o.Args.end(), args.begin(), args.end());
    o.Dir = dir_.Path();
    o.Timeout = std::chrono::seconds(30);
    procutil::Outcome out = procutil::Run({}, o);
    EXPECT_TRUE(out.status.has_value());
    return out.result;
  }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_.Join(rel), std::ios::binary) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_.Join(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A committed file changed in the working tree; the diff's two sides as git gives them.
  std::unique_ptr<editor::CodeEditor> RealDiff(const std::string& rel, const std::string& before,
                                               const std::string& after) {
    // The buffer is read back from disk and the base comes from HEAD, so the two sides are exactly
    // what git compares. OnWriteContent writes to the same file, so reverts show up on disk and in
    // git diff.
    Write(rel, before);
    Git({"init", "-q"});
    Git({"add", rel});
    Git({"commit", "-q", "-m", "base"});
    Write(rel, after);
    const procutil::Result head = Git({"show", "HEAD:" + rel});
    auto diff = std::make_unique<editor::CodeEditor>(std::make_shared<ui::textbuffer::Buffer>(Read(rel)));
    diff->SetDiffBase(head.Stdout);
    options_.Path = dir_.Join(rel);
    options_.OnWriteContent = [this, rel](const std::string& text) { Write(rel, text); };
    return diff;
  }
  int GitHunks(const std::string& rel) {
    const std::string out = Git({"diff", "-U0", "--", rel}).Stdout;
    int n = 0;
    // With -U0 each changed run gets its own "@@ " header at the start of a line; headers are
    // counted by searching for them after a newline.
    for (size_t at = out.find("\n@@ "); at != std::string::npos; at = out.find("\n@@ ", at + 1)) ++n;
    return n;
  }
  void Draw(editor::CodeEditor* diff, std::vector<kit::InputEvent> events = {}) {
    Frame([&] { ui_->Box(kit::Style{}.Column().Fill(), [&] { RenderDiffPanel(*ui_, diff, options_, &state_); }); },
          std::move(events));
  }
  void Click(editor::CodeEditor* diff, const std::string& key) {
    ASSERT_TRUE(Has(key)) << key;
    const kit::Vec2 p = CenterOf(key);
    // After the click frame one more frame is drawn, so each click's effect is visible when Click
    // returns.
    Draw(diff, {MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
    Draw(diff);
  }
  std::string Label(const std::string& key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : std::string("<none>");
  }
  testutil::TempDir dir_;
  eventbus::Bus bus_;
  eventbus::Remover remove_;
  std::vector<ed::DiffSync> events_;
  ed::DiffReviewStore store_{&bus_};
  DiffViewOptions options_;
  DiffPanelState state_;
};

TEST_F(DiffPanelTest, KeepAndRevertHunkByHunkThenWholeOnARealGitDiff) {
  auto diff = RealDiff("notes.txt", kOld, kNew);
  options_.Editable = true;
  ASSERT_EQ(GitHunks("notes.txt"), 3);
  Draw(diff.get());
  Draw(diff.get());
  EXPECT_EQ(Label("diff-diff-hunk-of"), "Hunk 1/3");

  // Keep the first hunk: the file stays as it is, two hunks are left to decide.
  Click(diff.get(), "diff-diff-keep-hunk");
  EXPECT_EQ(diff->Diff().hunks.size(), 2u);
  // Keeping a hunk leaves the buffer unchanged, so the file still holds kNew.
  EXPECT_EQ(Read("notes.txt"), kNew);
  // Revert what is now the first hunk (line six): the file on disk takes the old line.
  Click(diff.get(), "diff-diff-revert-hunk");
  EXPECT_EQ(Read("notes.txt").find("SIX"), std::string::npos);
  // SIX is back to six, so only TWO and ELEVEN still differ from HEAD.
  EXPECT_EQ(GitHunks("notes.txt"), 2);  // two and eleven differ from HEAD
  // Revert the rest: what was kept stays, everything else is HEAD's again.
  Click(diff.get(), "diff-diff-revert");
  std::string kept = kOld;
  kept.replace(kept.find("two"), 3, "TWO");
  // TWO was kept and survives the whole revert, while ELEVEN returns to eleven, leaving git one
  // hunk.
  EXPECT_EQ(Read("notes.txt"), kept);
  EXPECT_EQ(GitHunks("notes.txt"), 1);
  EXPECT_TRUE(diff->Diff().hunks.empty());

  // The events carry normalised keys: hunk 0 accepted, then the renumbered hunk 0 rejected, then
  // the whole file reverted with hunk -1.
  const std::string path = ed::NormalizeReviewKey(dir_.Join("notes.txt"));
  const std::string root = ed::NormalizeReviewKey(dir_.Path());
  const std::vector<ed::DiffSync> want = {
      {root, path, 0, true, "hunk"}, {root, path, 0, false, "hunk"}, {root, path, -1, false, "all"}};
  EXPECT_EQ(events_, want);
}

TEST_F(DiffPanelTest, KeepAllAcceptsEveryHunkAndWritesNothing) {
  auto diff = RealDiff("a.txt", kOld, kNew);
  options_.Editable = true;
  int writes = 0;
  options_.OnWriteContent = [&](const std::string&) { ++writes; };
  // The store is told about three hunks, so each index can be checked as accepted afterwards.
  store_.SetHunkCount(options_.WorkspaceRoot, options_.Path, 3);
  Draw(diff.get());
  Click(diff.get(), "diff-diff-keep");
  EXPECT_TRUE(diff->Diff().hunks.empty());
  EXPECT_EQ(writes, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store_.Accepted(options_.WorkspaceRoot, options_.Path, i));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Scope, "all");
  EXPECT_TRUE(events_[0].Accepted);
}

TEST_F(DiffPanelTest, NavigationWrapsAndReadOnlyShowsNoDecisions) {
  auto diff = RealDiff("n.txt", kOld, kNew);
  int writes = 0;
  options_.OnWriteContent = [&](const std::string&) { ++writes; };
  options_.Editable = false;
  // Marking the state as initialised keeps the first frame from resetting it, so navigation starts
  // at hunk 1: prev gives 0, prev again wraps to 2, and next wraps back to 0.
  state_.initialised = true;
  state_.active_hunk = 1;
  Draw(diff.get());
  Click(diff.get(), "diff-diff-prev");
  Click(diff.get(), "diff-diff-prev");
  EXPECT_EQ(state_.active_hunk, 2);
  EXPECT_EQ(Label("diff-diff-hunk-of"), "Hunk 3/3");
  Click(diff.get(), "diff-diff-next");
  EXPECT_EQ(state_.active_hunk, 0);
  EXPECT_FALSE(Has("diff-diff-keep"));
  EXPECT_FALSE(Has("diff-diff-keep-hunk"));
  EXPECT_TRUE(Has("diff-diff-layout:1"));
  // Read-only shows no decision buttons, and Ctrl+S writes nothing.
  Draw(diff.get(), {KeyDown(kit::Key::kS, kit::kCtrl)});
  EXPECT_EQ(writes, 0);
  // The layout switch reaches the diff view.
  Click(diff.get(), "diff-diff-layout:0");
  EXPECT_EQ(diff->Diff().layout, editor::DiffLayout::kSideBySide);
}

TEST_F(DiffPanelTest, StoreCountStandsInForAnEmptyViewAndNoStateShowsNoDiff) {
  Draw(nullptr);
  EXPECT_EQ(Label("diff-diff-empty"), "No diff");
  auto same = std::make_unique<editor::CodeEditor>(std::make_shared<ui::textbuffer::Buffer>("x\n"));
  // Identical sides give the editor no hunks, so the store's count of 2 drives "Hunk 1/2", and a
  // keep reaches the store as hunk 0.
  same->SetDiffBase("x\n");
  options_.Editable = true;
  options_.Path = "/w/a.txt";
  store_.SetHunkCount(options_.WorkspaceRoot, options_.Path, 2);
  Draw(same.get());
  EXPECT_EQ(Label("diff-diff-hunk-of"), "Hunk 1/2");
  Click(same.get(), "diff-diff-keep-hunk");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Hunk, 0);
  EXPECT_TRUE(events_[0].Accepted);
}

}  // namespace
}  // namespace kolu::ui::docs
