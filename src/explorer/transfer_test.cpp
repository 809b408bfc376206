/*
 * Exercises the explorer's transfer operations against real folders made by TempTree: duplicate
 * naming, rename refusal and case-only renames, how copies treat links, special files, depth and
 * read-only folders, drop modes, clipboard paste, the freedesktop Trash, and races with a
 * concurrent writer. Each test builds its own tree, calls the operation, then checks the disk
 * through lstat, std::filesystem or the tree's Read. The Trash tests point XDG_DATA_HOME into a
 * temporary tree with ScopedDataHome, so the home Trash lands there. Tests that need a second
 * writable file system or a machine without xdg-open skip themselves when the setup is not
 * available.
 */
#include "explorer/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// lstat does not follow links, so a dangling symlink or a FIFO still counts as present.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Points XDG_DATA_HOME at a folder of the test for its lifetime.
class ScopedDataHome {
 public:
  // Records whether the variable was set, and its value, before overwriting it, so the destructor
  // can bring back either state.
  explicit ScopedDataHome(const std::string& dir) {
    const char* old = ::getenv("XDG_DATA_HOME");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  // Restores the earlier value, or unsets the variable when there was none, so later tests see the
  // environment they started with.
  ~ScopedDataHome() {
    if (had_) {
      ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  // Tells an unset variable apart from one set to an empty string, which old_ alone cannot do.
  bool had_ = false;
  std::string old_;
};

TEST(TransferTest, DuplicateNamesFollowTheCopySuffixRules) {
  struct Case {
    std::string entry;
    bool dir;
    std::vector<std::string> names;
  } cases[] = {
      {"notes.txt", false, {"notes copy.txt", "notes copy 2.txt"}},
      {"assets", true, {"assets copy", "assets copy 2"}},
      {"archive.tar.gz", false, {"archive.tar copy.gz"}},
      {".gitignore", false, {".gitignore copy"}},
      {"Makefile", false, {"Makefile copy"}},
  };
  // A fresh tree for each case, so the names made by one case cannot push another case's names
  // along.
  for (const Case& c : cases) {
    TempTree t;
    if (c.dir) {
      t.Write(c.entry + "/inner.txt", "x");
    } else {
      t.Write(c.entry, "body");
    }
    for (const std::string& want : c.names) {
      auto made = Duplicate(t.Path(c.entry));
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ(*made, t.Path(want)) << c.entry;
      if (c.dir) {
        EXPECT_EQ(t.Read(want + "/inner.txt"), "x");
      } else {
        EXPECT_EQ(t.Read(want), "body");
      }
    }
  }
}

// Covers a clash, a same-path rename, a missing source and a change of letter case only.
TEST(TransferTest, RenameNeverReplacesAndCaseOnlyGoesThroughTemporaryName) {
  TempTree t;
  t.Write("a.txt", "a");
  t.Write("b.txt", "b");
  // b.txt already exists, so the rename must fail with kDestinationExists and leave b.txt with its
  // old body.
  auto clash = Rename(t.Path("a.txt"), t.Path("b.txt"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(kDestinationExists));
  EXPECT_EQ(clash.error().Message(), "explorer: destination exists: " + t.Path("b.txt"));
  EXPECT_EQ(t.Read("b.txt"), "b");

  // "./a.txt" cleans to the same path, so this is a successful no-op rather than a clash with
  // itself.
  EXPECT_TRUE(Rename(t.Path("a.txt"), t.Path("./a.txt")));  // same cleaned path
  auto missing = Rename(t.Path("nope"), t.Path("x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kSourceMissing));

  // A case-only rename must succeed, and the loop checks that no entry starting with
  // ".kolu-case-rename-" is left in the folder afterwards.
  t.Write("Readme.md", "r");
  ASSERT_TRUE(Rename(t.Path("Readme.md"), t.Path("README.md")));
  EXPECT_EQ(t.Read("README.md"), "r");
  EXPECT_FALSE(Exists(t.Path("Readme.md")));
  for (const auto& e : fs::directory_iterator(t.Root())) {
    EXPECT_EQ(e.path().filename().string().rfind(".kolu-case-rename-", 0), std::string::npos);
  }
}

TEST(TransferTest, CopyTakesLinksAsLinksAndRefusesSpecialFiles) {
  TempTree t;
  t.Write("src/a.txt", "a");
  // A link to ".." that the copy followed would reach src again and recurse; the link must arrive
  // as a link with the same target text.
  t.Symlink("..", "src/up");  // a link to its own parent must not loop
  t.Mkdir("dest");
  CopyOutcome out = CopyFiles({t.Path("src")}, t.Path("dest"));
  ASSERT_TRUE(out.status) << out.status.error().Message();
  // created holds the top-level target for the one source, not every file inside it.
  ASSERT_EQ(out.created.size(), 1u);
  EXPECT_EQ(t.Read("dest/src/a.txt"), "a");
  EXPECT_TRUE(fs::is_symlink(t.Path("dest/src/up")));
  EXPECT_EQ(fs::read_symlink(t.Path("dest/src/up")).string(), "..");

  // dest/src now exists, so this copy would target "src copy"; refusing the FIFO must leave no
  // half-made folder under that name.
  t.Fifo("src/pipe");
  CopyOutcome special = CopyFiles({t.Path("src")}, t.Path("dest"));
  ASSERT_FALSE(special.status);
  EXPECT_TRUE(special.status.error().Is(kSpecialFile));
  EXPECT_FALSE(Exists(t.Path("dest/src copy")));  // no partial copy left
}

// With 127 folders the file is 128 levels below top and copies. With 128 folders it is 129 levels
// down, past kMaxCopyDepthLevels.
TEST(TransferTest, CopyDepthLimitLeavesNoPartialCopy) {
  // The file sits folders + 1 levels below the copied top folder.
  for (int folders : {127, 128}) {
    TempTree t;
    std::string rel = "top";
    for (int i = 0; i < folders; ++i) rel += "/d";
    t.Write(rel + "/f", "x");
    t.Mkdir("dest");
    CopyOutcome out = CopyFiles({t.Path("top")}, t.Path("dest"));
    if (folders == 127) {
      EXPECT_TRUE(out.status) << out.status.error().Message();
      EXPECT_EQ(t.Read("dest/" + rel + "/f"), "x");
    } else {
      ASSERT_FALSE(out.status);
      EXPECT_TRUE(out.status.error().Is(kMaxCopyDepth));
      // The folders above the limit were valid, yet the failure must leave nothing of dest/top
      // behind.
      EXPECT_FALSE(Exists(t.Path("dest/top")));
    }
  }
}

// A 0555 folder refuses new entries for a non-root user, so the copy can only end with mode 0555
// and a.txt inside if the mode is set after the entries are written.
TEST(TransferTest, ReadOnlyFolderCopiesAsReadOnlyWithEntries) {
  TempTree t;
  t.Write("ro/a.txt", "a");
  ::chmod(t.Path("ro").c_str(), 0555);
  t.Mkdir("dest");
  CopyOutcome out = CopyFiles({t.Path("ro")}, t.Path("dest"));
  ASSERT_TRUE(out.status) << out.status.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(t.Path("dest/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  EXPECT_EQ(t.Read("dest/ro/a.txt"), "a");
  ::chmod(t.Path("ro").c_str(), 0755);
  ::chmod(t.Path("dest/ro").c_str(), 0755);
}

TEST(TransferTest, DropMovesInsideWorkspaceCopiesOtherwiseAndRefusesItself) {
  TempTree ws, outside;
  ws.Write("a.txt", "mine");
  ws.Write("dir/a.txt", "theirs");
  outside.Write("o.txt", "o");
  // A move onto a name that is taken gets a copy name and removes the source.
  auto moved = PerformDrop(ws.Path("a.txt"), ws.Path("dir"), ws.Root(), false);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, ws.Path("dir/a copy.txt"));
  EXPECT_FALSE(Exists(ws.Path("a.txt")));
  EXPECT_EQ(ws.Read("dir/a.txt"), "theirs");
  // From outside: copied, the source stays.
  auto copied = PerformDrop(outside.Path("o.txt"), ws.Path("dir"), ws.Root(), false);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(Exists(outside.Path("o.txt")));
  // force_copy makes even an in-workspace drop a copy, and with "/" as the root this pair also
  // resolves to a copy.
  EXPECT_EQ(ResolveDropMode(ws.Path("dir/a.txt"), ws.Root(), ws.Root(), true), DropMode::kCopy);
  EXPECT_EQ(ResolveDropMode(ws.Path("dir/a.txt"), ws.Root(), "/", false), DropMode::kCopy);
  // Onto its own folder in move mode: nothing happens.
  auto same = PerformDrop(ws.Path("dir/a.txt"), ws.Path("dir"), ws.Root(), false);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, ws.Path("dir/a.txt"));
  // A folder dropped into itself is refused, and the message names the entry as "dir".
  auto into = PerformDrop(ws.Path("dir"), ws.Path("dir"), ws.Root(), false);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().Message(), "explorer: cannot copy into itself: dir");
}

// "two" never exists, so the paste moves "one", stops at "two" with kSourceMissing and never
// reaches "three". The clipboard stays in cut mode holding "two" and "three" in their order.
TEST(TransferTest, CutPasteStopsAtMissingItemAndKeepsTheRest) {
  TempTree t;
  t.Write("one", "1");
  t.Write("three", "3");
  t.Mkdir("dest");
  Clipboard clip;
  clip.Cut({t.Path("one"), t.Path("two"), t.Path("three")});
  CopyOutcome out = clip.Paste(t.Path("dest"));
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(kSourceMissing));
  EXPECT_EQ(out.created, std::vector<std::string>{t.Path("dest/one")});
  EXPECT_TRUE(clip.IsCut());
  EXPECT_EQ(clip.Paths(), (std::vector<std::string>{t.Path("two"), t.Path("three")}));

  // A copy clipboard keeps its paths. The second paste finds dest/three taken by the first and
  // makes "three copy", and the source stays.
  Clipboard copy;
  copy.Copy({t.Path("three")});
  EXPECT_TRUE(copy.Paste(t.Path("dest")).status);
  EXPECT_TRUE(copy.Paste(t.Path("dest")).status);  // a copy pastes again
  EXPECT_TRUE(Exists(t.Path("dest/three copy")));
  EXPECT_TRUE(Exists(t.Path("three")));
}

// Both trees sit on the same file system, so the home Trash under data/Trash is used. A second
// entry with the same name becomes "report final.2.txt": the number goes before the extension. Its
// info file carries the trashed name plus ".trashinfo", starts with "[Trash Info]\nPath=", has a
// DeletionDate line and escapes the space as %20. The files folder is made with mode 0700.
TEST(TrashTest, NamesClashGetSuffixAndInfoRecordsThePath) {
  TempTree home, ws;
  ScopedDataHome scoped(home.Path("data"));
  ws.Write("dir/report final.txt", "first");
  auto first = MoveToTrash(ws.Path("dir/report final.txt"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, home.Path("data/Trash/files/report final.txt"));
  ws.Write("dir/report final.txt", "second");
  auto second = MoveToTrash(ws.Path("dir/report final.txt"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, home.Path("data/Trash/files/report final.2.txt"));
  EXPECT_EQ(home.Read("data/Trash/files/report final.txt"), "first");
  EXPECT_EQ(home.Read("data/Trash/files/report final.2.txt"), "second");

  std::string info = home.Read("data/Trash/info/report final.2.txt.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("Path=" + EscapeTrashPath(ws.Path("dir/report final.txt")) + "\n"), std::string::npos);
  EXPECT_NE(info.find("%20"), std::string::npos);  // the space is escaped
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(home.Path("data/Trash/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto missing = MoveToTrash(ws.Path("dir/gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kSourceMissing));
}

// files/a.txt has no info file, yet it must not be reused or replaced: the new entry takes
// a.2.txt, and only a.2.txt gets an info file.
TEST(TrashTest, LeftoverEntryWithoutInfoIsNeverReplaced) {
  TempTree home, ws;
  ScopedDataHome scoped(home.Path("data"));
  home.Write("data/Trash/files/a.txt", "old");  // a stray entry with no info
  ws.Write("a.txt", "new");
  auto moved = MoveToTrash(ws.Path("a.txt"));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, home.Path("data/Trash/files/a.2.txt"));
  EXPECT_EQ(home.Read("data/Trash/files/a.txt"), "old");
  EXPECT_FALSE(Exists(home.Path("data/Trash/info/a.txt.trashinfo")));
  EXPECT_TRUE(Exists(home.Path("data/Trash/info/a.2.txt.trashinfo")));
}

TEST(TrashTest, OtherFileSystemUsesTopdirTrashWithRelativePath) {
  struct stat tmp {
  }, shm{};
  TempTree home;
  // The test needs /dev/shm writable and on a different device from the temporary tree; otherwise
  // there is no second file system to test and it skips.
  if (::stat(home.Root().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  ScopedDataHome scoped(home.Path("data"));
  std::string dir = "/dev/shm/kolu-trash-test-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::ofstream(dir + "/x.txt") << "x";
  auto moved = MoveToTrash(dir + "/x.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  // The expected Trash is /dev/shm/.Trash-$uid, and its Path= value is relative to /dev/shm,
  // without the leading "/dev/shm/".
  std::string own = "/dev/shm/.Trash-" + std::to_string(::getuid());
  EXPECT_EQ(moved->rfind(own + "/files/", 0), 0u) << *moved;
  // Adding 7 skips "/files/" and leaves the name the entry got in the Trash.
  std::string name = moved->substr(own.size() + 7);
  std::ifstream in(own + "/info/" + name + ".trashinfo");
  std::string info((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(info.find("Path=" + dir.substr(std::string("/dev/shm/").size()) + "/x.txt\n"), std::string::npos) << info;
  // error_code overloads, so cleanup of entries outside the temporary tree never throws.
  std::error_code ec;
  fs::remove(*moved, ec);
  fs::remove(own + "/info/" + name + ".trashinfo", ec);
  fs::remove_all(dir, ec);
}

// Another program keeps taking the copy names while duplicates are made: no
// file it wrote is ever replaced, and every duplicate is whole.
TEST(TransferRaceTest, DuplicateNeverReplacesFilesAConcurrentWriterCreates) {
  TempTree t;
  t.Write("a.txt", "source");
  std::atomic<bool> stop{false};
  // The writer grabs names in the order Duplicate tries them: i = 2 gives "a copy.txt", i = 3
  // gives "a copy 2.txt", up to "a copy 398.txt". It uses O_EXCL, so it only takes free names and
  // writes "writer".
  std::thread writer([&] {
    for (int i = 2; i < 400 && !stop.load(); ++i) {
      std::string name = i == 2 ? "a copy.txt" : "a copy " + std::to_string(i - 1) + ".txt";
      int fd = ::open(t.Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        (void)::write(fd, "writer", 6);
        ::close(fd);
      }
    }
  });
  std::vector<std::string> made;
  for (int i = 0; i < 100; ++i) {
    auto d = Duplicate(t.Path("a.txt"));
    ASSERT_TRUE(d) << d.error().Message();
    made.push_back(*d);
  }
  stop = true;
  writer.join();
  // After sorting, no two equal neighbours means each of the 100 duplicates got its own name.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
  for (const std::string& p : made) {
    std::ifstream in(p);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "source") << p;
  }
  // Every entry must be a writer file, one of the 100 duplicates or the source. The count then
  // rules out any extra entry, such as a leftover temporary file.
  int writer_files = 0;
  for (const auto& e : fs::directory_iterator(t.Root())) {
    std::ifstream in(e.path());
    std::string body((std::istreambuf_iterator<char>(in)), {});
    if (body == "writer") ++writer_files;
    EXPECT_TRUE(body == "writer" || body == "source") << e.path();
  }
  EXPECT_EQ(writer_files + static_cast<int>(made.size()) + 1,
            static_cast<int>(std::distance(fs::directory_iterator(t.Root()), fs::directory_iterator())));
}

// A rename onto a name another program creates at the same moment fails
// instead of replacing its file; a file being appended to copies whole lines.
TEST(TransferRaceTest, RenameAndCopyAgainstAConcurrentWriter) {
  TempTree t;
  // Each round the writer creates dst with O_EXCL at about the same moment as the rename. Either
  // side may win, but the losing side must fail: if the rename won, dst holds "mine"; otherwise
  // the rename reports kDestinationExists and src is still there.
  for (int round = 0; round < 50; ++round) {
    std::string src = t.Path("src" + std::to_string(round));
    std::string dst = t.Path("dst" + std::to_string(round));
    std::ofstream(src) << "mine";
    std::thread writer([&] {
      int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        (void)::write(fd, "theirs", 6);
        ::close(fd);
      }
    });
    auto renamed = Rename(src, dst);
    writer.join();
    std::ifstream in(dst);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    if (renamed) {
      EXPECT_EQ(body, "mine");  // ours landed first; the writer's create failed
    } else {
      EXPECT_TRUE(renamed.error().Is(kDestinationExists));
      EXPECT_EQ(body, "theirs");
      EXPECT_TRUE(Exists(src));
    }
  }

  // The appender adds "line\n" records without pause while log.txt is copied 20 times into dest,
  // under a new copy name each time.
  t.Write("log.txt", "");
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    std::ofstream out(t.Path("log.txt"), std::ios::app);
    while (!stop.load()) out << "line\n" << std::flush;
  });
  t.Mkdir("dest");
  for (int i = 0; i < 20; ++i) {
    CopyOutcome out = CopyFiles({t.Path("log.txt")}, t.Path("dest"));
    ASSERT_TRUE(out.status) << out.status.error().Message();
  }
  stop = true;
  appender.join();
  // Each full 5-byte chunk of a copy must be a whole "line\n". A trailing piece shorter than 5
  // bytes is not checked, so a copy that stops inside the last record still passes.
  for (const auto& e : fs::directory_iterator(t.Path("dest"))) {
    std::ifstream in(e.path());
    std::string body((std::istreambuf_iterator<char>(in)), {});
    // Whole "line\n" records, maybe cut in the last one.
    for (size_t i = 0; i + 5 <= body.size(); i += 5) EXPECT_EQ(body.substr(i, 5), "line\n");
  }
}

// With no session bus and no xdg-open the reveal fails with an error, never a false success; a
// missing entry fails before anything starts.
TEST(TransferTest, RevealWithoutAFileManagerFails) {
  TempTree t;
  t.Write("a.txt", "");
  // A missing entry must fail with kSourceMissing before any child process is started.
  auto missing = RevealInFileManager(t.Path("gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kSourceMissing));
  // PATH is narrowed to /usr/bin:/bin below, so an xdg-open in either folder would still be found
  // and the reveal could succeed.
  if (::access("/usr/bin/xdg-open", X_OK) == 0 || ::access("/bin/xdg-open", X_OK) == 0) {
    GTEST_SKIP() << "xdg-open installed";
  }
  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = bus ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + t.Path("no-bus")).c_str(), 1);
  std::string path = ::getenv("PATH");
  // dbus-send stays reachable; xdg-open does not.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // PATH and the bus address are restored before the check, so a failed expectation does not leave
  // them changed for later tests.
  auto st = RevealInFileManager(t.Path("a.txt"));
  ::setenv("PATH", path.c_str(), 1);
  if (bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace kolu::explorer
