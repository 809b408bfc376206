/*
 * Checks the write coalescer's skip and rewrite decisions, its path checks and its bounded memory,
 * together with the bounded JSON reader, the indented writer and canonical key ordering. Each test
 * works in its own TempDir. A counting TestWriter shows how many real writes reached each path.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentchat/store/errors.h"
#include "agentchat/store/json_io.h"
#include "agentchat/store/test_support.h"
#include "crypto/sha256.h"

namespace kolu::agentchat {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::TestWriter;
using testing::WriteRaw;

// The first call writes the canonical encoding, and the receipt's byte count and digest are
// checked against the file itself. A repeated call returns an equal receipt and performs no second
// write.
TEST(ChatStoreCoalescer, SkipsUnchangedBytesAndRewritesChangedOnes) {
  TempDir dir;
  TestWriter writer;
  AtomicWriteCoalescer c(writer.Func());
  const std::string path = dir / "doc.json";
  nlohmann::json doc = {{"b", 1}, {"a", "<x>"}};

  auto first = c.WriteIfChanged(path, doc);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ReadAll(path), "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n");  // byte-ordered keys, escapes, one LF
  EXPECT_EQ(first->ByteCount, static_cast<int64_t>(ReadAll(path).size()));
  EXPECT_EQ(first->SHA256, crypto::Sha256Hex(ReadAll(path)));

  auto second = c.WriteIfChanged(path, doc);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(writer.Writes(path), 1);

  // Another program changed the file but kept its size: the remembered digest still matches.
  WriteRaw(path, std::string(ReadAll(path).size() - 1, 'x') + "\n");
  // The remembered digest matches and the size is unchanged, so the coalescer never reads the
  // altered file and the write count stays at one.
  ASSERT_TRUE(c.WriteIfChanged(path, doc));
  EXPECT_EQ(writer.Writes(path), 1);
  // Changed size: read, hashed and rewritten.
  WriteRaw(path, "{}\n");
  // A file of "{}\n" is shorter than the encoding, so the size check fails and the document is
  // written a second time.
  ASSERT_TRUE(c.WriteIfChanged(path, doc));
  EXPECT_EQ(writer.Writes(path), 2);
}

// The file holds the exact canonical bytes before the coalescer exists, so the digest comparison
// on disk succeeds. Nothing is written, yet the path becomes remembered.
TEST(ChatStoreCoalescer, FileAlreadyHoldingTheBytesIsNotRewritten) {
  TempDir dir;
  TestWriter writer;
  const std::string path = dir / "doc.json";
  WriteRaw(path, "{\"k\":\"v\"}\n");
  AtomicWriteCoalescer c(writer.Func());
  auto r = c.WriteIfChanged(path, nlohmann::json{{"k", "v"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(writer.Writes(path), 0);
  EXPECT_TRUE(c.Remembers(path));
}

// Covered cases are a blank path, CR, LF and an embedded NUL; the three-argument string
// constructor keeps the NUL byte. The empty directory afterwards shows that no call reached the
// disk.
TEST(ChatStoreCoalescer, RefusesBadPathsWithoutTouchingDisk) {
  TempDir dir;
  AtomicWriteCoalescer c;
  for (std::string bad : {std::string("   "), dir / "a\nb", dir / "a\rb", dir / std::string("a\0b", 3)}) {
    auto r = c.WriteIfChanged(bad, nlohmann::json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrInvalidCoalescePath));
    EXPECT_TRUE(r.error().Message().starts_with("agentchat: invalid coalesce path \"")) << r.error().Message();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Names are written from p255 down to p000 so that the oldest entry is the largest key. Adding
// "zzz" to the full set of 256 evicts "p000", the smallest key, while "p255" stays remembered.
TEST(ChatStoreCoalescer, ForgetsTheFirstPathInByteOrderNotTheOldest) {
  TempDir dir;
  AtomicWriteCoalescer c(testing::FastWriteFile);
  // Written newest-name first, so byte order and age disagree.
  for (int i = 255; i >= 0; --i) ASSERT_TRUE(c.WriteIfChanged(dir / fmt::format("p{:03d}", i), nlohmann::json(i)));
  EXPECT_EQ(c.RememberedCount(), 256u);
  ASSERT_TRUE(c.WriteIfChanged(dir / "zzz", nlohmann::json(1)));
  EXPECT_EQ(c.RememberedCount(), 256u);
  EXPECT_FALSE(c.Remembers(dir / "p000"));
  EXPECT_TRUE(c.Remembers(dir / "p255"));
}

TEST(ChatStoreJsonFiles, ReadIsBoundedAndReportsEmptyAndMissing) {
  TempDir dir;
  nlohmann::json out;
  auto missing = ReadJSON(dir / "none.json", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);

  WriteRaw(dir / "empty.json", "");
  auto empty = ReadJSON(dir / "empty.json", out);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "agentchat: empty json");

  // The document is one bracket, 100 spaces and another bracket, 102 bytes in all. A limit of 102
  // accepts it, and 101 rejects it with kTooLarge.
  WriteRaw(dir / "big.json", "[" + std::string(100, ' ') + "]");
  EXPECT_TRUE(ReadJSON(dir / "big.json", out, 102));
  auto big = ReadJSON(dir / "big.json", out, 101);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(base::kTooLarge));
}

// Keys keep insertion order, z before a, in the two-space indented output with exactly one final
// line feed.
TEST(ChatStoreJsonFiles, WriteJSONIndentsTwoSpacesWithOneFinalLineFeed) {
  TempDir dir;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["z"] = 1;
  doc["a"] = nlohmann::ordered_json::array({"x"});
  ASSERT_TRUE(WriteJSON(dir / "d.json", doc));
  EXPECT_EQ(ReadAll(dir / "d.json"), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}\n");
}

// Sorting reaches objects nested inside arrays: the inner {"d":1,"c":2} comes out as
// {"c":2,"d":1}.
TEST(ChatStoreJsonFiles, CanonicalFormSortsNestedGenericMaps) {
  auto doc = nlohmann::json::parse(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":null})");
  EXPECT_EQ(CanonicalJSON(doc).dump(), R"({"a":null,"b":{"x":[{"c":2,"d":1}],"y":1}})");
}

}  // namespace
}  // namespace kolu::agentchat
