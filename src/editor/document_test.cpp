/*
 * Checks Manager::Open and the document load machinery against real files in a temporary folder.
 * It covers the 2 MB text cap and read-only truncation, binary detection, and refusal of FIFOs,
 * devices and folders without blocking. It also covers one document per canonical path, editor
 * settings and repathing, load generations, the cached line index, and PDF and image previews.
 * Each test builds its own Manager, so documents from one test cannot satisfy another. Error
 * checks compare exact messages, so rewording an editor error breaks these tests.
 */
#include "editor/document.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "base/testing/temp_dir.h"

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace kolu::editor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file whose first `text` bytes are text and whose tail up to `size` is a hole.
std::string LargeFile(const testutil::TempDir& dir, const std::string& name, size_t text, int64_t size) {
  // The 22-byte line is repeated past `text` and the head is then cut to exactly `text` bytes, so
  // each case hits its byte count precisely.
  std::string line = "0123456789 abcdefghij\n";
  std::string head;
  while (head.size() < text) head += line;
  head.resize(text);
  std::string path = dir.Write(name, head);
  if (size > static_cast<int64_t>(text)) fs::resize_file(path, static_cast<uintmax_t>(size));
  return path;
}

TEST(OpenTest, TextLimitAt2MBAndA200MBFileOpensInPartReadOnly) {
  testutil::TempDir dir;
  // exact.txt sits at kTextReadLimit and loads whole, and one-more.txt is one byte over and
  // truncates. huge.log has 3 MB of text in a 200 MB file, and only its first 2,000,000 bytes are
  // loaded.
  struct Case {
    const char* name;
    size_t text;
    int64_t size;
    bool truncated;
  } cases[] = {
      {"exact.txt", 2'000'000, 2'000'000, false},
      {"one-more.txt", 2'000'001, 2'000'001, true},
      {"huge.log", 3'000'000, 200LL * 1000 * 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    const std::string path = LargeFile(dir, c.name, c.text, c.size);
    const auto start = std::chrono::steady_clock::now();
    auto doc = m.Open(path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ((*doc)->TruncatedLargeFile, c.truncated);
    EXPECT_EQ((*doc)->State.read_only, c.truncated);
    EXPECT_EQ((*doc)->DiskByteCount, c.size);
    // A truncated buffer holds exactly kTextReadLimit bytes, while DiskByteCount still reports the
    // full size on disk.
    EXPECT_EQ((*doc)->Buffer->Current().Size(), c.truncated ? kTextReadLimit : c.text);
    EXPECT_FALSE((*doc)->Binary);
    if (c.truncated) {
      // A truncated document refuses Save. SaveAs fails too and must not leave a partial copy
      // behind.
      auto saved = m.Save(path);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Message(), "editor: truncated large file is read-only");
      auto as = m.SaveAs(path, dir.Join(std::string(c.name) + ".copy"));
      ASSERT_FALSE(as);
      EXPECT_FALSE(fs::exists(dir.Join(std::string(c.name) + ".copy")));
    }
    // Only the capped head is read, whatever the size on disk.
    EXPECT_LT(took, 2s);
  }
}

TEST(OpenTest, ZeroBytesMakeABinaryDocumentWithItsFirst16KiB) {
  testutil::TempDir dir;
  std::string bytes(100'000, 'x');
  // One zero byte at offset 10 is inside the 8192-byte window IsBinary scans. The 100,000-byte
  // file is therefore binary and keeps only kRawBytesKept (16384) raw bytes.
  bytes[10] = '\0';
  const std::string path = dir.Write("blob.dat", bytes);
  Manager m;
  auto doc = m.Open(path);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)->Binary);
  EXPECT_TRUE((*doc)->State.read_only);
  EXPECT_EQ((*doc)->RawBytes.size(), kRawBytesKept);
  EXPECT_TRUE((*doc)->Buffer->Current().Empty());
  EXPECT_EQ((*doc)->Telemetry.Encoding, "binary");
  auto saved = m.Save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "editor: binary file");
  auto reverted = m.Revert(path);
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().Message(), "editor: binary file");

  // An empty file has no zero byte, so it opens as text, not binary.
  auto empty = m.Open(dir.Write("empty.txt", ""));
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->Binary);
}

TEST(OpenTest, FifoDeviceAndFolderAreErrorsAndNeverBlock) {
  testutil::TempDir dir;
  const std::string fifo = dir.Join("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Manager m;
  // A plain open of a FIFO without a writer would wait for good.
  auto opened = std::async(std::launch::async, [&] { return m.Open(fifo); });
  ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
  auto r = opened.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kInvalidArgument)) << r.error().Message();

  auto dev = m.Open("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().Is(base::kInvalidArgument));

  // Refused by its name alone: opening a FIFO would already let a waiting writer go.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, fifo.c_str(), IN_OPEN), 0);
  EXPECT_FALSE(m.Open(fifo));
  char events[4096];
  // With IN_NONBLOCK and no queued IN_OPEN event, read returns -1. Any positive count would mean
  // Open touched the FIFO.
  EXPECT_LT(::read(in, events, sizeof events), 0) << "the FIFO was opened";
  ::close(in);

  auto folder = m.Open(dir.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "editor: path is a directory");

  auto missing = m.Open(dir.Join("nope.txt"));
  ASSERT_FALSE(missing);
  // A missing file keeps the system errno and registers no document.
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);
  EXPECT_TRUE(m.DirtyPaths().empty());
}

TEST(OpenTest, OneDocumentPerFileWhateverThePathSpelling) {
  testutil::TempDir dir;
  const std::string path = dir.Write("sub/a.go", "package a\n");
  // All four spellings (plain, "./", "link/..", and through the symlink) resolve to one canonical
  // path, so Open returns the same pointer.
  fs::create_symlink(dir.Join("sub"), dir.Join("link"));
  Manager m;
  auto a = m.Open(path);
  auto b = m.Open(dir.Join("sub/./a.go"));
  auto c = m.Open(dir.Join("link/../sub/a.go"));
  auto d = m.Open(dir.Join("link/a.go"));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());
  EXPECT_EQ(a->get(), d->get());
  EXPECT_EQ((*a)->Buffer->Language(), "Go");
  EXPECT_EQ((*a)->Title, "a.go");
  // Closing through the link spelling removes the canonical entry, so a second Close by the plain
  // path finds nothing.
  ASSERT_TRUE(m.Close(dir.Join("link/a.go")));
  EXPECT_EQ(m.Get(path), nullptr);
  auto closed = m.Close(path);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "editor: document not open");
}

TEST(ManagerTest, DirtyPathsRepathAndSettings) {
  testutil::TempDir dir;
  Manager m;
  // Font 15, soft wrap, tab 2 and insert_spaces=true reach documents opened afterwards as tab_size
  // 2 and kSpaces.
  m.ApplyEditorSettings(15, true, 2, true);
  auto a = m.Open(dir.Write("a.txt", "a"));
  auto b = m.Open(dir.Write("b.txt", "b"));
  auto c = m.Open(dir.Write("c.txt", "c"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->State.tab_size, 2);
  EXPECT_EQ((*a)->State.indent, EditorState::Indent::kSpaces);
  (*b)->Buffer->Insert(0, "x");
  (*a)->Buffer->Insert(0, "y");
  // b was edited first yet a is listed first: the paths come back ordered by path, not by edit
  // time.
  EXPECT_EQ(m.DirtyPaths(), (std::vector<std::string>{(*a)->Path, (*b)->Path}));
  // The new settings also reach already open documents: insert_spaces=false becomes kTabs.
  m.ApplyEditorSettings(0, false, 8, false);
  EXPECT_EQ((*c)->State.tab_size, 8);
  EXPECT_EQ((*c)->State.font_size, 15) << "a size of 0 leaves the font";
  EXPECT_EQ((*c)->State.indent, EditorState::Indent::kTabs);

  EXPECT_EQ(m.Repath((*a)->Path, (*b)->Path), nullptr) << "b.txt is held by another document";
  fs::rename(dir.Join("c.txt"), dir.Join("c.md"));
  // Repath moves the entry to the new key and retitles the document. It also picks the language
  // again from the new extension.
  auto moved = m.Repath(dir.Join("c.txt"), dir.Join("c.md"));
  ASSERT_EQ(moved, *c);
  EXPECT_EQ((*c)->Title, "c.md");
  EXPECT_EQ((*c)->Buffer->Language(), "Markdown");
  EXPECT_EQ(m.Get(dir.Join("c.txt")), nullptr);
  EXPECT_EQ(m.Get(dir.Join("c.md")), *c);
}

TEST(DocumentTest, LoadGenerationsDropStaleLoadsAndNeverOverwriteTyping) {
  testutil::TempDir dir;
  Manager m;
  auto doc = *m.Open(dir.Write("g.txt", "one"));
  // Two StartLoads yield two generations. Only the latest applies, and a second FinishLoad of it
  // is refused.
  const uint64_t first = doc->StartLoad();
  const uint64_t second = doc->StartLoad();
  EXPECT_FALSE(doc->FinishLoad(first, "stale", {}));
  EXPECT_TRUE(doc->FinishLoad(second, "two", {}));
  EXPECT_FALSE(doc->FinishLoad(second, "again", {})) << "a generation finishes once";
  EXPECT_EQ(doc->Buffer->Text(), "two");
  EXPECT_FALSE(doc->Buffer->Modified());
  const uint64_t third = doc->StartLoad();
  // Typing after StartLoad makes that load refuse, so the typed text survives.
  doc->Buffer->Insert(0, "typed ");
  EXPECT_FALSE(doc->FinishLoad(third, "disk", {}));
  EXPECT_EQ(doc->Buffer->Text(), "typed two");
  // Generation 0, which no StartLoad returned here, is refused as well.
  EXPECT_FALSE(doc->FinishLoad(0, "zero", {}));
}

TEST(DocumentTest, LineIndexIsCachedPerVersion) {
  testutil::TempDir dir;
  Manager m;
  auto doc = *m.Open(dir.Write("l.txt", "a\nb\n"));
  auto first = doc->LineIndex();
  // "a\nb\n" counts three lines, the last being the empty one after the final newline; inserting
  // "z\n" makes four.
  EXPECT_EQ(first->LineCount(), 3);
  EXPECT_EQ(doc->LineIndex(), first);
  doc->Buffer->Insert(0, "z\n");
  EXPECT_EQ(doc->LineIndex()->LineCount(), 4);
}

TEST(OpenTest, PdfPagesAndImages) {
  testutil::TempDir dir;
  // One "/Type /Pages" tree and three "/Type /Page" objects. The spaceless "/Type/Page" below is
  // not counted, so the expected count stays 3; the upper-case ".PDF" extension is still taken for
  // a PDF.
  std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Pages /Count 3 >>\n";
  for (int i = 0; i < 3; ++i) pdf += "2 0 obj << /Type /Page /Parent 1 0 R >>\n";
  pdf += "3 0 obj << /Type/Page >>\n";
  Manager m;
  auto doc = m.Open(dir.Write("doc.PDF", pdf));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)->IsPDF);
  EXPECT_TRUE((*doc)->Binary);
  EXPECT_EQ((*doc)->PDFPages, 3);
  EXPECT_EQ((*doc)->PDFBytes, static_cast<int64_t>(pdf.size()));

  // A PDF past the first few kilobytes is stamped by its whole content, so an
  // untouched one is not taken for changed on disk.
  const std::string long_pdf = pdf + std::string(64 * 1024, ' ') + "4 0 obj << /Type /Page >>\n";
  auto large = m.Open(dir.Write("big.pdf", long_pdf));
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)->PDFPages, 4);
  auto changed = m.CheckExternalModified((*large)->Path);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  std::string png;
  // 2×3 RGBA pixels make 24 bytes: the first is 255 and the rest are zero, matching the 24-byte
  // rgba check below.
  const unsigned char pixels[2 * 3 * 4] = {255};
  stbi_write_png_to_func(
      [](void* ctx, void* data, int n) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(n));
      },
      &png, 2, 3, 4, pixels, 8);
  auto img = m.Open(dir.Write("pic.png", png));
  ASSERT_TRUE(img);
  EXPECT_TRUE((*img)->IsImage);
  EXPECT_EQ((*img)->ImageWidth, 2);
  EXPECT_EQ((*img)->ImageHeight, 3);
  EXPECT_EQ((*img)->ImageFormat, "PNG");
  ASSERT_NE((*img)->ImageSrc, nullptr);
  EXPECT_EQ((*img)->ImageSrc->rgba.size(), 24u);

  // Undecodable image bytes still open as an image document, with ImageErr set and no decoded
  // source.
  auto bad = m.Open(dir.Write("bad.jpg", "not a jpeg"));
  ASSERT_TRUE(bad);
  EXPECT_TRUE((*bad)->IsImage);
  EXPECT_FALSE((*bad)->ImageErr.empty());
  EXPECT_EQ((*bad)->ImageSrc, nullptr);

  const std::string big = dir.Write("big.png", png);
  // One byte past kImageReadLimit is refused by the file size alone, before any decoding.
  fs::resize_file(big, kImageReadLimit + 1);
  auto over = m.Open(big);
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)->ImageErr, "image exceeds preview size limit");

  // A small file whose header claims 60,000 x 60,000 pixels is refused from the header alone.
  std::string bomb = png;
  // Offsets 16 and 20 are the IHDR width and height fields of a PNG. Both are set to the 60000 the
  // comment names, and the claimed width is still reported.
  for (size_t at : {size_t{16}, size_t{20}}) bomb.replace(at, 4, std::string("\x00\x00\xEA\x60", 4));
  auto claimed = m.Open(dir.Write("bomb.png", bomb));
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)->ImageErr, "image exceeds preview size limit");
  EXPECT_EQ((*claimed)->ImageSrc, nullptr);
  EXPECT_EQ((*claimed)->ImageWidth, 60000);
}

}  // namespace
}  // namespace kolu::editor
