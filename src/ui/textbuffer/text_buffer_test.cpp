/*
 * Checks Buffer against a plain std::string under random edits, the joining of typed pieces,
 * snapshots that stay fixed while another thread edits, SetText racing a typist, and how undo,
 * redo, merged edits and the saved mark work together.
 */
#include "ui/textbuffer/text_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace kolu::ui::textbuffer {
namespace {

// Random edits against a plain string: the piece table must agree byte for byte.
TEST(TextBufferTest, RandomEditsMatchAPlainString) {
  // A fixed seed makes each run replay the same edits.
  std::mt19937 rng(7);
  std::string model = "The quick brown fox\r\njumps over\nthe lazy dog.\n";
  Buffer buf(model);
  for (int i = 0; i < 5000; ++i) {
    const size_t pos = model.empty() ? 0 : rng() % (model.size() + 1);
    const size_t len = rng() % 4 == 0 ? rng() % 12 : 0;
    std::string ins;
    // One edit in three inserts nothing, one in four replaces up to 11 bytes, and about one
    // insertion in fifty is up to 5000 bytes long, which takes the own-chunk path.
    if (rng() % 3 != 0) ins.assign(1 + rng() % (rng() % 50 == 0 ? 5000 : 6), static_cast<char>('a' + rng() % 26));
    buf.Replace(pos, len, ins);
    // The model clamps like the buffer, so out-of-range positions stay comparable.
    const size_t p = std::min(pos, model.size());
    model.replace(p, std::min(len, model.size() - p), ins);
    if (i % 97 == 0) {
      ASSERT_EQ(buf.Text(), model) << "after edit " << i;
      const size_t from = model.empty() ? 0 : rng() % model.size();
      ASSERT_EQ(buf.Current().Substr(from, 40), model.substr(from, 40));
    }
  }
  EXPECT_EQ(buf.Text(), model);
  EXPECT_EQ(buf.Current().Size(), model.size());
}

TEST(TextBufferTest, TypingGrowsOnePieceInsteadOfOnePerKey) {
  Buffer buf("hello\n");
  // Each x lands right behind the last one, so it joins the previous piece: "hello", the x's and
  // "\n" make three pieces.
  for (size_t i = 0; i < 1000; ++i) buf.Insert(5 + i, "x");
  EXPECT_LE(buf.Current().PieceCount(), 3u);
  EXPECT_EQ(buf.Current().Size(), 1006u);
}

// A reader keeps its snapshot while the writer types; what it reads never changes.
TEST(TextBufferTest, SnapshotStaysIntactWhileTheUserTypes) {
  Buffer buf(std::string(100000, 'a'));
  Snapshot snap = buf.Current();
  const std::string before = snap.Text();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      ASSERT_EQ(snap.Text(), before);
      Snapshot later = buf.Current();
      ASSERT_GE(later.Size(), before.size());
    }
  });
  // Each insertion adds 2 bytes, 40000 in all; the reader's snapshot must not change while the
  // leaves under it are rebuilt.
  for (int i = 0; i < 20000; ++i) buf.Insert(static_cast<size_t>(i * 7) % 100000, "bc");
  done = true;
  reader.join();
  EXPECT_EQ(snap.Text(), before);
  EXPECT_EQ(buf.Current().Size(), 100000u + 40000u);
}

TEST(TextBufferTest, SetTextReplacesTextTypedAtTheSameTime) {
  // An insertion between reading the size and replacing must not survive as a stray tail.
  Buffer buf("abc");
  std::atomic<bool> done{false};
  std::thread typist([&] {
    while (!done.load()) buf.Insert(0, "z");
  });
  // SetText reads the size and replaces the text under one lock, so each call leaves exactly
  // "abc"; later inserts only add z's in front.
  for (int i = 0; i < 20000; ++i) buf.SetText("abc");
  done = true;
  typist.join();
  const std::string text = buf.Text();
  ASSERT_GE(text.size(), 3u);
  EXPECT_TRUE(text.ends_with("abc")) << text;
  EXPECT_EQ(text.find_first_not_of('z'), text.size() - 3) << text;
}

TEST(TextBufferTest, SavedMarkFollowsUndoAndRedo) {
  Buffer buf("abc");
  EXPECT_FALSE(buf.Modified());
  const uint64_t v0 = buf.Version();
  buf.Insert(3, "d");
  EXPECT_TRUE(buf.Modified());
  EXPECT_GT(buf.Version(), v0);
  ASSERT_TRUE(buf.Undo());
  EXPECT_EQ(buf.Text(), "abc");
  EXPECT_FALSE(buf.Modified()) << "back at the saved text";
  const uint64_t v_undo = buf.Version();
  EXPECT_GT(v_undo, v0) << "versions never go back, even when the text does";
  ASSERT_TRUE(buf.Redo());
  EXPECT_EQ(buf.Text(), "abcd");
  buf.MarkSaved();
  EXPECT_FALSE(buf.Modified());
  ASSERT_TRUE(buf.Undo());
  EXPECT_TRUE(buf.Modified()) << "the saved text is now abcd";
  buf.Insert(0, "z");
  EXPECT_FALSE(buf.CanRedo()) << "a new edit drops the redo branch";
}

TEST(TextBufferTest, SetTextIsOneUndoStepAndResetClearsHistory) {
  Buffer buf("old text");
  buf.SetText("new");
  EXPECT_EQ(buf.Text(), "new");
  EXPECT_TRUE(buf.Modified());
  ASSERT_TRUE(buf.Undo());
  EXPECT_EQ(buf.Text(), "old text");
  EXPECT_FALSE(buf.CanUndo());
  buf.SetText("again");
  buf.ResetSaved("from disk");
  EXPECT_EQ(buf.Text(), "from disk");
  EXPECT_FALSE(buf.Modified());
  EXPECT_FALSE(buf.CanUndo());
  // A length past the end is clamped to the 9 bytes there are.
  buf.Erase(0, 100);
  EXPECT_EQ(buf.Text(), "");
  EXPECT_TRUE(buf.Current().Empty());
}

TEST(TextBufferTest, ManyChangesAreOneStepAndMergedTypingUndoesAsAWord) {
  Buffer b("ab\ncd\n");
  // Two carets typing: one edit each keystroke, one undo step for both lines.
  b.ReplaceMany({{0, 0, "x"}, {4, 0, "x"}}, true);
  // This joins the previous merging edit: after y at 1 and at 6 both lines read "xy", all in one
  // undo step.
  b.ReplaceMany({{1, 0, "y"}, {6, 0, "y"}}, true);
  EXPECT_EQ(b.Text(), "xyab\nxycd\n");
  b.BreakMerge();
  b.ReplaceMany({{2, 0, "z"}}, true);
  ASSERT_TRUE(b.Undo());
  EXPECT_EQ(b.Text(), "xyab\nxycd\n") << "the break starts a new step";
  ASSERT_TRUE(b.Undo());
  EXPECT_EQ(b.Text(), "ab\ncd\n") << "both merged keystrokes go at once";
  ASSERT_TRUE(b.Redo());
  b.ReplaceMany({{0, 0, "q"}}, true);  // after a redo typing does not join the redone step
  ASSERT_TRUE(b.Undo());
  EXPECT_EQ(b.Text(), "xyab\nxycd\n");
  // Neither call changes anything, so ReplaceMany returns before it clears the redo list.
  b.ReplaceMany({}, true);
  b.ReplaceMany({{0, 0, ""}}, false);
  EXPECT_TRUE(b.CanRedo()) << "an edit that changes nothing keeps the redo list";
}

}  // namespace
}  // namespace kolu::ui::textbuffer
