/*
 * Checks mention scanning, resolution in a temporary workspace holding a link to a file outside
 * it, the shared excerpt budget, and dynamic kinds answered by recording callbacks.
 */
#include "agentchat/context/mentions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.h"

namespace kolu::agentchat::context {
namespace {

std::vector<std::string> Rels(std::string_view prompt) {
  std::vector<std::string> out;
  for (const auto& s : FindMentionSpans(prompt)) out.push_back(s.kind + ":" + s.rel);
  return out;
}

TEST(Mentions, Spans) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Rels("mail me@x.com or (@src/app.ts) and see @README.md."), (V{"file:src/app.ts", "file:README.md."}));
  // Dropped: a lone "@", the bare "@file", "@///" which is only slashes, and "@a+b" which has no
  // path character and is no bare word.
  EXPECT_EQ(Rels("@src/ @src\\ @folder:lib @file:a.txt @ @file @/// @a+b"),
            (V{"folder:src/", "folder:src\\", "folder:lib", "file:a.txt"}));
  // A fullwidth comma is no letter, so the first '@' is a mention; 文 is one, so the second reads
  // as an email.
  EXPECT_EQ(Rels("看看，@README.md 和 文@x.md"), (V{"file:README.md"}));
}

class MentionFixture : public ::testing::Test {
 protected:
  testutil::TempDir ws_{"kolu-mentions"}, outside_{"kolu-outside"};
};

TEST_F(MentionFixture, FilesFoldersAndContainment) {
  ws_.Write("notes/a.md", "alpha");
  ws_.Write("src/app.ts", "const key = \"sk-proj-AbCdEf123456\";\n");
  ws_.Write(".env", "DB_URL=postgres://u:p@h/db\n");
  ws_.Write("blob.bin", std::string("ab\0cd", 5));
  outside_.Write("secret.txt", "outside");
  std::filesystem::create_symlink(outside_.Join("secret.txt"), ws_.Join("link.txt"));

  auto got = ResolveMentions(ws_.Path(),
                             "@notes @handle @src/app.ts @.env @missing.txt @../x @link.txt "
                             "@folder:src/app.ts @file:notes @blob.bin @" +
                                 outside_.Join("secret.txt"));
  // Eleven spans are found, but "@handle" names nothing under the root and is dropped.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].Kind, "folder");  // the bare word exists, so it is a mention
  EXPECT_EQ(got[0].Excerpt, "a.md");
  EXPECT_EQ(got[1].Excerpt, "const key = \"[redacted]\";\n");
  EXPECT_EQ(got[2].Excerpt, "DB_URL=[redacted]\n");
  EXPECT_TRUE(got[3].Missing);
  EXPECT_TRUE(got[4].Outside);
  EXPECT_TRUE(got[5].Outside);
  EXPECT_TRUE(got[6].Missing);  // @folder: naming a file
  // A directory wins over "@file:".
  EXPECT_EQ(got[7].Kind, "folder");
  EXPECT_TRUE(got[8].Binary);
  // An absolute path outside the root is refused like "@../x".
  EXPECT_TRUE(got[9].Outside);
  const std::string ctx = FormatMentionContext(got);
  EXPECT_EQ(ctx.find("outside"), std::string::npos);
  EXPECT_NE(ctx.find("@file " + ws_.Join("blob.bin") + "\n[binary file, 5 bytes, not shown]"), std::string::npos);
  EXPECT_TRUE(ctx.starts_with("@folder " + ws_.Join("notes") + "\na.md\n\n@file "));
}

TEST_F(MentionFixture, BudgetsAndHugeFiles) {
  // Four 30000-byte files against a 65536-byte budget: 24576 each for the first two, the remaining
  // 16384 for the third, nothing for the fourth.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) ws_.Write(name, std::string(30000, 'x'));
  {
    // Seeking to kMentionHugeFile and writing one byte makes the file one byte over the limit.
    std::ofstream huge(ws_.Join("huge.log"), std::ios::binary);
    huge.seekp(kMentionHugeFile);
    huge.put('x');
  }
  auto got = ResolveMentions(ws_.Path(), "@a.txt @b.txt @c.txt @d.txt @huge.log");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Excerpt.size(), 24576u);
  EXPECT_EQ(got[1].Excerpt.size(), 24576u);
  EXPECT_EQ(got[2].Excerpt.size(), 16384u);
  EXPECT_EQ(got[3].Excerpt, "");
  EXPECT_TRUE(got[4].Huge);
  const std::string ctx = FormatMentionContext(got);
  // An empty excerpt produces no entry at all.
  EXPECT_EQ(ctx.find("@file " + ws_.Join("d.txt")), std::string::npos);
  EXPECT_NE(ctx.find("[file too large to include: " + std::to_string(kMentionHugeFile + 1) + " bytes]"),
            std::string::npos);
  EXPECT_NE(ctx.find("[truncated: the first 24576 of 30000 bytes]"), std::string::npos);
  EXPECT_LT(ctx.size(), kMentionPromptBudget + 1000);
  // 中 takes three bytes, so it cannot follow "a" within 3.
  EXPECT_EQ(ClipUTF8Bytes("a中", 3), "a");
}

TEST(Mentions, DynamicKinds) {
  std::vector<std::string> asked;
  DynamicMentionFn fn = [&](std::string_view kind) {
    asked.emplace_back(kind);
    return kind == "git" ? std::string(" M a.txt password=x ") : std::string(kind == "chats" ? "c" : "");
  };
  // Keys follow kind order (git before chats), then scopes. "me@terminal" is an email and
  // "@github" is not delimited. "git:staged" is asked, but its empty answer is left out.
  EXPECT_EQ(ResolveDynamicMentions("@chats then @Git, me@terminal @github @git:staged", fn),
            "@git\nM a.txt [redacted]\n\n@chats\nc");
  EXPECT_EQ(asked, (std::vector<std::string>{"git", "chats", "git:staged"}));
  EXPECT_EQ(ResolveDynamicMentions("@git", nullptr), "");

  // A scoped git view asks for its scope alone, and the hub kinds are asked for too.
  asked.clear();
  DynamicMentionFn echo = [&](std::string_view key) {
    asked.emplace_back(key);
    return "answer " + std::string(key);
  };
  // The repeated scope is asked once, and scoped keys follow the bare kinds wherever they appear.
  EXPECT_EQ(ResolveDynamicMentions("see @git:staged and @git:log, then @plugins @apps @git:staged", echo),
            "@plugins\nanswer plugins\n\n@apps\nanswer apps\n\n@git:staged\nanswer git:staged\n\n"
            "@git:log\nanswer git:log");
  EXPECT_EQ(asked, (std::vector<std::string>{"plugins", "apps", "git:staged", "git:log"}));
  asked.clear();
  // The letter before '@' blocks both passes, so the callback is never called.
  EXPECT_EQ(ResolveDynamicMentions("mail me@git:staged", echo), "");
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace kolu::agentchat::context
