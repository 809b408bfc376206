/*
 * Exercises TrigramIndex on temporary trees. It covers reuse, replacement and removal counts
 * across repeated Syncs, the size limit, skipped folders, links and special files. It also checks
 * hit order, case and limit in Search, the digest over raw bytes, and a Sync cancelled before it
 * starts.
 */
#include "explorer/trigram_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::TempTree;

// Sets both access and modification time to the given seconds, changing mtime while keeping the
// bytes.
void Touch(const std::string& path, int seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(TrigramIndex, SyncReusesReplacesAndRemoves) {
  TempTree t;
  t.Write("a.txt", "hello world\n");
  TrigramIndex index(t.Root());
  auto [s1, e1] = index.Sync();
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(std::make_tuple(s1.IndexedFiles, s1.ReusedFiles, s1.RemovedFiles), std::make_tuple(1, 0, 0));
  // A SHA-256 in hex is 64 characters.
  EXPECT_EQ(s1.MerkleRoot.size(), 64u);
  auto [s2, e2] = index.Sync();
  EXPECT_EQ(std::make_tuple(s2.IndexedFiles, s2.ReusedFiles), std::make_tuple(1, 1));
  EXPECT_EQ(s2.MerkleRoot, s1.MerkleRoot);

  // New modification time, same bytes: read again, same ID, same digest.
  const uint32_t id = index.DocID("a.txt");
  // The size is unchanged but mtime differs, so the file is read again, yet it keeps its ID and
  // digest.
  Touch(t.Path("a.txt"), 1000);
  auto [s3, e3] = index.Sync();
  EXPECT_EQ(s3.ReusedFiles, 0);
  EXPECT_EQ(index.DocID("a.txt"), id);
  EXPECT_EQ(s3.MerkleRoot, s1.MerkleRoot);

  // Binary content now: the old document stays.
  t.Write("a.txt", std::string("bin\0ary", 7));
  // The path is still seen, so the old document is kept and "hello" is still found.
  index.Sync();
  EXPECT_EQ(index.Search("hello", false, 0).size(), 1u);

  std::filesystem::remove(t.Path("a.txt"));
  auto [s4, e4] = index.Sync();
  EXPECT_EQ(s4.RemovedFiles, 1);
  // An empty index has an empty digest.
  EXPECT_EQ(s4.MerkleRoot, "");
  EXPECT_TRUE(index.Search("hello", false, 0).empty());
}

TEST(TrigramIndex, SizeLimitSkippedFoldersAndLinks) {
  TempTree outside, t;
  outside.Write("secret.txt", "needle\n");
  // Exactly kTrigramMaxFileBytes bytes: kept, since only larger files are left out.
  t.Write("exact.txt", "needle" + std::string(kTrigramMaxFileBytes - 6, ' '));
  t.Write("grow.txt", "needle\n");
  t.Write(".git/x.txt", "needle\n");
  t.Write("node_modules/y.txt", "needle\n");
  t.Write("z/.kolu/w.txt", "needle\n");
  // The link points outside the tree and the FIFO is not a regular file; neither may be indexed.
  t.Symlink(outside.Path("secret.txt"), "link.txt");
  t.Fifo("pipe.txt");
  TrigramIndex index(t.Root());
  index.Sync();
  auto paths = [&] {
    std::vector<std::string> out;
    for (const SearchHit& h : index.Search("needle", true, 0)) out.push_back(h.Path);
    return out;
  };
  EXPECT_EQ(paths(), (std::vector<std::string>{"exact.txt", "grow.txt"}));
  // One byte over the limit, so this Sync removes the earlier document.
  t.Write("grow.txt", "needle" + std::string(kTrigramMaxFileBytes - 5, ' '));
  auto [stats, err] = index.Sync();
  EXPECT_EQ(stats.RemovedFiles, 1);
  EXPECT_EQ(paths(), (std::vector<std::string>{"exact.txt"}));

  TempTree skipped_root;
  skipped_root.Write("node_modules/a.txt", "needle\n");
  // The root itself is named node_modules, so nothing under it is indexed.
  TrigramIndex inside(skipped_root.Path("node_modules"));
  inside.Sync();
  EXPECT_TRUE(inside.Search("needle", true, 0).empty());
}

TEST(TrigramIndex, SearchCaseOrderAndLimit) {
  TempTree t;
  t.Write("b/y.txt", "Foo\n");
  t.Write("a/x.txt", "foo foo\r\nFOO\nnone\nfoo\n");
  TrigramIndex index(t.Root());
  index.Sync();
  auto hits = index.Search("Foo", false, 0);
  // Three lines of a/x.txt and the single line of b/y.txt, with files in path order.
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].Path, "a/x.txt");
  EXPECT_EQ(hits[0].LineText, "foo foo");  // CR LF shown as LF
  EXPECT_EQ(std::make_tuple(hits[0].Line, hits[0].Column, hits[0].MatchStart, hits[0].MatchLen),
            std::make_tuple(1, 1, 0, 3));
  EXPECT_EQ(hits[3].Path, "b/y.txt");
  hits = index.Search("Foo", true, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Path, "b/y.txt");
  EXPECT_EQ(index.Search("foo", false, 2).size(), 2u);
  EXPECT_EQ(index.Search("fo", false, 0).size(), 4u);  // short queries check every document
  EXPECT_TRUE(index.Search("zzz", false, 0).empty());
  EXPECT_TRUE(index.Search("  ", false, 0).empty());
}

TEST(TrigramIndex, DigestIsOfTheBytesAsStored) {
  TempTree a, b;
  a.Write("f.txt", "x\r\ny\n");
  b.Write("f.txt", "x\ny\n");
  TrigramIndex ia(a.Root()), ib(b.Root());
  EXPECT_NE(ia.Sync().first.MerkleRoot, ib.Sync().first.MerkleRoot);
  EXPECT_EQ(ia.Search("x", true, 0)[0].LineText, "x");
}

TEST(TrigramIndex, CancelledSyncKeepsTheOldDigest) {
  TempTree t;
  t.Write("a.txt", "one\n");
  TrigramIndex index(t.Root());
  const std::string digest = index.Sync().first.MerkleRoot;
  t.Write("b.txt", "two\n");
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the walk begins, so the first entry ends it.
  auto [stats, err] = index.Sync(stop.get_token());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(base::kCanceled));
  // No digest is computed on cancellation, while the stored one stays.
  EXPECT_EQ(stats.MerkleRoot, "");
  EXPECT_EQ(index.MerkleRoot(), digest);
}

}  // namespace
}  // namespace kolu::explorer
