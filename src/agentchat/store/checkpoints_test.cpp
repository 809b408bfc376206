/*
 * Exercises the Store's file checkpoints: snapshotting workspace files into a checkpoint anchored
 * at an answer, finding a turn's checkpoint again, trimming and the limit setting, and rollback.
 * Rollback must restore bytes and modes, remove what did not exist, and truncate the conversation.
 * It must change nothing when a blob is missing, a path leaves the workspace, or the saved list
 * was tampered with. CheckpointEnv supplies a store with one conversation, whose open turn's
 * answer ID is the anchor every Snap passes.
 */
#include <fmt/format.h>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/store/test_support.h"

namespace kolu::agentchat {
namespace {

using testing::Exists;
using testing::ReadAll;
using testing::StoreEnv;
using testing::WriteRaw;

struct CheckpointEnv : StoreEnv {
  std::unique_ptr<Store> store = Open();
  std::string ws = dir / "ws";
  std::string conv;
  std::string answer;
  CheckpointEnv() {
    std::filesystem::create_directories(ws);
    conv = store->Create("w", "")->ID;
    answer = *store->BeginTurn(conv, "edit files");
  }
  // An empty cp asks the store to find or make the turn's checkpoint; path is taken relative to
  // ws.
  Result<Checkpoint> Snap(const std::string& cp, const std::string& path) {
    return store->SnapshotFileIntoCheckpoint(cp, conv, answer, ws, path);
  }
};

TEST(ChatStoreCheckpoints, RollbackRestoresFilesByteForByteIncludingNewOnes) {
  CheckpointEnv env;
  // The explicit length 9 keeps the embedded NUL and the bytes after it.
  const std::string binary("\x00\x01\xff\r\n tail", 9);
  WriteRaw(env.ws + "/bin.dat", binary);
  WriteRaw(env.ws + "/src/a.txt", "original a");
  ::chmod((env.ws + "/bin.dat").c_str(), 0751);

  auto cp = env.Snap("", "bin.dat");
  ASSERT_TRUE(cp) << cp.error().Message();
  ASSERT_TRUE(env.Snap(cp->ID, "src/a.txt"));
  ASSERT_TRUE(env.Snap(cp->ID, "created/by/agent.txt"));  // does not exist yet
  // A second spelling of src/a.txt adds no entry, so the count stays at three.
  auto again = env.Snap(cp->ID, "src/../src/a.txt");      // second edit of the same file
  ASSERT_EQ(again->Files.size(), 3u);
  EXPECT_FALSE(again->Files[2].Existed);
  // A file that did not exist has no blob, so rollback has to delete it instead.
  EXPECT_FALSE(Exists(again->Files[2].Blob));
  struct stat st {};
  ::stat(again->Files[0].Blob.c_str(), &st);
  // The blob is stored at 0600 whatever the source mode, here 0751.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The agent edits; the conversation goes on.
  WriteRaw(env.ws + "/bin.dat", "garbage");
  WriteRaw(env.ws + "/src/a.txt", "edited a");
  WriteRaw(env.ws + "/created/by/agent.txt", "new file");
  // Finishing this turn and starting another grows the history past the anchor, which gives the
  // rollback messages to drop.
  ASSERT_TRUE(env.store->CompleteTurnOnly(env.conv, "done"));
  ASSERT_TRUE(env.store->BeginTurn(env.conv, "more"));

  ASSERT_TRUE(env.store->Rollback(cp->ID));
  EXPECT_EQ(ReadAll(env.ws + "/bin.dat"), binary);
  EXPECT_EQ(ReadAll(env.ws + "/src/a.txt"), "original a");
  EXPECT_FALSE(Exists(env.ws + "/created/by/agent.txt"));
  ::stat((env.ws + "/bin.dat").c_str(), &st);
  // The source mode 0751 is restored, not the blob's 0600.
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  auto c = env.store->Get(env.conv);
  ASSERT_EQ(c->Messages.size(), 1u);  // only the prompt before the anchored answer
  EXPECT_FALSE(c->InFlight);
  EXPECT_TRUE(env.store->Rollback(cp->ID));  // checkpoints and blobs stay
}

TEST(ChatStoreCheckpoints, FindingTheTurnsCheckpoint) {
  CheckpointEnv env;
  WriteRaw(env.ws + "/a", "a");
  auto first = env.Snap("", "a");
  auto other = env.store->Create("w2", "");
  // Another conversation's ID does not match; the anchor search does not match either: a new one.
  auto fresh = env.store->SnapshotFileIntoCheckpoint(first->ID, other->ID, "", env.ws, "a");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID, first->ID);
  // An unknown ID falls back to the anchor.
  auto by_anchor = env.Snap("dropped-id", "b");
  EXPECT_EQ(by_anchor->ID, first->ID);
  // Joining first's checkpoint, b brings its file count to two, a and b.
  EXPECT_EQ(by_anchor->Files.size(), 2u);
  // An unknown conversation is refused with kErrNotFound.
  EXPECT_TRUE(env.store->SnapshotFileIntoCheckpoint("", "nope", "", env.ws, "a").error().Is(kErrNotFound));
  auto outside = env.Snap("", "../escape.txt");
  EXPECT_EQ(outside.error().Message(), "agentchat: path outside workspace");
}

TEST(ChatStoreCheckpoints, TrimmingDropsTheOldestOfTheWholeStore) {
  CheckpointEnv env;
  WriteRaw(env.ws + "/f", "f");
  auto other = env.store->Create("w2", "");
  std::vector<Checkpoint> made;
  // Distinct anchors make each of the 33 snapshots a new checkpoint; the default keeps 32, so only
  // the first one, made in the other conversation, is dropped.
  for (int i = 0; i < 33; ++i) {
    const std::string conv = i == 0 ? other->ID : env.conv;
    auto cp = env.store->SnapshotFileIntoCheckpoint("", conv, fmt::format("anchor{}", i), env.ws, "f");
    ASSERT_TRUE(cp);
    made.push_back(*cp);
  }
  auto list = env.store->Checkpoints();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().ID, made[1].ID);
  // Trimming deletes the dropped checkpoint's blob folder, while the next checkpoint's blobs stay.
  EXPECT_FALSE(Exists(env.store->CheckpointBlobDir() + "/" + made[0].ID));
  EXPECT_TRUE(Exists(made[1].Files[0].Blob));
  EXPECT_TRUE(env.store->CheckpointsForConversation(other->ID).empty());
}

TEST(ChatStoreCheckpoints, LimitSetting) {
  StoreEnv env;
  auto s = env.Open();
  struct Case {
    int in;
    size_t kept;
  };
  // 0 takes the default 32, 5 is raised to 8, 500 is held at 128, and 20 stays. The store is
  // shared across cases, so trimming also counts the checkpoints of earlier cases.
  for (const Case c : {Case{0, 32}, Case{5, 8}, Case{500, 128}, Case{20, 20}}) {
    s->SetMaxCheckpoints(c.in);
    auto conv = s->Create(fmt::format("w{}", c.in), "");
    WriteRaw(env.dir / "ws/f", "f");
    // Making two more than the limit means trimming must have happened.
    for (size_t i = 0; i < c.kept + 2; ++i) {
      ASSERT_TRUE(s->SnapshotFileIntoCheckpoint("", conv->ID, fmt::format("a{}", i), env.dir / "ws", "f"));
    }
    EXPECT_EQ(s->Checkpoints().size(), c.kept) << c.in;
  }
}

TEST(ChatStoreCheckpoints, AMissingBlobUndoesTheWholeRollback) {
  CheckpointEnv env;
  WriteRaw(env.ws + "/one", "one-before");
  WriteRaw(env.ws + "/two", "two-before");
  auto cp = env.Snap("", "one");
  cp = env.Snap(cp->ID, "two");
  WriteRaw(env.ws + "/one", "one-now");
  WriteRaw(env.ws + "/two", "two-now");
  // Deleting the second blob after both files changed makes the rollback fail partway.
  std::filesystem::remove(cp->Files[1].Blob);
  auto st = env.store->Rollback(cp->ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SysErrno(), ENOENT);
  // Neither file changes, not even the one whose blob still exists.
  EXPECT_EQ(ReadAll(env.ws + "/one"), "one-now");
  EXPECT_EQ(ReadAll(env.ws + "/two"), "two-now");
  // The prompt and the open answer remain.
  EXPECT_EQ(env.store->Get(env.conv)->Messages.size(), 2u);  // messages untouched
}

TEST(ChatStoreCheckpoints, RollbackThroughALinkOutOfTheRootChangesNothing) {
  CheckpointEnv env;
  const std::string outside = env.dir / "outside";
  WriteRaw(outside + "/file", "outside content");
  WriteRaw(env.ws + "/sub/file", "inside");
  auto cp = env.Snap("", "sub/file");
  ASSERT_TRUE(cp);
  // The folder is replaced by a link leading out of the workspace.
  std::filesystem::remove_all(env.ws + "/sub");
  // The snapshotted path now resolves through the link to the folder outside the workspace.
  ASSERT_EQ(::symlink(outside.c_str(), (env.ws + "/sub").c_str()), 0);
  auto st = env.store->Rollback(cp->ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agentchat: path outside workspace");
  // The file beyond the link keeps its content.
  EXPECT_EQ(ReadAll(outside + "/file"), "outside content");
}

TEST(ChatStoreCheckpoints, TamperedListCannotAimRollbackElsewhere) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&, const std::string& dir)> tamper;
  };
  const Case cases[] = {
      {"blob outside the blob folder",
       [](nlohmann::json& cp, const std::string& dir) { cp["files"][0]["blob"] = dir + "/secret"; }},
      {"blob through another checkpoint's folder",
       [](nlohmann::json& cp, const std::string&) {
         std::string b = cp["files"][0]["blob"];
         // Inserts /../x/ before the blob's file name, so the path climbs out of its checkpoint's
         // folder into a sibling.
         cp["files"][0]["blob"] = b.substr(0, b.rfind('/')) + "/../x/" + b.substr(b.rfind('/') + 1);
       }},
      {"root widened to /", [](nlohmann::json& cp, const std::string&) { cp["workspaceRoot"] = "/"; }},
  };
  for (const auto& c : cases) {
    std::string victim, path;
    testing::TempDir dir;
    std::string list_path;
    {
      auto s = *Store::OpenStore(dir.Path());
      auto conv = s->Create("w", "");
      WriteRaw(dir / "ws/f", "f");
      WriteRaw(dir / "secret", "secret bytes");
      auto cp = s->SnapshotFileIntoCheckpoint("", conv->ID, "", dir / "ws", "f");
      ASSERT_TRUE(cp);
      list_path = s->CheckpointListPath();
      victim = cp->ID;
    }
    auto doc = nlohmann::json::parse(ReadAll(list_path));
    c.tamper(doc["checkpoints"][0], dir.Path());
    WriteRaw(list_path, doc.dump());
    WriteRaw(dir / "ws/f", "current");
    auto s = *Store::OpenStore(dir.Path());
    auto st = s->Rollback(victim);
    ASSERT_FALSE(st) << c.name;
    // Every case must fail as outside the root and leave the workspace file as it was.
    EXPECT_TRUE(st.error().Is(base::kOutsideRoot)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(ReadAll(dir / "ws/f"), "current") << c.name;
  }
}

TEST(ChatStoreCheckpoints, ASnapshotOfAColdConversationRecordsItsMessages) {
  StoreEnv env;
  std::string conv;
  {
    auto s = env.Open();
    conv = s->Create("w", "")->ID;
    ASSERT_TRUE(s->AppendMessage(conv, "user", "one", ""));
    ASSERT_TRUE(s->AppendMessage(conv, "assistant", "two", ""));
  }
  // Reopening leaves the conversation unloaded, yet the snapshot must still record both message
  // IDs.
  auto s = env.Open();  // nothing resident
  WriteRaw(env.dir / "ws/f", "f");
  auto cp = s->SnapshotFileIntoCheckpoint("", conv, "", env.dir / "ws", "f");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->MessageIDs.size(), 2u);
  // With an empty anchor and both messages recorded, the rollback keeps the whole history.
  ASSERT_TRUE(s->Rollback(cp->ID));
  EXPECT_EQ(s->Messages(conv)->size(), 2u);
}

TEST(ChatStoreCheckpoints, RollbackToMessageSelectsAndTruncates) {
  CheckpointEnv env;
  auto& s = *env.store;
  WriteRaw(env.ws + "/f", "v1");
  auto first = env.Snap("", "f");  // anchored at the first answer
  WriteRaw(env.ws + "/f", "v2");
  ASSERT_TRUE(s.CompleteTurnOnly(env.conv, "ok"));
  const std::string second_answer = *s.BeginTurn(env.conv, "again");
  auto second = s.SnapshotFileIntoCheckpoint("", env.conv, second_answer, env.ws, "f");
  WriteRaw(env.ws + "/g", "g1");
  auto unanchored = s.CreateCheckpoint(env.conv, env.ws, {"g"});
  WriteRaw(env.ws + "/f", "v3");
  WriteRaw(env.ws + "/g", "g2");
  ASSERT_TRUE(s.CompleteTurnOnly(env.conv, "ok2"));
  auto msgs = *s.Messages(env.conv);
  // The messages are prompt, answer, prompt, answer, so msgs[2] is the second prompt.
  ASSERT_EQ(msgs.size(), 4u);

  // The paths a rollback would restore are known before it runs, and asking changes nothing.
  auto planned = s.RollbackPaths(env.conv, msgs[2].ID);
  ASSERT_TRUE(planned);
  EXPECT_EQ(std::set<std::string>(planned->begin(), planned->end()),
            (std::set<std::string>{env.ws + "/g", env.ws + "/f"}));
  EXPECT_EQ(ReadAll(env.ws + "/f"), "v3");
  // An unknown conversation gives an error, not an empty plan.
  EXPECT_FALSE(s.RollbackPaths("no-such-conversation", msgs[2].ID));

  std::vector<std::string> restored;
  // An empty message ID selects no checkpoint and restores nothing.
  ASSERT_TRUE(s.RollbackToMessage(env.conv, "", restored));
  EXPECT_TRUE(restored.empty());
  EXPECT_EQ(ReadAll(env.ws + "/f"), "v3");

  // From the second prompt on: the second checkpoint and the unanchored one (4 >= 2 IDs).
  ASSERT_TRUE(s.RollbackToMessage(env.conv, msgs[2].ID, restored));
  EXPECT_EQ(restored, (std::vector<std::string>{env.ws + "/g", env.ws + "/f"}));
  // f goes back to v2 from the second checkpoint and g to g1, and the history is cut to the first
  // prompt and answer.
  EXPECT_EQ(ReadAll(env.ws + "/f"), "v2");
  EXPECT_EQ(ReadAll(env.ws + "/g"), "g1");
  EXPECT_EQ(s.Messages(env.conv)->size(), 2u);
  (void)first;
  (void)second;
  (void)unanchored;
}

// A FIFO (or device) in the workspace must not hang the store: opening one
// for reading blocks until a writer comes, with the store's lock held.
TEST(ChatStoreCheckpoints, AFifoIsRefusedWithoutBlocking) {
  CheckpointEnv env;
  ASSERT_EQ(::mkfifo((env.ws + "/pipe").c_str(), 0600), 0);
  auto cp = env.Snap("", "pipe");
  // The FIFO is refused as an invalid argument instead of blocking on open.
  ASSERT_FALSE(cp);
  EXPECT_TRUE(cp.error().Is(base::kInvalidArgument)) << cp.error().Message();
  // The store is still usable, and a rollback over a FIFO fails before it touches anything.
  WriteRaw(env.ws + "/f", "before");
  auto file_cp = env.Snap("", "f");
  ASSERT_TRUE(file_cp);
  WriteRaw(env.ws + "/f", "after");
  std::filesystem::remove(env.ws + "/f");
  ASSERT_EQ(::mkfifo((env.ws + "/f").c_str(), 0600), 0);
  // A FIFO standing where the file was makes the rollback fail, and the messages stay at two.
  EXPECT_FALSE(env.store->Rollback(file_cp->ID));
  EXPECT_EQ(env.store->Messages(env.conv)->size(), 2u);
}

TEST(ChatStoreCheckpoints, RollbackThroughALinkInsideTheRootRestoresTheRealFile) {
  CheckpointEnv env;
  WriteRaw(env.ws + "/real/config.txt", "original");
  // A relative link from alias.txt to a real file inside the workspace.
  ASSERT_EQ(::symlink("real/config.txt", (env.ws + "/alias.txt").c_str()), 0);
  auto cp = env.Snap("", "alias.txt");
  ASSERT_TRUE(cp) << cp.error().Message();
  WriteRaw(env.ws + "/real/config.txt", "edited through the link");
  ASSERT_TRUE(env.store->Rollback(cp->ID));
  // Restoring writes through the link into its target.
  EXPECT_EQ(ReadAll(env.ws + "/real/config.txt"), "original");
  struct stat st {};
  ASSERT_EQ(::lstat((env.ws + "/alias.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a copy";
}

TEST(ChatStoreCheckpoints, RollbackRemovesAFolderMadeWhereNothingWas) {
  CheckpointEnv env;
  WriteRaw(env.ws + "/keep.txt", "keep");
  auto cp = env.Snap("", "generated");  // does not exist yet
  ASSERT_TRUE(cp);
  ASSERT_TRUE(env.Snap(cp->ID, "keep.txt"));
  WriteRaw(env.ws + "/generated/deep/a.txt", "a");
  WriteRaw(env.ws + "/generated/b.txt", "b");
  // A link back to the workspace root sits inside the new folder, and deleting the folder must not
  // follow it.
  ASSERT_EQ(::symlink(env.ws.c_str(), (env.ws + "/generated/loop").c_str()), 0);  // removed, not followed
  WriteRaw(env.ws + "/keep.txt", "changed");
  auto st = env.store->Rollback(cp->ID);
  ASSERT_TRUE(st) << st.error().Message();
  // The folder that did not exist at snapshot time is removed with everything in it.
  EXPECT_FALSE(Exists(env.ws + "/generated"));
  EXPECT_EQ(ReadAll(env.ws + "/keep.txt"), "keep");
  // Nothing is left beside either.
  for (const auto& e : std::filesystem::directory_iterator(env.ws)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kolu-")) << e.path();
  }
}

TEST(ChatStoreCheckpoints, AFailedRollbackPutsAMovedFolderBack) {
  CheckpointEnv env;
  WriteRaw(env.ws + "/one", "one-before");
  auto cp = env.Snap("", "generated");
  cp = env.Snap(cp->ID, "one");
  WriteRaw(env.ws + "/generated/a.txt", "a");
  WriteRaw(env.ws + "/one", "one-now");
  // Removing the second blob makes the rollback fail, and both the generated folder and one must
  // end as they were.
  std::filesystem::remove(cp->Files[1].Blob);
  ASSERT_FALSE(env.store->Rollback(cp->ID));
  EXPECT_EQ(ReadAll(env.ws + "/generated/a.txt"), "a");
  EXPECT_EQ(ReadAll(env.ws + "/one"), "one-now");
}

TEST(ChatStoreCheckpoints, CheckpointsSurviveAMovedDataFolder) {
  testing::TempDir top;
  const std::string old_dir = top / "old-data";
  const std::string ws = top / "ws";
  WriteRaw(ws + "/f", "before");
  std::string id, conv;
  {
    auto s = *Store::OpenStore(old_dir);
    conv = s->Create("w", "")->ID;
    auto answer = s->BeginTurn(conv, "edit");
    auto cp = s->SnapshotFileIntoCheckpoint("", conv, *answer, ws, "f");
    ASSERT_TRUE(cp);
    id = cp->ID;
    ASSERT_TRUE(s->CompleteTurnOnly(conv, "done"));
  }
  WriteRaw(ws + "/f", "after");
  const std::string new_dir = top / "new-data";
  // The data folder is renamed after the store closed, so the reopened store must find the
  // checkpoint's blobs under the new path.
  std::filesystem::rename(old_dir, new_dir);
  auto s = *Store::OpenStore(new_dir);
  auto st = s->Rollback(id);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadAll(ws + "/f"), "before");
}

}  // namespace
}  // namespace kolu::agentchat
