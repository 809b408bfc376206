/*
 * Exercises the lock and forwarding in a temporary folder per test, with XDG_RUNTIME_DIR pointed
 * at a private "run" subfolder so that the socket's folder is predictable. The cases cover
 * forwarding, queuing before Listen, separate data folders, release on destruction, refusal of a
 * shared runtime folder and dropping of malformed input.
 */
#include "platform/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace kolu::instance {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name in the folder name keep concurrent runs and different tests from
    // sharing a lock or socket.
    root_ = fs::temp_directory_path() / ("kolu-inst-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    // owner_all is 0700, which RuntimeDir's PrivateDir check requires before it uses the XDG
    // folder.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  // runtime_dir is left empty so that RuntimeDir's XDG-or-fallback choice is the one under test.
  Options For(const std::string& name) { return Options{(root_ / name).string(), ""}; }

  // Collects delivered requests; Wait blocks until n have arrived.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Request> got;
    Handler GetHandler() {
      return [this](Request r) {
        std::lock_guard lock(mu);
        got.push_back(std::move(r));
        cv.notify_all();
      };
    }
    // Returns whatever has arrived after five seconds even if that is fewer than n, so callers
    // check the size themselves.
    std::vector<Request> Wait(size_t n) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
      return got;
    }
  };

  fs::path root_;
};

TEST_F(InstanceTest, SecondStartForwardsArgumentsAndWorkingFolder) {
  auto first = TryAcquire(For("data"));
  ASSERT_TRUE(first) << first.error().Message();
  Inbox inbox;
  (*first)->Listen(inbox.GetHandler());

  // The second flock is taken through a separately opened lock file, so it conflicts even within
  // the same process.
  auto second = TryAcquire(For("data"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::kAlreadyExists)) << second.error().Message();
  // Non-ASCII text and a URL-like argument check that the JSON round trip keeps every byte.
  Request req{{"/some/folder", "kolu://pair/X", "中文 path"}, "/work/dir"};
  ASSERT_TRUE(Forward(For("data"), req));
  auto got = inbox.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], req);

  struct stat st {};
  ASSERT_EQ(stat((*first)->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::path((*first)->SocketPath()).parent_path(), root_ / "run");
}

TEST_F(InstanceTest, RequestsBeforeListenAreKeptInOrder) {
  auto first = TryAcquire(For("data"));
  ASSERT_TRUE(first);
  // Forward succeeds before Listen because Serve queues the request and then sends the receipt.
  ASSERT_TRUE(Forward(For("data"), {{"a"}, "/1"}));
  ASSERT_TRUE(Forward(For("data"), {{"b"}, "/2"}));
  Inbox inbox;
  (*first)->Listen(inbox.GetHandler());
  ASSERT_TRUE(Forward(For("data"), {{"c"}, "/3"}));
  auto got = inbox.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(got[1].args, std::vector<std::string>{"b"});
  EXPECT_EQ(got[2].cwd, "/3");
}

TEST_F(InstanceTest, DifferentDataFoldersRunSideBySide) {
  auto a = TryAcquire(For("one"));
  auto b = TryAcquire(For("two"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE((*a)->SocketPath(), (*b)->SocketPath());
}

TEST_F(InstanceTest, LockIsFreeAgainAfterTheHolderGoes) {
  {
    auto first = TryAcquire(For("data"));
    ASSERT_TRUE(first);
  }
  // After destruction the socket file is gone, so Forward retries ENOENT for about a second and
  // then fails.
  EXPECT_FALSE(Forward(For("data"), {{"x"}, ""})) << "nobody listens any more";
  auto again = TryAcquire(For("data"));
  ASSERT_TRUE(again) << again.error().Message();
  Inbox inbox;
  (*again)->Listen(inbox.GetHandler());
  ASSERT_TRUE(Forward(For("data"), {{"x"}, ""}));
  EXPECT_EQ(inbox.Wait(1).size(), 1u);
}

TEST_F(InstanceTest, SharedRuntimeFolderIsNotUsed) {
  // A world-writable XDG folder fails PrivateDir, so the socket must land in data/run, created
  // with mode 0700.
  fs::permissions(root_ / "run", fs::perms::all, fs::perm_options::replace);  // 0777
  auto lock = TryAcquire(For("data"));
  ASSERT_TRUE(lock) << lock.error().Message();
  fs::path dir = fs::path((*lock)->SocketPath()).parent_path();
  EXPECT_EQ(dir, root_ / "data" / "run");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstanceTest, MalformedRequestsAreDroppedAndTheListenerGoesOn) {
  auto first = TryAcquire(For("data"));
  ASSERT_TRUE(first);
  Inbox inbox;
  (*first)->Listen(inbox.GetHandler());
  // Half-closes after writing, so an unterminated message ends in end of file at the server. It
  // then expects end of file or an error, never an "ok" receipt.
  auto send_raw = [&](const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*first)->SocketPath().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buf[8];
    EXPECT_LE(read(fd, buf, sizeof buf), 0) << "no receipt for a bad request";
    close(fd);
  };
  // These fail in turn as: not JSON, non-string arguments, no newline before close, and the size
  // limit exceeded with no newline at all.
  send_raw("not json\n");
  send_raw("{\"args\":[1,2]}\n");
  send_raw("{\"args\":[\"no newline\"]}");
  send_raw(std::string(kMaxRequestBytes + 10, 'x'));
  // The listener still accepts and delivers a good request after dropping the four bad ones.
  ASSERT_TRUE(Forward(For("data"), {{"good"}, ""}));
  auto got = inbox.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"good"});
}

}  // namespace
}  // namespace kolu::instance
