/*
 * Checks the attachment conversion against real files in a temporary folder. Each test writes
 * files with the fixture's Put and hands their paths to ResolveSendAttachments,
 * ConvertQueuedAttachments or the loaders. It then compares the prompt text and the image parts
 * that come back. The cases cover the note format, files that fall back to a bare note, the size
 * caps, a prompt with no attachments, queued attachments, and pruning of the pasted-image folder.
 */
#include "app/agent/attach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "base/text.h"

namespace kolu::app {
namespace {

class AttachWireTest : public ::testing::Test {
 protected:
  // Writes the bytes under the temporary folder and returns the joined path, so a test can pass it
  // straight on as an attachment path.
  std::string Put(const std::string& name, const std::string& bytes) {
    dir_.Write(name, bytes);
    return dir_.Join(name);
  }
  testutil::TempDir dir_;
};

TEST_F(AttachWireTest, PromptThenNotesImagesAsPartsTextInFences) {
  // The upper-case ".PNG" extension still gives an image part, so the extension check ignores
  // case. The empty display name falls back to the file name "shot.PNG".
  const std::string png = Put("shot.PNG", "\x89PNG\r\n\x1a\n-data");
  const std::string notes = Put("notes.txt", "hi");
  auto got = ResolveSendAttachments("look", {{"", png}, {"notes.txt", notes}});
  // The order is the prompt, the image note, then the text file's note with its contents fenced,
  // each on its own line.
  EXPECT_EQ(got.Text, "look\n[image: shot.PNG]\n[attached file: notes.txt]\n```\nhi\n```");
  ASSERT_EQ(got.Images.size(), 1u);
  EXPECT_EQ(got.Images[0].Type, "image");
  EXPECT_EQ(got.Images[0].MIME, "image/png");
  EXPECT_EQ(got.Images[0].Data, base::Base64("\x89PNG\r\n\x1a\n-data"));
}

TEST_F(AttachWireTest, WhatIsNotAnImageOrTextLeavesItsNoteAlone) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string want;
  };
  // Each file here is neither a loadable image nor readable text. ".bmp" is not an accepted image
  // extension, the empty ".png" is below the 1-byte minimum, and the empty or zero-holding ".txt"
  // yields no text. Each keeps only its note.
  const std::vector<Case> cases = {
      {"bitmap with zero bytes", "pic.bmp", std::string("BM\0\0\0", 5), "[attached file: pic.bmp]"},
      {"empty image", "empty.png", "", "[attached file: empty.png]"},
      {"empty text", "empty.txt", "", "[attached file: empty.txt]"},
      {"zero byte in the text", "bin.txt", std::string("ab\0cd", 5), "[attached file: bin.txt]"},
  };
  for (const auto& c : cases) {
    auto got = ResolveSendAttachments("", {{"", Put(c.file, c.bytes)}});
    EXPECT_EQ(got.Text, c.want) << c.name;  // no leading line break without a prompt
    EXPECT_TRUE(got.Images.empty()) << c.name;
  }
  // A path that does not exist still gets a note, named after the path's file name.
  auto missing = ResolveSendAttachments("p", {{"", dir_.Join("gone.png")}});
  EXPECT_EQ(missing.Text, "p\n[attached file: gone.png]");
  // A FIFO named like a text file must not hang the send.
  const std::string fifo = dir_.Join("pipe.txt");
  // Nobody writes to this FIFO, so reading it as text would block forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ResolveSendAttachments("", {{"", fifo}}).Text, "[attached file: pipe.txt]");
  // The blank name " " falls back to the file name of the empty path, which is empty, so the note
  // ends in a bare space.
  auto blank = ResolveSendAttachments("", {{" ", ""}});
  EXPECT_EQ(blank.Text, "[attached file: ]");
}

TEST_F(AttachWireTest, SizeLimits) {
  // 40000 bytes is more than 32768, so the fence holds exactly the first kAttachTextMaxBytes
  // bytes.
  const std::string big_text(40000, 'x');
  auto text = ResolveSendAttachments("", {{"", Put("log.txt", big_text)}});
  EXPECT_EQ(text.Text, "[attached file: log.txt]\n```\n" + std::string(kAttachTextMaxBytes, 'x') + "\n```");
  // The bytes are not a real PNG, so only the extension and the size decide. Exactly 8 MiB loads,
  // and one byte more does not.
  EXPECT_TRUE(LoadImageAttachment(Put("max.png", std::string(kAttachImageMaxBytes, 'p'))).has_value());
  EXPECT_FALSE(LoadImageAttachment(Put("over.png", std::string(kAttachImageMaxBytes + 1, 'p'))).has_value());
}

TEST_F(AttachWireTest, WithoutAttachmentsThePromptKeepsItsBlanksAndQueuedOnesHaveNoPrompt) {
  // With no attachments, the leading and trailing blanks and the line break all survive.
  EXPECT_EQ(ResolveSendAttachments("  hi \n", {}).Text, "  hi \n");
  EXPECT_TRUE(ConvertQueuedAttachments({}).Text.empty());
  const std::string gif = Put("a.gif", "GIF89a");
  // A stored attachment is {path, name}. The note uses the stored name "anim.gif", not the file's
  // own name.
  auto queued = ConvertQueuedAttachments({{gif, "anim.gif"}});
  EXPECT_EQ(queued.Text, "[image: anim.gif]");
  ASSERT_EQ(queued.Images.size(), 1u);
  EXPECT_EQ(queued.Images[0].MIME, "image/gif");
}

// Old pasted images go; fresh ones, folders and what a link points at stay.
TEST_F(AttachWireTest, PruneRemovesOnlyOldFiles) {
  namespace fs = std::filesystem;
  // Times are taken from the file clock so they compare with the times the prune reads.
  const auto now = fs::file_time_type::clock::now();
  const std::string old_png = Put("pasted/old.png", "o");
  const std::string fresh_png = Put("pasted/fresh.png", "f");
  const std::string outside = Put("outside.png", "x");
  fs::create_directories(dir_.Join("pasted/sub"));
  fs::create_symlink(outside, dir_.Join("pasted/link.png"));
  // 200 hours is older than the 168-hour kPastedImageMaxAge. The folder is aged too, to show that
  // it stays, and so is the link's target, to show that the target is not reached through the
  // link.
  for (const std::string& p : {old_png, outside, dir_.Join("pasted/sub")})
    fs::last_write_time(p, now - std::chrono::hours(200));
  PrunePastedImages(dir_.Join("pasted"), now - kPastedImageMaxAge);
  EXPECT_FALSE(fs::exists(old_png));
  EXPECT_TRUE(fs::exists(fresh_png));
  EXPECT_TRUE(fs::exists(dir_.Join("pasted/sub")));
  EXPECT_TRUE(fs::is_symlink(dir_.Join("pasted/link.png")));
  EXPECT_TRUE(fs::exists(outside));
  // A folder that does not exist must not throw.
  PrunePastedImages(dir_.Join("missing"), now);  // no folder: nothing to do
}

}  // namespace
}  // namespace kolu::app
