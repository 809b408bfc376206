/*
 * Checks key normalisation against a table, and checks the store's decisions and the events it
 * sends. The fixture subscribes to the real bus and keeps every DiffSync payload in events_, so a
 * test can compare the announced sequence with what it expects.
 */
#include "editor/diffreview/diff_review.h"

#include <gtest/gtest.h>

#include <any>
#include <vector>

#include "eventbus/eventbus.h"

namespace kolu::editor {
namespace {

TEST(ReviewKey, Normalisation) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Repo\\Src\\..\\A.txt", "c:/repo/a.txt"},
      {"c:/repo/a.txt", "c:/repo/a.txt"},
      {"//Server/Share/Docs/../A.txt", "//server/share/a.txt"},
      {"\\\\Server\\Share\\x", "//server/share/x"},
      {"/home/User/a.txt", "/home/User/a.txt"},
      {"  /a//b/./c/  ", "/a/b/c"},
      {"/../x", "/x"},
      {"../a/../../b", "../../b"},
      {"   ", ""},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeReviewKey(c.in), c.want) << c.in;
  // A plain POSIX path keeps its case, so two paths that differ only in case remain different
  // keys.
  EXPECT_NE(NormalizeReviewKey("/home/User/a.txt"), NormalizeReviewKey("/home/user/a.txt"));
}

class DiffReviewStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_ = bus_.Subscribe(eventbus::kDiffReviewSynced, [this](const eventbus::Event& e) {
      // Only payloads that are a DiffSync are recorded; others are skipped.
      if (const auto* s = std::any_cast<DiffSync>(&e.Payload)) events_.push_back(*s);
    });
  }
  eventbus::Bus bus_;
  eventbus::Remover remove_;
  std::vector<DiffSync> events_;
  DiffReviewStore store_{&bus_};
};

TEST_F(DiffReviewStoreTest, DecisionsAreRecordedAndAnnounced) {
  EXPECT_TRUE(store_.Accepted("/w", "/w/a.txt", 0));  // never decided: kept
  store_.SetHunkCount("/w", "/w/a.txt", 3);
  // The root and path are written differently but normalise to the same keys.
  EXPECT_TRUE(store_.Pending("/w/", "/w//a.txt"));
  store_.RejectHunk("/w", "/w/a.txt", 1);
  store_.AcceptHunk("/w", "/w/./a.txt", 7);  // beyond the count: still recorded
  EXPECT_FALSE(store_.Accepted("/w", "/w/a.txt", 1));
  EXPECT_TRUE(store_.Accepted("/w", "/w/a.txt", 7));
  // With a count of 3, RejectAll covers hunks 0 to 2 only; hunk 7 keeps its earlier decision.
  store_.RejectAll("/w", "/w/a.txt");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_.Accepted("/w", "/w/a.txt", i)) << i;
  EXPECT_TRUE(store_.Accepted("/w", "/w/a.txt", 7));  // outside the count of 3
  const std::vector<DiffSync> want = {
      {"/w", "/w/a.txt", 1, false, "hunk"},
      {"/w", "/w/a.txt", 7, true, "hunk"},
      {"/w", "/w/a.txt", -1, false, "all"},
  };
  EXPECT_EQ(events_, want);

  // Without a count, "all" covers what was decided so far; with nothing decided it still announces.
  store_.SetAll("/w", "/w/fresh.txt", true);
  EXPECT_EQ(events_.back(), (DiffSync{"/w", "/w/fresh.txt", -1, true, "all"}));
  store_.RejectHunk("/w", "/w/b.txt", 0);
  store_.RejectHunk("/w", "/w/b.txt", 1);
  // b.txt has no count, so the two decided hunks, 0 and 1, are the ones accepted.
  store_.AcceptAll("/w", "/w/b.txt");
  EXPECT_TRUE(store_.Accepted("/w", "/w/b.txt", 1));

  // The negative count is ignored and 3 stays.
  store_.SetHunkCount("/w", "/w/a.txt", -1);
  EXPECT_EQ(store_.HunkCount("/w", "/w/a.txt"), 3);
  store_.SetHunkCount("/w", "/w/a.txt", 0);
  EXPECT_FALSE(store_.Pending("/w", "/w/a.txt"));
  store_.ClearFile("/w", "/w/b.txt");
  EXPECT_TRUE(store_.Accepted("/w", "/w/b.txt", 0));
  // Setting the count to 0 left a.txt's decisions in place, so hunk 0 stays rejected.
  EXPECT_FALSE(store_.Accepted("/w", "/w/a.txt", 0));
  store_.ClearWorkspace("/w");
  EXPECT_TRUE(store_.Accepted("/w", "/w/a.txt", 0));
}

}  // namespace
}  // namespace kolu::editor
