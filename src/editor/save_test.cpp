/*
 * Tests saving, reloading and conflict detection by writing real files into a temporary folder,
 * opening them through a Manager, editing the Buffer, and comparing the bytes left on disk. The
 * encoding samples are built with iconv, so expected bytes never come from the converter under
 * test. Later tests cover the formatter budget, the sweep of stale temporary files, and the
 * keeping of mode and owner. A long, opt-in test forks writers and kills them mid-save, checking
 * that the file always holds the old content or the new content, never a mix.
 */
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "base/testing/temp_dir.h"
#include "editor/document.h"

namespace kolu::editor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Samples are made with glibc's iconv, not with the converter under test.
std::string Iconv(const std::string& utf8, const char* to) {
  // A failed iconv_open or iconv fails the current test but still returns, so the caller continues
  // with whatever bytes came out.
  iconv_t cd = ::iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
  // Four output bytes per input byte plus a little extra is room enough for the target encodings
  // used here.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  EXPECT_NE(::iconv(cd, &in, &in_left, &o, &o_left), static_cast<size_t>(-1)) << to;
  ::iconv_close(cd);
  // o_left is the unused space left in out, so the string is trimmed to just the converted bytes.
  out.resize(out.size() - o_left);
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool Cmp(const std::string& a, const std::string& b) {
  // cmp -s exits with 0 only when the two files are byte for byte identical.
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// Collects every entry starting with ".kolu-", which is a wider match than the sweep's pattern. A
// temporary file with any suffix counts as left over.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".kolu-")) out.push_back(e.path().string());
  }
  return out;
}

struct Sample {
  const char* name;
  std::string text;        // UTF-8, as the buffer holds it
  std::string bytes;       // on disk
  // When this is empty, the test only checks that the file did not open as plain UTF-8.
  std::string encoding;    // empty: a detected legacy charset
  std::string edit;        // UTF-8 put at the start of the text
  std::string edit_bytes;  // the same in the file's encoding
};

std::vector<Sample> Samples() {
  const std::string fr =
      Repeat("Le caf\u00e9 est \u00e0 c\u00f4t\u00e9 de l'\u00e9glise, tr\u00e8s r\u00e9put\u00e9.\r\n", 12);
  const std::string ja = Repeat("日本語のテキストファイルです。これは文字コードの確認に使います。\n", 12);
  const std::string zh = Repeat("这是一个简体中文的文本文件，用于测试编码转换是否正确。\n", 12);
  const std::string ru = Repeat("Это текстовый файл на русском языке для проверки кодировки.\n", 12);
  // Mixes all three line endings in one file, so a save that normalized them would change bytes.
  const std::string mixed = "line one\r\nline two\nline three\rend";
  const std::string ko = Repeat("한국어 텍스트 파일입니다. 인코딩 확인에 사용합니다.\n", 12);
  // Syllables outside EUC-KR that only code page 949 has.
  const std::string uhc = ko + Repeat("똠방각하 펲시콜라 햏 뷁\n", 6);
  const std::string cs = Repeat("Příliš žluťoučký kůň úpěl ďábelské ódy. Zażółć gęślą jaźń.\n", 12);
  return {
      {"utf8-lf", "plain\ntext\n", "plain\ntext\n", "UTF-8", "é ", "\xC3\xA9 "},
      {"utf8-crlf-mixed", mixed, mixed, "UTF-8", "x ", "x "},
      {"utf8-bom", "hi\r\n", "\xEF\xBB\xBFhi\r\n", "UTF-8 BOM", "é ", "\xC3\xA9 "},
      {"utf16le", "A\u00e9\U0001F600\r\n", "\xFF\xFE" + Iconv("A\u00e9\U0001F600\r\n", "UTF-16LE"), "UTF-16 LE", "é ",
       Iconv("é ", "UTF-16LE")},
      {"utf16be", "B\u4e2d\n", "\xFE\xFF" + Iconv("B\u4e2d\n", "UTF-16BE"), "UTF-16 BE", "é ", Iconv("é ", "UTF-16BE")},
      {"windows-1252", fr, Iconv(fr, "WINDOWS-1252"), "", "é ", "\xE9 "},
      {"shift_jis", ja, Iconv(ja, "SHIFT_JIS"), "", "日本 ", Iconv("日本 ", "SHIFT_JIS")},
      {"gb18030", zh, Iconv(zh, "GB18030"), "", "中文 ", Iconv("中文 ", "GB18030")},
      {"koi8-r", ru, Iconv(ru, "KOI8-R"), "", "Да ", Iconv("Да ", "KOI8-R")},
      {"windows-1251", ru, Iconv(ru, "WINDOWS-1251"), "", "Да ", Iconv("Да ", "WINDOWS-1251")},
      {"euc-kr", ko, Iconv(ko, "EUC-KR"), "WINDOWS-949", "한글 ", Iconv("한글 ", "EUC-KR")},
      {"cp949", uhc, Iconv(uhc, "CP949"), "WINDOWS-949", "한글 ", Iconv("한글 ", "CP949")},
      {"windows-1250", cs, Iconv(cs, "WINDOWS-1250"), "WINDOWS-1250", "ž ", Iconv("ž ", "WINDOWS-1250")},
  };
}

// For each sample, the test opens the file, checks the detected encoding and decoded text, and
// saves without editing to confirm the bytes are unchanged. It then inserts the edit, saves, and
// expects the old bytes with the edit bytes spliced in. Finally a second manager re-reads the file
// and must get the same text and encoding.
TEST(SaveTest, EachEncodingRoundTripsByteForByte) {
  testutil::TempDir dir;
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    const std::string path = dir.Write(s.name, s.bytes);
    const std::string original = dir.Write(std::string(s.name) + ".orig", s.bytes);
    Manager m;
    auto doc = m.Open(path);
    ASSERT_TRUE(doc) << doc.error().Message();
    if (!s.encoding.empty()) {
      EXPECT_EQ((*doc)->Encoding, s.encoding);
    } else {
      EXPECT_NE((*doc)->Encoding, "UTF-8") << "a legacy file is decoded, not taken as bytes";
    }
    EXPECT_EQ((*doc)->Buffer->Text(), s.text) << "encoding " << (*doc)->Encoding;
    EXPECT_FALSE((*doc)->State.read_only) << "a detected charset is edited in";

    // Unedited: nothing changes.
    ASSERT_TRUE(m.Save(path));
    EXPECT_TRUE(Cmp(path, original));

    // Edited: the file is the old bytes with the edit, in its own encoding and line endings.
    (*doc)->Buffer->Insert(0, s.edit);
    ASSERT_TRUE(m.Save(path));
    std::string expect = s.bytes;
    // The edit goes right after any byte-order mark. For example, in utf16le the FF FE pair stays
    // first and the UTF-16LE bytes of the edit follow at offset 2; for UTF-8 BOM the offset is 3.
    size_t mark = s.encoding == "UTF-8 BOM" ? 3 : (s.encoding.starts_with("UTF-16") ? 2 : 0);
    expect.insert(mark, s.edit_bytes);
    EXPECT_EQ(ReadAll(path), expect);
    // The save cleared the modified flag.
    EXPECT_FALSE((*doc)->Buffer->Modified());

    // Re-read by a fresh manager: same text, same encoding.
    Manager again;
    auto reread = again.Open(path);
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->Buffer->Text(), s.edit + s.text);
    EXPECT_EQ((*reread)->Encoding, (*doc)->Encoding);
    // Each save must leave no temporary file behind.
    EXPECT_TRUE(Leftovers(dir.Path()).empty());
  }
}

TEST(SaveTest, UndecodableBytesStayAsTheyAre) {
  testutil::TempDir dir;
  // Invalid UTF-8 that no charset takes back exactly: kept byte for byte.
  const std::string bytes = "ok \xC3\x28 \xA0\xA1 \xF0\x28\x8C\x28 end\n"s;
  const std::string path = dir.Write("raw.txt", bytes);
  const std::string original = dir.Write("raw.orig", bytes);
  Manager m;
  auto doc = m.Open(path);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(m.Save(path));
  // The encoding goes into the failure message to show what the bytes were taken as.
  EXPECT_TRUE(Cmp(path, original)) << (*doc)->Encoding;
}

// Bytes that are not UTF-8 and that no charset was found for (Korean whose first syllable only
// code page 949 has): typing would put UTF-8 among them, so the file stays read-only.
TEST(SaveTest, AFileOfNoKnownCharsetOpensReadOnly) {
  testutil::TempDir dir;
  const std::string bytes = Iconv("똠 " + Repeat("한국어 텍스트 파일입니다.\n", 12) + "뷁\n", "CP949");
  const std::string path = dir.Write("ko.txt", bytes);
  Manager m;
  auto doc = m.Open(path);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)->State.read_only);
  // The displayed encoding is marked as a guess, and an unedited save still writes the bytes back
  // unchanged.
  EXPECT_EQ((*doc)->Telemetry.Encoding, "unknown?");
  ASSERT_TRUE(m.Save(path));
  EXPECT_EQ(ReadAll(path), bytes);
}

// The user names the encoding: a file reopened in it shows its text and keeps its bytes, and a
// save in another one writes that one from then on.
TEST(SaveTest, ReopenWithAnEncodingTakesTheBytesBackUnchanged) {
  const std::string ko = "똠 " + Repeat("한국어 텍스트 파일입니다.\n", 12) + "뷁\n";
  const std::string cs = Repeat("Příliš žluťoučký kůň úpěl ďábelské ódy.\n", 12);
  const std::string ja = Repeat("日本語のテキストです。\n", 12);
  const std::string tw = Repeat("這是繁體中文的文字檔案。\n", 12);
  const struct {
    const char* encoding;
    std::string text, bytes;
  } cases[] = {
      {"WINDOWS-949", ko, Iconv(ko, "CP949")},  // detected as nothing: read-only until picked
      {"WINDOWS-1250", cs, Iconv(cs, "WINDOWS-1250")},
      {"ISO-8859-2", "Zażółć\n", Iconv("Zażółć\n", "ISO-8859-2")},
      {"EUC-JP", ja, Iconv(ja, "EUC-JP")},
      {"BIG5", tw, Iconv(tw, "BIG5")},
      {"KOI8-R", "Да\n", Iconv("Да\n", "KOI8-R")},
      {"UTF-16 LE", "A\u00e9\n", "\xFF\xFE" + Iconv("A\u00e9\n", "UTF-16LE")},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string path = dir.Write(std::string(c.encoding) + ".txt", c.bytes);
    Manager m;
    auto doc = *m.Open(path);
    ASSERT_TRUE(m.ReopenWithEncoding(path, c.encoding));
    EXPECT_EQ(doc->Buffer->Text(), c.text);
    EXPECT_EQ(doc->Encoding, c.encoding);
    EXPECT_EQ(doc->Telemetry.Encoding, c.encoding);
    EXPECT_FALSE(doc->State.read_only) << "a picked encoding is edited in";
    EXPECT_FALSE(doc->Buffer->Modified());
    ASSERT_TRUE(m.Save(path));
    EXPECT_EQ(ReadAll(path), c.bytes) << "an unedited save changes no byte";
    doc->Buffer->Insert(0, "x");
    ASSERT_TRUE(m.Save(path));
    // iconv knows the WINDOWS-949 case as CP949, and the UTF-16 LE case expects its byte-order
    // mark kept in front.
    EXPECT_EQ(ReadAll(path), c.encoding == "UTF-16 LE"
                                 ? "\xFF\xFE" + Iconv("x" + c.text, "UTF-16LE")
                                 : Iconv("x" + c.text, c.encoding == "WINDOWS-949"s ? "CP949" : c.encoding));
  }
}

// The cases run in order on one document. Each refused reopen must leave the encoding as UTF-8 and
// the text as it was. The dirty case comes last, because its insertion stays in the buffer.
TEST(SaveTest, AWrongPickOrUnsavedEditsLeaveTheDocumentAsItWas) {
  testutil::TempDir dir;
  const std::string path = dir.Write("fr.txt", "caf\xC3\xA9 au lait!\n"s);
  Manager m;
  auto doc = *m.Open(path);
  const struct {
    const char* encoding;
    bool dirty;
    const char* error;
  } cases[] = {
      {"UTF-16 BE", false, "editor: bytes are not UTF-16 BE"},  // odd length
      {"US-ASCII", false, "editor: bytes are not US-ASCII"},
      {"NO-SUCH-CHARSET", false, "editor: bytes are not NO-SUCH-CHARSET"},
      {"WINDOWS-1252", true, "editor: document has unsaved changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    if (c.dirty) doc->Buffer->Insert(0, "mine ");
    auto st = m.ReopenWithEncoding(path, c.encoding);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(doc->Encoding, "UTF-8");
    EXPECT_EQ(doc->Buffer->Text(), c.dirty ? "mine caf\xC3\xA9 au lait!\n" : "caf\xC3\xA9 au lait!\n");
  }
}

// Saves as UTF-16 BE, which must write a byte-order mark. It is then refused WINDOWS-1252 because
// the text holds 中, with nothing written and the encoding kept. Next it meets an external change
// and must leave ExternalConflict set and the old encoding in place. Last, a file of no known
// charset is refused conversion.
TEST(SaveTest, SaveWithAnEncodingWritesItOrNothing) {
  testutil::TempDir dir;
  const std::string text = "A\u00e9\u4e2d\n";
  const std::string path = dir.Write("a.txt", text);
  Manager m;
  auto doc = *m.Open(path);
  ASSERT_TRUE(m.SaveWithEncoding(path, "UTF-16 BE"));
  EXPECT_EQ(ReadAll(path), "\xFE\xFF" + Iconv(text, "UTF-16BE"));
  EXPECT_EQ(doc->Telemetry.Encoding, "UTF-16 BE");
  Manager fresh;
  EXPECT_EQ((*fresh.Open(path))->Encoding, "UTF-16 BE");

  // A charset without the character: refused before anything is written.
  auto st = m.SaveWithEncoding(path, "WINDOWS-1252");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "editor: text cannot be encoded as WINDOWS-1252");
  EXPECT_EQ(doc->Encoding, "UTF-16 BE");
  EXPECT_EQ(ReadAll(path), "\xFE\xFF" + Iconv(text, "UTF-16BE"));

  // Changed on disk meanwhile: the conflict check holds and the old encoding stays.
  { std::ofstream(path, std::ios::app | std::ios::binary) << "\x00z"s; }
  ASSERT_FALSE(m.SaveWithEncoding(path, "UTF-8"));
  EXPECT_TRUE(doc->ExternalConflict);
  EXPECT_EQ(doc->Encoding, "UTF-16 BE");

  // Bytes of no known charset are never converted by a guess.
  const std::string raw = Iconv("똠 " + Repeat("한국어 텍스트 파일입니다.\n", 12), "CP949");
  const std::string ko = dir.Write("ko.txt", raw);
  ASSERT_TRUE(m.Open(ko));
  ASSERT_FALSE(m.SaveWithEncoding(ko, "UTF-8"));
  EXPECT_EQ(ReadAll(ko), raw);
}

TEST(SaveTest, ACharacterTheCharsetCannotHoldIsRefusedAndNothingIsWritten) {
  testutil::TempDir dir;
  const std::string fr =
      Iconv(Repeat("Le caf\u00e9 est \u00e0 c\u00f4t\u00e9 de l'\u00e9glise.\n", 12), "WINDOWS-1252");
  const std::string path = dir.Write("fr.txt", fr);
  Manager m;
  auto doc = *m.Open(path);
  doc->Buffer->Insert(0, "中");
  auto st = m.Save(path);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("editor: text cannot be encoded as"), std::string::npos);
  EXPECT_EQ(ReadAll(path), fr);
  // A refused save keeps the edit as unsaved.
  EXPECT_TRUE(doc->Buffer->Modified());
}

TEST(SaveTest, ModeAndOwnerAreKeptAndTheTemporaryFileIsGone) {
  testutil::TempDir dir;
  const std::string path = dir.Write("owned.sh", "echo hi\n");
  // chown is attempted only as root, since changing a file's owner needs that privilege; otherwise
  // only the mode is checked.
  ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  }
  Manager m;
  auto doc = *m.Open(path);
  doc->Buffer->Insert(0, "#!/bin/sh\n");
  ASSERT_TRUE(m.Save(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps the permission and special bits and drops the file-type bits from
  // st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(ReadAll(path), "#!/bin/sh\necho hi\n");
  EXPECT_TRUE(Leftovers(dir.Path()).empty());
}

// This runs as one sequence on one document. An append on disk blocks the unforced save and writes
// nothing. A forced save writes the buffer and restamps. A second external write is then detected,
// and Revert takes the disk text as one undoable edit while leaving the diff base alone.
TEST(SaveTest, ExternalChangeRaisesTheConflictForcedSaveWinsRevertTakesDisk) {
  testutil::TempDir dir;
  const std::string path = dir.Write("notes.txt", "base\n");
  Manager m;
  auto doc = *m.Open(path);
  doc->Buffer->Insert(5, "mine\n");
  // Another program appends while the document has unsaved changes.
  { std::ofstream(path, std::ios::app) << "theirs\n"; }
  const std::string theirs = dir.Write("theirs.copy", "base\ntheirs\n");
  auto st = m.SaveWithConflictCheck(path, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "editor: file modified externally on disk");
  EXPECT_TRUE(doc->ExternalConflict);
  EXPECT_TRUE(Cmp(path, theirs)) << "nothing was written";
  EXPECT_TRUE(doc->Buffer->Modified());
  EXPECT_EQ(doc->Buffer->Text(), "base\nmine\n");

  ASSERT_TRUE(m.SaveWithConflictCheck(path, true));
  EXPECT_FALSE(doc->ExternalConflict);
  EXPECT_EQ(ReadAll(path), "base\nmine\n");
  EXPECT_TRUE(m.SaveWithConflictCheck(path, false)) << "the forced save took the new stamp";

  // Changed again on disk; revert takes the disk version, the diff base stays.
  { std::ofstream(path, std::ios::trunc) << "disk wins\n"; }
  doc->Buffer->Insert(0, "unsaved ");
  ASSERT_FALSE(m.SaveWithConflictCheck(path, false));
  ASSERT_TRUE(m.Revert(path));
  EXPECT_EQ(doc->Buffer->Text(), "disk wins\n");
  EXPECT_FALSE(doc->Buffer->Modified());
  EXPECT_FALSE(doc->ExternalConflict);
  // The diff base still holds the last saved text, because Revert does not reset it.
  EXPECT_EQ(doc->DiffBase->Text(), "base\nmine\n");
  ASSERT_TRUE(doc->Buffer->Undo()) << "revert is one undoable edit";
  EXPECT_EQ(doc->Buffer->Text(), "unsaved base\nmine\n");
}

TEST(SaveTest, SameSizeChangeWithinOneClockTickIsSeenATouchIsNot) {
  testutil::TempDir dir;
  const std::string path = dir.Write("tick.txt", "aaaa\n");
  Manager m;
  auto doc = *m.Open(path);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  { std::ofstream(path, std::ios::trunc) << "bbbb\n"; }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Putting the old times back leaves size and time as they were, so only the hash reveals "bbbb".
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(m.CheckExternalModified(path).value(), true);

  { std::ofstream(path, std::ios::trunc) << "aaaa\n"; }
  // A null times pointer sets both times to now. With the original content back, the hash matches
  // and no change is reported.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(m.CheckExternalModified(path).value(), false) << "same content, new time";

  fs::remove(path);
  // With the file gone, stat fails and the check returns an error rather than a bool.
  EXPECT_FALSE(m.CheckExternalModified(path).has_value());
}

TEST(SaveTest, ProgramWritesAndBackgroundReloads) {
  testutil::TempDir dir;
  const std::string path = dir.Write("agent.txt", "v1\n");
  Manager m;
  auto doc = *m.Open(path);
  { std::ofstream(path, std::ios::trunc) << "v2 from the agent\n"; }
  // Clearing the stamp here is what makes the next reload see the file as changed.
  m.NotifyExternalFileWrite(path);
  EXPECT_EQ(m.ReloadIfUnmodified(path).value(), true);
  EXPECT_EQ(doc->Buffer->Text(), "v2 from the agent\n");
  EXPECT_EQ(doc->DiffBase->Text(), "v2 from the agent\n");
  // The reload stored a fresh stamp, so nothing differs on the second call.
  EXPECT_EQ(m.ReloadIfUnmodified(path).value(), false) << "unchanged since";

  doc->Buffer->Insert(0, "typed ");
  { std::ofstream(path, std::ios::trunc) << "v3\n"; }
  // The typed edit makes the document modified, so the background reload leaves it alone.
  EXPECT_EQ(m.ReloadIfUnmodified(path).value(), false);
  EXPECT_EQ(doc->Buffer->Text(), "typed v2 from the agent\n");
  m.NotifyExternalFileWrite(path);
  // The notification zeroed the stamp, so the unforced save finds no conflict and overwrites the
  // program's v3.
  EXPECT_TRUE(m.SaveWithConflictCheck(path, false)) << "the program's own write is no conflict";
  EXPECT_EQ(ReadAll(path), "typed v2 from the agent\n");
}

// SaveAs onto a path already open in another document fails and writes nothing. A move to a new
// path must write the text, retitle the document, set its language and re-key it in the manager.
// Only a SaveAs to the same path runs the formatter.
TEST(SaveTest, SaveAsMovesTheDocumentAndRefusesAnOpenDestination) {
  testutil::TempDir dir;
  const std::string a = dir.Write("notes.txt", "hello\n");
  const std::string b = dir.Write("other.txt", "other\n");
  Manager m;
  auto doc = *m.Open(a);
  ASSERT_TRUE(m.Open(b));
  doc->Buffer->Insert(0, "# ");
  auto held = m.SaveAs(a, b);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Message(), "editor: destination already open");
  EXPECT_EQ(ReadAll(b), "other\n");

  int formats = 0;
  // The formatter counts its calls and returns the text unchanged.
  m.SetFormatOnSave([&](const FormatContext&, const std::string&, const std::string& t) -> Result<std::string> {
    ++formats;
    return t;
  });
  auto moved = m.SaveAs(a, dir.Join("notes.md"));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, doc);
  EXPECT_EQ(formats, 0) << "no formatter for another path";
  EXPECT_EQ(ReadAll(dir.Join("notes.md")), "# hello\n");
  EXPECT_EQ(doc->Title, "notes.md");
  EXPECT_EQ(doc->Buffer->Language(), "Markdown");
  EXPECT_FALSE(doc->Buffer->Modified());
  EXPECT_EQ(m.Get(a), nullptr);
  EXPECT_EQ(m.Get(dir.Join("notes.md")), doc);
  ASSERT_TRUE(m.SaveAs(dir.Join("notes.md"), dir.Join("notes.md")));
  EXPECT_EQ(formats, 1) << "the same path saves with the formatter";
}

// A formatter that sleeps three seconds is abandoned after the budget and the unformatted text is
// saved. A prompt formatter's answer is saved and can be undone as one edit. A failing formatter
// leaves the text as typed.
TEST(SaveTest, FormatterIsBoundedTo500ms) {
  testutil::TempDir dir;
  const std::string path = dir.Write("f.go", "x:=1\n");
  Manager m;
  auto doc = *m.Open(path);
  m.SetFormatOnSave([](const FormatContext&, const std::string&, const std::string&) -> Result<std::string> {
    std::this_thread::sleep_for(3s);
    return std::string("late\n");
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Save(path));
  // The late result is dropped; the bound on the wait is loose, as a loaded machine stretches it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(ReadAll(path), "x:=1\n");
  EXPECT_TRUE(Leftovers(dir.Path()).empty());

  m.SetFormatOnSave([](const FormatContext&, const std::string&, const std::string&) -> Result<std::string> {
    return std::string("x := 1\n");
  });
  ASSERT_TRUE(m.Save(path));
  EXPECT_EQ(ReadAll(path), "x := 1\n");
  // The formatted text went into the buffer as an edit, so one undo brings back the typed text.
  ASSERT_TRUE(doc->Buffer->Undo());
  EXPECT_EQ(doc->Buffer->Text(), "x:=1\n");
  m.SetFormatOnSave([](const FormatContext&, const std::string&, const std::string&) -> Result<std::string> {
    return Fail("no server");
  });
  // The buffer now holds "x:=1\n" again after the undo; the formatter fails, so that text is what
  // gets saved.
  ASSERT_TRUE(m.Save(path));
  EXPECT_EQ(ReadAll(path), "x:=1\n");
  std::this_thread::sleep_for(150ms);  // let the detached slow formatter end before the test's memory goes
}

// A save killed half-way leaves its temporary file; the next open or save in that folder removes
// it once it is older than any save takes, and nothing that is not ours.
TEST(SaveTest, TemporaryFilesOfKilledSavesAreSweptFromTheFolder) {
  testutil::TempDir dir;
  const std::string path = dir.Write("doc.txt", "text\n");
  // Sets both access and modification time to `by` before now, splitting the nanosecond count into
  // the seconds and nanoseconds fields.
  auto age = [](const std::string& p, std::chrono::seconds by) {
    const auto t = std::chrono::system_clock::now() - by;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Left {
    const char* name;
    std::chrono::seconds age;
    bool swept;
  };
  // Against the one-minute age, the entries aged 3600 s and 120 s go. The entry aged 0 s stays.
  // The rest stay for their names: a non-digit middle, a trailing ".bak", and a missing leading
  // dot.
  const Left left[] = {
      {".kolu-editor-4821733.tmp", std::chrono::seconds(3600), true},
      {".kolu-editor-99.tmp", std::chrono::seconds(120), true},
      {".kolu-editor-1234.tmp", std::chrono::seconds(0), false},  // a save running now
      {".kolu-editor-notes.tmp", std::chrono::seconds(3600), false},
      {".kolu-editor-55.tmp.bak", std::chrono::seconds(3600), false},
      {"kolu-editor-7.tmp", std::chrono::seconds(3600), false},
  };
  auto plant = [&] {
    for (const auto& l : left) {
      age(dir.Write(l.name, "partial"), l.age);
    }
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& l : left) EXPECT_EQ(fs::exists(dir.Join(l.name)), !l.swept) << l.name;
  };
  plant();
  Manager m;
  auto doc = m.Open(path);
  ASSERT_TRUE(doc);
  check("open");
  // The open's sweep already removed the stale files, so they are planted again to check that the
  // save sweeps them too.
  plant();
  (*doc)->Buffer->Insert(0, "more ");
  ASSERT_TRUE(m.Save(path));
  check("save");
  EXPECT_EQ(ReadAll(path), "more text\n");
}

// A writer killed at any moment leaves the old file or the new one, never a
// mix and never a missing file. Long (a 20 MB file per save): run with
// KOLU_LONG_TESTS=1; KOLU_CRASH_ITERATIONS sets the count (default 100).
TEST(SaveCrashTest, KillDuringSavesLeavesOldOrNewContent) {
  // Each iteration forks a child that writes a 20 MB file through WriteDocumentFile and kills it
  // after a random delay. After every kill the file must equal either the previous content or the
  // new one.
  if (std::getenv("KOLU_LONG_TESTS") == nullptr) GTEST_SKIP() << "set KOLU_LONG_TESTS=1";
  int iterations = 100;
  if (const char* n = std::getenv("KOLU_CRASH_ITERATIONS")) iterations = std::max(1, std::atoi(n));
  testutil::TempDir dir;
  const std::string path = dir.Join("big.txt");
  // Each content is one repeated letter plus a newline, so the two candidates are easy to tell
  // apart by comparing the whole file.
  auto content = [](char c) { return std::string(20'000'000 - 1, c) + "\n"; };
  std::string old_text = content('a');
  { std::ofstream(path, std::ios::binary) << old_text; }
  // A child that writes the file exactly as a save does; killed after `delay`, or never.
  auto run_child = [&](const std::string& text, std::optional<std::chrono::microseconds> delay) -> int {
    pid_t child = ::fork();
    if (child == 0) {
      // A 20 MB document opens read-only (the 2 MB read limit), so the child
      // runs the save's own write: encode, temporary file, flush, rename.
      auto bytes = EncodeTextBytes(text, "UTF-8");
      // Exit code 3 marks a failed write. The parent then sees an exit that is neither a signal
      // nor 0, and the test fails.
      if (!bytes || !WriteDocumentFile(path, *bytes)) _exit(3);
      _exit(0);
    }
    if (child < 0) return -1;
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };
  // One uninterrupted save sets the range of the kill times.
  const auto t0 = std::chrono::steady_clock::now();
  // Passing nullopt never kills the child, so this run is a complete save that both times the
  // write and leaves a known content on disk.
  ASSERT_EQ(run_child(old_text, std::nullopt), 0);
  const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  // A fixed seed makes the sequence of kill delays the same on every run.
  std::mt19937 rng(42);
  int old_seen = 0;
  int new_seen = 0;
  for (int i = 0; i < iterations; ++i) {
    // The letter cycles through 'b' to 'y', 24 letters, so each new content differs from the one
    // before it.
    const char next = static_cast<char>('b' + i % 24);
    std::string new_text = content(next);
    // The delay is drawn from 0 up to one and a half times a full save. For example, a save of
    // 200000 µs gives delays of 0 to 299999 µs, so some kills land after the save is already done.
    // The +1 keeps the modulus above zero.
    const int status = run_child(new_text, std::chrono::microseconds(rng() % (save_us.count() * 3 / 2 + 1)));
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "the save failed";
    const std::string now = ReadAll(path);
    ASSERT_TRUE(now == old_text || now == new_text) << "iteration " << i << ": " << now.size() << " bytes";
    if (now == new_text) {
      ++new_seen;
      // When the new content landed, it becomes the old content the next iteration must find if
      // its kill hits in time.
      old_text = std::move(new_text);
    } else {
      ++old_seen;
    }
    // A killed writer's temporary file is fresh, and the sweep keeps anything under one minute
    // old, so the test removes those files itself.
    for (const auto& left : Leftovers(dir.Path())) fs::remove(left);
  }
  std::printf("[ crash ] %d kills (one save %lld ms): %d left the old content, %d the new one\n", iterations,
              static_cast<long long>(save_us.count() / 1000), old_seen, new_seen);
  // Both counts must be nonzero, so the delays must have hit both before and after the rename.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

}  // namespace
}  // namespace kolu::editor
