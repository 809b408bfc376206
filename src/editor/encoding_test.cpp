/*
 * Checks that decoding picks an encoding by its mark, by strict UTF-8 or by the detected charset,
 * and that encoding the decoded text gives the input bytes back. It also checks that a charset
 * refuses a character it cannot hold, where binary detection stops looking, and how LineIndex maps
 * bytes, UTF-16 units and lines across CR, LF, CR LF and a surrogate pair.
 */
#include "editor/encoding.h"

#include <gtest/gtest.h>

#include "editor/line_index.h"

namespace kolu::editor {
namespace {

using namespace std::string_literals;

// One decoding expectation. An empty encoding leaves the detected name unchecked, and ok false
// skips the text and round-trip checks.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
  std::string encoding;
  bool ok;
};

TEST(EncodingTest, DecodesByMarkAndWritesTheSameBytesBack) {
  const DecodeCase cases[] = {
      {"utf16le", "\xFF\xFE\x41\x00"s, "A", "UTF-16 LE", true},
      {"utf16le odd length", "\xFF\xFE\x41"s, "", "UTF-16 LE", false},
      {"utf16be pair", "\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80", "UTF-16 BE", true},
      {"utf16le lone surrogate", "\xFF\xFE\x00\xD8\x41\x00"s, "", "UTF-16 LE", false},
      {"utf8 bom", "\xEF\xBB\xBFhi"s, "hi", "UTF-8 BOM", true},
      {"utf8 bom bad body", "\xEF\xBB\xBF\xC3"s, "", "UTF-8 BOM", false},
      {"plain utf8", "caf\xC3\xA9\r\n"s, "caf\xC3\xA9\r\n", "UTF-8", true},
      // Not UTF-8: a legacy charset (named by detection) that maps the byte both ways.
      {"single FF", "\xFF"s, "\xC3\xBF", "", true},
      {"empty", ""s, "", "UTF-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedText d = DecodeTextBytes(c.bytes);
    EXPECT_EQ(d.ok, c.ok);
    if (!c.encoding.empty()) {
      EXPECT_EQ(d.encoding, c.encoding);
    }
    if (!c.ok) continue;
    EXPECT_EQ(d.text, c.text);
    // Every case that decodes must re-encode to exactly its input bytes, mark included.
    auto back = EncodeTextBytes(d.text, d.encoding);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
  // Bytes taken as they are go back as they are.
  auto raw = EncodeTextBytes("\xFF"s, "UTF-8");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "\xFF"s);
}

TEST(EncodingTest, LegacyCharsetIsDetectedAndNeverWidensTheFile) {
  // Windows-1252 French: not UTF-8, decodes to é and back to the one byte E9.
  std::string latin;
  // Twenty copies of one French line in Windows-1252, where é is a lone E9 byte. Strict UTF-8
  // fails on those bytes, so detection has to name some other charset.
  for (int i = 0; i < 20; ++i) latin += "La caf\xE9 \xE0 c\xF4t\xE9 de l'\xE9glise, tr\xE8s r\xE9put\xE9\x65.\n";
  DecodedText d = DecodeTextBytes(latin);
  ASSERT_TRUE(d.ok) << d.encoding;
  EXPECT_NE(d.encoding, "UTF-8");
  EXPECT_NE(d.text.find("caf\xC3\xA9"), std::string::npos);
  auto back = EncodeTextBytes(d.text, d.encoding);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, latin);
  // A character the charset cannot hold is refused, not replaced by "?".
  auto cjk = EncodeTextBytes(d.text + "\xE4\xB8\xAD", d.encoding);
  ASSERT_FALSE(cjk);
  EXPECT_NE(cjk.error().Message().find("editor: text cannot be encoded as"), std::string::npos);
}

TEST(EncodingTest, BinaryDetectionLooksAtTheFirst8KiBUnlessUTF16) {
  // Index 8191 is the last of the first 8,192 bytes, so a zero there counts and a zero at index
  // 8192 does not.
  std::string at_8191(9000, 'a');
  at_8191[8191] = '\0';
  std::string at_8192(9000, 'a');
  at_8192[8192] = '\0';
  EXPECT_TRUE(IsBinary(at_8191));
  EXPECT_FALSE(IsBinary(at_8192));
  EXPECT_FALSE(IsBinary("\xFF\xFE\x41\x00\x42\x00"s)) << "UTF-16 with zero bytes is text";
  // After the LE mark the units are D800 and 0000; a high surrogate followed by a non-surrogate
  // fails strict UTF-16, so the zero bytes then make it binary.
  EXPECT_TRUE(IsBinary("\xFF\xFE\x00\xD8\x00\x00"s)) << "a lone surrogate is not UTF-16 text";
  EXPECT_FALSE(IsBinary(""));
}

TEST(LineIndexTest, LinesAndOffsets) {
  // Breaks are CR LF at bytes 1-2, a lone CR at 4 and LF at 6, giving starts 0, 3, 5 and 7, the
  // last being an empty fourth line. CR LF counts as two UTF-16 units, so the length stays 7.
  LineIndex idx("a\r\nb\rc\n");
  ASSERT_EQ(idx.LineCount(), 4);
  const int64_t starts[] = {0, 3, 5, 7};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idx.LineByteStart(i), starts[i]);
  EXPECT_EQ(idx.UTF16Len(), 7);
  EXPECT_EQ(idx.LineByteEnd(0), 1);

  LineIndex emoji("x\xF0\x9F\x98\x80y");
  EXPECT_EQ(emoji.UTF16Len(), 4);
  EXPECT_EQ(emoji.ByteLen(), 6);
  // UTF-16 offset 2 falls between the halves of the emoji's surrogate pair and maps to byte 1,
  // where the four-byte character starts.
  EXPECT_EQ(emoji.ByteForUTF16(2), 1) << "inside the surrogate pair";
  EXPECT_EQ(emoji.ByteForUTF16(3), 5);
  EXPECT_EQ(emoji.LineColForByte(5), (LineCol{1, 4}));
  EXPECT_EQ(emoji.UTF16ForByte(5), 3);

  LineIndex two("ab\ncd\n");
  EXPECT_EQ(two.LineRangeForSelection(3, 0), (LineRange{1, 1, 0, 3}));
  EXPECT_EQ(two.LineColForUTF16(4), (LineCol{2, 2}));

  LineIndex empty("");
  EXPECT_EQ(empty.LineCount(), 1);
  EXPECT_EQ(empty.LineColForByte(10), (LineCol{1, 1}));
  EXPECT_EQ(empty.ByteForUTF16(3), 0);
}

}  // namespace
}  // namespace kolu::editor
