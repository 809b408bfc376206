// Saving through the workbench: what the user is told, conflicts, save-all,
// revert, the automatic saves and tabs following a save-as; a headless App.
#include "app/editor/editor_area.h"

#include <iconv.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentchat/tools/file_changes.h"
#include "app/agent/agent_area.h"
#include "app/app.h"
#include "app/editor/documents_area.h"
#include "app/settings/settings_area.h"
#include "app/shell/shell_area.h"
#include "app/stage/stage_area.h"
#include "app/testing/app_fixture.h"
#include "app/testing/headless_app.h"
#include "editor/doccenter/store.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "ui/editor/code_editor.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ui::kit::testing::Down;
using ui::kit::testing::MoveTo;
using ui::kit::testing::TextIn;
using ui::kit::testing::Up;

// Reads the raw bytes, with no newline translation.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Test files live under root_/home/proj; each helper goes through the app's own EditorArea.
class EditorAreaTest : public testing::HeadlessAppTest {
 protected:
  EditorArea& Editor() { return app_->EditorWire(); }
  // Writes in binary mode and replaces any existing content.
  std::string File(const std::string& name, const std::string& text) {
    fs::path p = root_ / "home" / "proj" / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Inserts "edit " at offset 0, so the document differs from disk and a successful save writes
  // "edit " followed by the original text.
  editor::DocumentPtr OpenDirty(const std::string& name, const std::string& text) {
    auto doc = Editor().Documents().Open(File(name, text));
    EXPECT_TRUE(doc);
    (*doc)->Buffer->Insert(0, "edit ");
    return *doc;
  }
  // Formats each visible toast as "kind: title", adding " | body" only when the body is not empty.
  std::vector<std::string> Toasts() {
    std::vector<std::string> out;
    for (const auto& t : ui::shell::VisibleToasts(*app_->Shell(), ui::shell::WallClock::now())) {
      out.push_back(t.Kind + ": " + t.Title + (t.Body.empty() ? "" : " | " + t.Body));
    }
    return out;
  }
};

// The disk is appended to after the load: an unforced save fails, sets the conflict flag and
// leaves the disk alone, while the forced save writes the buffer over the outside change.
TEST_F(EditorAreaTest, ConflictWarnsKeepsTheChangesAndTheForcedSaveWins) {
  auto doc = OpenDirty("notes.txt", "base\n");
  { std::ofstream(doc->Path, std::ios::app) << "theirs\n"; }
  auto st = Editor().SaveDocument(doc->Path, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(doc->ExternalConflict);
  EXPECT_EQ(FileText(doc->Path), "base\ntheirs\n");
  EXPECT_EQ(
      Toasts(),
      (std::vector<std::string>{"warning: File changed on disk — review banner to overwrite or reload | notes.txt"}));
  ASSERT_TRUE(Editor().SaveDocument(doc->Path, true));
  EXPECT_FALSE(doc->ExternalConflict);
  EXPECT_EQ(FileText(doc->Path), "edit base\n");
  EXPECT_EQ(Toasts().back(), "success: Saved notes.txt");
}

// An open but clean document counts as nothing to save, so only the info toast appears.
TEST_F(EditorAreaTest, SaveAllWithNothingDirtySaysSo) {
  auto clean = Editor().Documents().Open(File("clean.txt", "c"));
  ASSERT_TRUE(clean);
  Editor().SaveAllDocuments();
  EXPECT_EQ(Toasts(), (std::vector<std::string>{"info: No unsaved changes"}));
}

// With b's file removed, its save fails, yet a and c are still saved, and the summary counts 2.
// Four toasts result: a, b's error, c, then "Saved 2 files".
TEST_F(EditorAreaTest, SaveAllGoesOnPastAFailureAndCountsTheSaves) {
  auto a = OpenDirty("a.txt", "a");
  auto b = OpenDirty("b.txt", "b");
  auto c = OpenDirty("c.txt", "c");
  fs::remove(b->Path);  // its save fails: the file is gone
  Editor().SaveAllDocuments();
  auto t = Toasts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], "success: Saved a.txt");
  EXPECT_TRUE(t[1].starts_with("error: Save failed | ")) << t[1];
  EXPECT_EQ(t[2], "success: Saved c.txt");
  EXPECT_EQ(t[3], "success: Saved 2 files");
  EXPECT_EQ(FileText(a->Path), "edit a");
  EXPECT_EQ(FileText(c->Path), "edit c");
}

// With the default "off", blur saves nothing. After switching to "onFocusChange", a is saved, b's
// outside change turns into a conflict flag only, and no toast is shown.
TEST_F(EditorAreaTest, FocusChangeAutoSaveIsQuietAndOnlyFlagsConflicts) {
  auto a = OpenDirty("a.txt", "a");
  auto b = OpenDirty("b.txt", "b");
  { std::ofstream(b->Path, std::ios::app) << " changed"; }
  Editor().OnWindowBlur();  // "off" by default
  EXPECT_EQ(FileText(a->Path), "a");
  config::Settings s = app_->Settings();
  s.Editor.AutoSave = "onFocusChange";
  // The settings change reaches the area the same way a change stored by the settings window does.
  app_->SettingsWindow().Callbacks().OnChange(s);  // as the settings window stores a change
  Editor().OnWindowBlur();
  EXPECT_EQ(FileText(a->Path), "edit a");
  EXPECT_EQ(FileText(b->Path), "b changed");
  EXPECT_TRUE(b->ExternalConflict);
  EXPECT_TRUE(Toasts().empty());
}

// Keys come 150 ms apart, each within the 400 ms delay of the last, so the deadline keeps moving
// and exactly one save lands at least 400 ms after the last key.
TEST_F(EditorAreaTest, DelayedAutoSaveWaitsForAPauseInTheTypingAndSavesOffTheUIThread) {
  config::Settings s = app_->Settings();
  s.Editor.AutoSave = "afterDelay";
  s.Editor.AutoSaveDelayMs = 400;
  app_->SettingsWindow().Callbacks().OnChange(s);
  auto doc = Editor().Documents().Open(File("typed.txt", "text"));
  ASSERT_TRUE(doc);
  std::chrono::steady_clock::time_point last_key;
  for (const char* key : {"a", "b", "c"}) {
    (*doc)->Buffer->Insert(0, key);
    last_key = std::chrono::steady_clock::now();
    Editor().NoteEdit();
    std::this_thread::sleep_for(150ms);  // typing, each key within the delay of the last
  }
  // The UI thread is never drained here: the save must not need it.
  while (FileText((*doc)->Path) == "text" && std::chrono::steady_clock::now() < last_key + 20s)
    std::this_thread::sleep_for(10ms);
  const auto saved_after = std::chrono::steady_clock::now() - last_key;
  EXPECT_EQ(FileText((*doc)->Path), "cbatext") << "one save, after the last key";
  EXPECT_GE(saved_after, 400ms);
  // The save marks the document saved right after the rename.
  while (Editor().IsDocDirty((*doc)->Path) && std::chrono::steady_clock::now() < last_key + 20s)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Editor().IsDocDirty((*doc)->Path));
}

TEST_F(EditorAreaTest, RevertOfABinaryFailsAndATextRevertTakesTheDisk) {
  // The length 3 keeps the embedded NUL byte, which a plain C string would cut off.
  auto bin = Editor().Documents().Open(File("blob.bin", std::string("a\0b", 3)));
  ASSERT_TRUE(bin);
  Editor().RevertDocument(*bin);
  EXPECT_EQ(Toasts(), (std::vector<std::string>{"error: Revert failed | editor: binary file"}));
  auto doc = OpenDirty("r.txt", "disk\n");
  Editor().RevertDocument(doc);
  EXPECT_EQ(doc->Buffer->Text(), "disk\n");
  EXPECT_FALSE(doc->Buffer->Modified());
  EXPECT_EQ(Toasts().back(), "info: Reverted r.txt");
}

// Adds a file tab by hand, opens its document through OpenDocument, and then calls CompleteSaveAs
// directly, bypassing the external dialog.
TEST_F(EditorAreaTest, SaveAsMovesTheTabsAndOpensOffTheUIThread) {
  const std::string ws = app_->Workspaces().Selected()->ID;
  const std::string path = File("notes.txt", "hello\n");
  model::Surface tab;
  tab.ID = "file-1";
  tab.Kind = "file";
  tab.Title = "notes.txt";
  tab.FilePath = path;
  auto sel = app_->Workspaces().Selected();
  const auto panes = workspace::AllPanes(sel->RootSplit.get());
  ASSERT_FALSE(panes.empty());
  ASSERT_TRUE(app_->Workspaces().AddSurface(ws, panes.front()->ID, tab));

  std::optional<Result<editor::DocumentPtr>> opened;
  Editor().OpenDocument(path, [&](Result<editor::DocumentPtr> r) { opened = std::move(r); });
  // Drains the UI queue until the open's callback has run, or 10 s pass.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !opened && std::chrono::steady_clock::now() < deadline;) {
    app_->DrainUI(nullptr);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(opened && *opened);
  // Renaming to .md must also turn the tab's kind into "markdown".
  Editor().CompleteSaveAs(path, (root_ / "home" / "proj" / "notes.md").string());
  EXPECT_EQ(FileText(root_ / "home" / "proj" / "notes.md"), "hello\n");
  bool moved = false;
  for (const auto& s : workspace::AllSurfaces(app_->Workspaces().Get(ws)->RootSplit.get())) {
    if (s.ID != "file-1") continue;
    moved = true;
    EXPECT_EQ(s.Title, "notes.md");
    EXPECT_EQ(s.Kind, "markdown");
    EXPECT_EQ(fs::path(s.FilePath).filename(), "notes.md");
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(Toasts().back(), "success: Saved notes.md");
}

// Files changed by other programs: an open document without edits follows the disk, one with
// edits keeps them and meets the conflict check.
TEST_F(EditorAreaTest, ACleanDocumentFollowsItsFileWhenTheWatcherReportsTheRoot) {
  // One clean and one edited document have their files rewritten; publishing the folder then
  // reloads only the clean one.
  auto clean = Editor().Documents().Open(File("clean.txt", "old\n"));
  ASSERT_TRUE(clean);
  auto dirty = OpenDirty("dirty.txt", "mine\n");
  { std::ofstream((*clean)->Path, std::ios::trunc) << "checked out\n"; }
  { std::ofstream(dirty->Path, std::ios::trunc) << "theirs\n"; }
  // The payload is a std::string, which is the only type the area's subscription accepts.
  app_->Bus().Publish(eventbus::kExplorerChanged, (root_ / "home" / "proj").string());
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (*clean)->Buffer->Text() != "checked out\n" && std::chrono::steady_clock::now() < deadline;) {
    app_->DrainUI(nullptr);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ((*clean)->Buffer->Text(), "checked out\n");
  EXPECT_FALSE(Editor().IsDocDirty((*clean)->Path));
  EXPECT_EQ(dirty->Buffer->Text(), "edit mine\n");
  // The edited document keeps its text, and its unforced save meets the changed file as a
  // conflict.
  EXPECT_FALSE(Editor().SaveDocument(dirty->Path, false)) << "the edits meet the change as a conflict";
  EXPECT_EQ(FileText(dirty->Path), "theirs\n");
  // A save of the followed document writes over the new text, not the old.
  (*clean)->Buffer->Insert(0, "+");
  ASSERT_TRUE(Editor().SaveDocument((*clean)->Path, false));
  EXPECT_EQ(FileText((*clean)->Path), "+checked out\n");
}

TEST_F(EditorAreaTest, AnAgentToolsWriteIsTakenByTheOpenDocument) {
  auto doc = Editor().Documents().Open(File("agent.txt", "before\n"));
  ASSERT_TRUE(doc);
  { std::ofstream((*doc)->Path, std::ios::trunc) << "after the tool\n"; }
  agentchat::FileChange change;
  change.Path = (*doc)->Path;
  change.Before = "before\n";
  change.After = "after the tool\n";
  change.Existed = true;
  // The agent's own recorded change is taken into the open document, so it stays clean and a later
  // save is not a conflict.
  app_->AgentWire().NoteAgentFileChange("", change);
  EXPECT_EQ((*doc)->Buffer->Text(), "after the tool\n");
  EXPECT_FALSE(Editor().IsDocDirty((*doc)->Path));
  (*doc)->Buffer->Insert(0, "> ");
  ASSERT_TRUE(Editor().SaveDocument((*doc)->Path, false)) << "the program's own write is no conflict";
  EXPECT_EQ(FileText((*doc)->Path), "> after the tool\n");
}

// Closing what shows unsaved edits asks first: each answer of the question, and what then is on
// disk, in the tabs and in the editor.
class UnsavedCloseTest : public EditorAreaTest {
 protected:
  void SetUp() override {
    EditorAreaTest::SetUp();
    // Stops when the base fixture's SetUp failed fatally.
    if (HasFatalFailure()) return;
    ws_ = app_->Workspaces().Selected()->ID;
  }
  // A file tab on the file, its document open with one edit typed.
  std::string DirtyTab(const std::string& name, const std::string& text) {
    // Returns the id of the new file tab on the dirty document.
    auto doc = OpenDirty(name, text);
    return app_->StageWire().OpenFileSurface(ws_, doc->Path);
  }
  // An empty pane id means the surface no longer exists, which is what HasTab checks.
  std::string PaneOf(const std::string& surface) {
    auto ws = app_->Workspaces().Get(ws_);
    auto at = workspace::FindSurfaceLocation(ws->RootSplit.get(), surface);
    return at.pane ? at.pane->ID : "";
  }
  bool HasTab(const std::string& surface) { return !PaneOf(surface).empty(); }
  std::string Path(const std::string& name) { return (root_ / "home" / "proj" / name).string(); }
  const ui::shell::ConfirmState& Confirm() { return app_->Shell()->Confirm; }
  // A second workspace on the same folder.
  Result<model::Workspace> OtherWorkspace() {
    // A second workspace on the same folder, so its tabs can show the same files.
    workspace::CreateOptions co;
    co.Title = "other";
    co.Path = (root_ / "home" / "proj").string();
    return app_->Workspaces().Create(co);
  }
  std::string ws_;
};

TEST_F(UnsavedCloseTest, EachAnswerToClosingADirtyTab) {
  struct Case {
    const char* name;
    int answer;
    bool tab_closed;
    const char* on_disk;
    bool doc_kept_dirty;
  };
  // Answers are button indexes (0 Don't Save, 1 Cancel, 2 Save), and -2 stands for a dismissed
  // question. Each case uses its own file, so no case sees another's document.
  const Case cases[] = {
      {"dont-save", 0, true, "base\n", false},
      {"cancel", 1, false, "base\n", true},
      {"save", 2, true, "edit base\n", false},
      {"dismissed", -2, false, "base\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".txt";
    const std::string tab = DirtyTab(file, "base\n");
    app_->StageWire().ConfirmCloseSurface(ws_, PaneOf(tab), tab);
    ASSERT_TRUE(Confirm().Open);
    EXPECT_EQ(Confirm().Title, "Do you want to save the changes you made to " + file + "?");
    EXPECT_EQ(Confirm().Message, "Your changes will be lost if you don't save them.");
    EXPECT_EQ(Confirm().Buttons, (std::vector<std::string>{"Don't Save", "Cancel", "Save"}));
    // The question is open but unanswered, so the tab must still be there.
    EXPECT_TRUE(HasTab(tab)) << "nothing closes before the answer";
    ui::shell::AnswerConfirm(*app_->Shell(), c.answer);
    EXPECT_EQ(HasTab(tab), !c.tab_closed);
    EXPECT_EQ(FileText(Path(file)), c.on_disk);
    EXPECT_EQ(Editor().IsDocDirty(Path(file)), c.doc_kept_dirty);
    // A dropped document is read again from disk when the file is opened next.
    if (c.tab_closed) {
      // A closed tab was the only view, so the manager no longer holds the document.
      EXPECT_EQ(Editor().Documents().Get(Path(file)), nullptr);
    }
  }
}

TEST_F(UnsavedCloseTest, CleanTabsOtherViewsAndTheSettingCloseWithoutAsking) {
  auto clean = Editor().Documents().Open(File("clean.txt", "c"));
  ASSERT_TRUE(clean);
  // A clean tab closes at once without a question.
  const std::string t1 = app_->StageWire().OpenFileSurface(ws_, (*clean)->Path);
  app_->StageWire().ConfirmCloseSurface(ws_, PaneOf(t1), t1);
  EXPECT_FALSE(Confirm().Open);
  EXPECT_FALSE(HasTab(t1));

  // The same dirty file in a second workspace's tab: closing one view keeps the edits.
  const std::string t2 = DirtyTab("shared.txt", "s");
  auto other = OtherWorkspace();
  ASSERT_TRUE(other);
  const std::string t3 = app_->StageWire().OpenFileSurface(other->ID, Path("shared.txt"));
  ASSERT_FALSE(t3.empty());
  // The file still shows in the other workspace, so closing this view asks nothing and the edits
  // survive.
  app_->StageWire().ConfirmCloseSurface(ws_, PaneOf(t2), t2);
  EXPECT_FALSE(Confirm().Open);
  EXPECT_FALSE(HasTab(t2));
  EXPECT_TRUE(Editor().IsDocDirty(Path("shared.txt")));

  config::Settings s = app_->Settings();
  // With confirmBeforeClose off, a dirty tab closes without asking or saving; the document is
  // dropped, so it no longer reports dirty and the disk keeps "q".
  s.Editor.ConfirmBeforeClose = false;
  app_->SettingsWindow().Callbacks().OnChange(s);
  const std::string t4 = DirtyTab("quiet.txt", "q");
  app_->StageWire().ConfirmCloseSurface(ws_, PaneOf(t4), t4);
  EXPECT_FALSE(Confirm().Open);
  EXPECT_FALSE(HasTab(t4));
  EXPECT_EQ(FileText(Path("quiet.txt")), "q");
  EXPECT_FALSE(Editor().IsDocDirty(Path("quiet.txt")));
}

TEST_F(UnsavedCloseTest, ManyFilesAreNamedFiveAtMostAndALinkCountsOnce) {
  std::vector<std::string> paths;
  for (const char* n : {"g", "b", "e", "a", "f", "c", "d"})
    paths.push_back(OpenDirty(std::string(n) + ".txt", n)->Path);
  // The link resolves to a.txt, so the 8 paths hold only 7 distinct dirty files.
  fs::create_symlink(Path("a.txt"), Path("link.txt"));
  paths.push_back(Path("link.txt"));
  EXPECT_EQ(Editor().DirtyPathsFor(paths).size(), 7u);
  bool ran = false;
  Editor().ConfirmUnsavedAndRun(paths, [&] { ran = true; });
  ASSERT_TRUE(Confirm().Open);
  EXPECT_EQ(Confirm().Title, "Save changes to 7 unsaved files?");
  // The message lists the first five names in sorted order and counts the rest: 7 - 5 = 2.
  EXPECT_EQ(Confirm().Message, "Unsaved files: a.txt, b.txt, c.txt, d.txt, e.txt (+2)");
  EXPECT_EQ(Confirm().Buttons.back(), "Save All");
  // A newer question replaces this one, whose action then never runs.
  Editor().ConfirmUnsavedAndRun({paths[0]}, [] {});
  ui::shell::AnswerConfirm(*app_->Shell(), 0);
  EXPECT_FALSE(ran);
}

TEST_F(UnsavedCloseTest, SaveAllStopsAtTheFirstFailedSaveAndClosesNothing) {
  const std::string a = DirtyTab("a.txt", "a");
  const std::string b = DirtyTab("b.txt", "b");
  const std::string c = DirtyTab("c.txt", "c");
  { std::ofstream(Path("b.txt"), std::ios::app) << " theirs"; }  // b's save meets a change on disk
  app_->StageWire().CloseSurfaceGroup(ws_, PaneOf(a), "", StageArea::CloseGroup::kOthers);
  ASSERT_TRUE(Confirm().Open);
  // Answer 2 is Save All: a is saved, b fails, and c is never tried, so nothing closes.
  ui::shell::AnswerConfirm(*app_->Shell(), 2);
  EXPECT_EQ(FileText(Path("a.txt")), "edit a");
  EXPECT_EQ(FileText(Path("b.txt")), "b theirs");
  EXPECT_EQ(FileText(Path("c.txt")), "c") << "the saves stop at the failure";
  EXPECT_TRUE(HasTab(a) && HasTab(b) && HasTab(c));
  EXPECT_EQ(Toasts().back(), "warning: File changed on disk — review banner to overwrite or reload | b.txt");
}

TEST_F(UnsavedCloseTest, CloseSavedKeepsTheDirtyTabs) {
  const std::string dirty = DirtyTab("d.txt", "d");
  auto clean = Editor().Documents().Open(File("c.txt", "c"));
  ASSERT_TRUE(clean);
  const std::string saved = app_->StageWire().OpenFileSurface(ws_, (*clean)->Path);
  // kSaved closes the clean tab at once and leaves the dirty one without asking.
  app_->StageWire().CloseSurfaceGroup(ws_, PaneOf(dirty), "", StageArea::CloseGroup::kSaved);
  EXPECT_FALSE(Confirm().Open);
  EXPECT_TRUE(HasTab(dirty));
  EXPECT_FALSE(HasTab(saved));
}

TEST_F(UnsavedCloseTest, ClosingTheWorkspaceAsksAndCancelKeepsIt) {
  auto other = OtherWorkspace();
  ASSERT_TRUE(other);
  auto doc = OpenDirty("w.txt", "w");
  ASSERT_FALSE(app_->StageWire().OpenFileSurface(other->ID, doc->Path).empty());
  // Closing a workspace whose tab shows a dirty file asks first. Cancel keeps the workspace; Don't
  // Save closes it and drops the document, leaving the disk unchanged.
  app_->StageWire().RequestCloseWorkspace(other->ID);
  ASSERT_TRUE(Confirm().Open);
  ui::shell::AnswerConfirm(*app_->Shell(), 1);
  EXPECT_TRUE(app_->Workspaces().Get(other->ID));
  app_->StageWire().RequestCloseWorkspace(other->ID);
  ui::shell::AnswerConfirm(*app_->Shell(), 0);
  EXPECT_FALSE(app_->Workspaces().Get(other->ID));
  EXPECT_EQ(Editor().Documents().Get(doc->Path), nullptr);
  EXPECT_EQ(FileText(doc->Path), "w");
}

TEST_F(UnsavedCloseTest, TheWindowWaitsForTheAnswerAndThenClosesOnce) {
  auto doc = OpenDirty("win.txt", "x");
  // HandleWindowClose returns false while a question is pending or was cancelled, and true once
  // the user agreed.
  EXPECT_FALSE(app_->StageWire().HandleWindowClose());
  ASSERT_TRUE(Confirm().Open);
  ui::shell::AnswerConfirm(*app_->Shell(), 1);  // Cancel: still open, still dirty
  EXPECT_TRUE(Editor().IsDocDirty(doc->Path));
  EXPECT_FALSE(app_->StageWire().HandleWindowClose());
  ui::shell::AnswerConfirm(*app_->Shell(), 2);
  EXPECT_EQ(FileText(doc->Path), "edit x");
  EXPECT_TRUE(app_->StageWire().HandleWindowClose()) << "an agreed close goes ahead";
  EXPECT_FALSE(Confirm().Open);
}

TEST_F(UnsavedCloseTest, TabsCarryTheModifiedMark) {
  const std::string tab = DirtyTab("m.txt", "m");
  // Refreshes the shell projection and reads the tab's modified mark; a missing tab is reported as
  // a failure.
  auto mark = [&] {
    app_->ShellWire().SyncShellProjection();
    for (const auto& ws : app_->Shell()->Workspaces) {
      for (const auto& s : workspace::AllSurfaces(ws.RootSplit.get()))
        if (s.ID == tab) return s.Modified;
    }
    ADD_FAILURE() << "no tab";
    return false;
  };
  EXPECT_TRUE(mark());
  ASSERT_TRUE(Editor().SaveDocument(Path("m.txt"), false));
  EXPECT_FALSE(mark());
}

TEST_F(UnsavedCloseTest, TheShellsSaveKeysAndTheStatusSegmentReachTheEditor) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "Příliš žluťoučký kůň úpěl ďábelské ódy.\n";
  // A code page 1250 file, written with glibc's iconv.
  std::string bytes(text.size(), '\0');
  iconv_t cd = ::iconv_open("WINDOWS-1250", "UTF-8");
  // iconv_open signals failure with (iconv_t)-1.
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char* in = text.data();
  char* out = bytes.data();
  size_t in_left = text.size(), out_left = bytes.size();
  ASSERT_NE(::iconv(cd, &in, &in_left, &out, &out_left), static_cast<size_t>(-1));
  ::iconv_close(cd);
  // Keeps only the bytes iconv wrote.
  bytes.resize(bytes.size() - out_left);
  auto doc = Editor().Documents().Open(File("cs.txt", bytes));
  ASSERT_TRUE(doc);
  app_->StageWire().OpenFileSurface(ws_, (*doc)->Path);
  app_->ShellWire().SyncShellProjection();
  ASSERT_TRUE(app_->Shell()->Status.Editor.has_value()) << "the focused file tab fills the segment";
  // The status segment reports the encoding detected for the file tab that was just opened and
  // focused.
  EXPECT_EQ(app_->Shell()->Status.Editor->Encoding, "WINDOWS-1250");
  EXPECT_EQ(app_->Shell()->Status.Editor->Line, 1);

  auto a = OpenDirty("a.txt", "a");
  auto b = OpenDirty("b.txt", "b");
  ui::shell::Callbacks cb = app_->ShellWire().ShellCallbacks();
  ASSERT_TRUE(cb.OnSaveAllDocuments && cb.OnSaveActiveDocument && cb.OnSaveAsActiveDocument);
  // The shell's save-all callback saves both dirty documents.
  cb.OnSaveAllDocuments();
  EXPECT_EQ(FileText(a->Path), "edit a");
  EXPECT_EQ(FileText(b->Path), "edit b");
  ASSERT_TRUE(cb.OnEditorTelemetryClick);
  // The click opens go-to-line on the focused tab's editor.
  cb.OnEditorTelemetryClick();
  ASSERT_TRUE((*doc)->Widget);
  EXPECT_TRUE((*doc)->Widget->goto_line.open) << "the segment asks for a line";
}

// The document center drawn in the whole App: its tabs close through the same question as
// every other close, and a chosen tab is the active one and takes the keys.
class CenterCloseTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_ = Make();
    ASSERT_TRUE(app_);
    // The locale is set after Make, because the App applies the configured language while it is
    // built.
    i18n::SetLocale("en");  // after the App, which applies the configured language
    fs::create_directories(root_ / "outside");
  }
  std::string Outside(const std::string& name, const std::string& text) {
    const fs::path p = root_ / "outside" / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The file open in the document center with one edit typed (clean: none).
  std::string CenterDoc(const std::string& name, const std::string& text, bool dirty) {
    // The file lies outside any workspace and is opened in the document center; the manager then
    // returns that same document for the edit.
    const std::string path = Outside(name, text);
    EXPECT_TRUE(app_->DocumentsWire().OpenStandalone(path));
    auto doc = app_->EditorWire().Documents().Open(path);
    EXPECT_TRUE(doc);
    if (dirty) (*doc)->Buffer->Insert(0, "edit ");
    return (*doc)->Path;
  }
  editor::DocumentCenterStore& Store() { return *app_->DocumentsWire().Store(); }
  bool InCenter(const std::string& path) {
    const auto open = Store().OpenPaths();
    return std::find(open.begin(), open.end(), path) != open.end();
  }
  const ui::shell::ConfirmState& Confirm() { return app_->Shell()->Confirm; }
  void Show() {
    // Selects the document center in the sidebar, then draws three frames.
    app_->Shell()->Selection = std::string(model::kSidebarDocuments);
    for (int i = 0; i < 3; ++i) View();
  }
  void Click(const std::string& key) {
    ASSERT_TRUE(Has(key)) << key;
    const ui::kit::Vec2 p = CenterOf(key);
    // Presses in one frame, releases in the next, then draws one more frame.
    View({MoveTo(p.x, p.y), Down(p.x, p.y)});
    View({Up(p.x, p.y)});
    View();
  }
};

TEST_F(CenterCloseTest, EachAnswerToClosingADirtyDocumentTab) {
  struct Case {
    const char* name;
    int answer;
    bool closed;
    const char* on_disk;
  };
  // Same answer indexes as the tab test; the document stays dirty exactly when it was not closed.
  const Case cases[] = {
      {"dont-save", 0, true, "base\n"},
      {"cancel", 1, false, "base\n"},
      {"save", 2, true, "edit base\n"},
      {"dismissed", -2, false, "base\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".txt";
    const std::string path = CenterDoc(file, "base\n", true);
    Show();
    Click("close:" + path);
    ASSERT_TRUE(Confirm().Open) << "the tab's close asks";
    EXPECT_EQ(Confirm().Title, "Do you want to save the changes you made to " + file + "?");
    EXPECT_EQ(Confirm().Buttons, (std::vector<std::string>{"Don't Save", "Cancel", "Save"}));
    EXPECT_TRUE(InCenter(path)) << "nothing closes before the answer";
    ui::shell::AnswerConfirm(*app_->Shell(), c.answer);
    View();
    EXPECT_EQ(InCenter(path), !c.closed);
    EXPECT_EQ(FileText(path), c.on_disk);
    EXPECT_EQ(app_->EditorWire().IsDocDirty(path), !c.closed);
    // A closed document is read from disk again next time.
    if (c.closed) {
      EXPECT_EQ(app_->EditorWire().Documents().Get(path), nullptr);
    }
  }
}

TEST_F(CenterCloseTest, TheMenuTheShortcutAndASecondViewAllKeepTheEdits) {
  const std::string clean = CenterDoc("clean.txt", "c\n", false);
  const std::string dirty = CenterDoc("dirty.txt", "d\n", true);
  Show();
  // Close All from the tab menu: the clean one goes, the dirty one waits for the answer.
  const ui::kit::Vec2 at = CenterOf("tab:" + clean);
  // Right-clicks the clean tab to open its menu. Close All then closes the clean document at once
  // and holds the dirty one for the answer, which is Cancel.
  View({MoveTo(at.x, at.y), Down(at.x, at.y, 1, ui::kit::MouseButton::kRight),
        Up(at.x, at.y, ui::kit::MouseButton::kRight)});
  View();
  Click("doccenter-menu:doccenter.menu.closeAll");
  EXPECT_FALSE(InCenter(clean));
  ASSERT_TRUE(Confirm().Open);
  EXPECT_TRUE(InCenter(dirty));
  ui::shell::AnswerConfirm(*app_->Shell(), 1);

  // Ctrl+W while the document center shows asks about its active document, not a hidden tab.
  ui::shell::Callbacks cb = app_->ShellWire().ShellCallbacks();
  ASSERT_TRUE(cb.OnCloseActiveDocument);
  // With the center showing, the close shortcut asks about its active document, dirty.txt.
  cb.OnCloseActiveDocument();
  ASSERT_TRUE(Confirm().Open);
  EXPECT_EQ(Confirm().Title, "Do you want to save the changes you made to dirty.txt?");
  ui::shell::AnswerConfirm(*app_->Shell(), -2);
  EXPECT_TRUE(InCenter(dirty));

  // The same file in a workspace tab: closing the center's entry asks nothing and the tab keeps
  // the document with its edits.
  const std::string ws = app_->Workspaces().Selected()->ID;
  // With a workspace tab on the same file, the center's close asks nothing and the tab keeps the
  // document with its edits.
  ASSERT_FALSE(app_->StageWire().OpenFileSurface(ws, dirty).empty());
  app_->Shell()->Selection = std::string(model::kSidebarDocuments);
  View();
  Click("close:" + dirty);
  EXPECT_FALSE(Confirm().Open);
  EXPECT_FALSE(InCenter(dirty));
  auto kept = app_->EditorWire().Documents().Get(dirty);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Buffer->Text(), "edit d\n");
  EXPECT_TRUE(app_->EditorWire().IsDocDirty(dirty)) << "the window's close still asks about it";
}

TEST_F(CenterCloseTest, AChosenTabIsActiveAndTakesTheKeys) {
  const std::string a = CenterDoc("a.txt", "a\n", false);
  const std::string b = CenterDoc("b.txt", "b\n", false);
  Show();
  Click("tab:" + a);
  EXPECT_EQ(Store().ActivePath(), a);
  // The chosen tab's editor has the keys, and the text is typed at the caret's start.
  View({TextIn("typed ")});
  View();
  EXPECT_EQ(app_->EditorWire().Documents().Get(a)->Buffer->Text(), "typed a\n");
  Click("tab:" + b);
  EXPECT_EQ(Store().ActivePath(), b);
  // The status strip and the save command follow the document in front.
  app_->ShellWire().SyncShellProjection();
  ASSERT_TRUE(app_->Shell()->Status.Editor.has_value());
  // The status strip follows the center's newly active document.
  EXPECT_EQ(app_->Shell()->Status.Editor->FilePath, b);
}

}  // namespace
}  // namespace kolu::app
