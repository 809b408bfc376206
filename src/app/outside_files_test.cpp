// Every reader of a file that someone else may have put in place returns at
// once when that file is a FIFO, instead of waiting for a writer forever.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "agentchat/providers/credentials.h"
#include "agentchat/store/containment.h"
#include "app/boot_catalog.h"
#include "base/testing/temp_dir.h"
#include "config/store.h"
#include "perf/tiercache_disk.h"
#include "perf/warmcache.h"
#include "platform/window/window_state.h"
#include "workspace/snapshot/snapshot.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FifoCase {
  const char* reader;
  const char* file;  // relative to the temporary folder
  // Runs the reader on the folder; true when it answered as for an unusable file.
  std::function<bool(const std::string& dir)> read;
};

TEST(OutsideFiles, AFifoInPlaceOfTheFileDoesNotHangItsReader) {
  const FifoCase cases[] = {
      {"settings store", "settings.json", [](const std::string& dir) { return !config::NewStore(dir); }},
      {"project settings overlay", ".kolu/settings.json",
       [](const std::string& dir) {
         const config::Settings base = config::Defaults();
         return config::ApplyProjectOverlay(dir, base) == base;
       }},
      {"warm boot", "cache/boot-v1.json", [](const std::string& dir) { return !perf::LoadWarmBootSnapshot(dir); }},
      {"tier cache record", "record.json",
       [](const std::string& dir) { return !perf::tier::ReadRecordFile(dir + "/record.json", 1 << 20); }},
      {"session snapshot", "session-snapshot-v1.json",
       [](const std::string& dir) { return !workspace::LoadSnapshot(dir + "/session-snapshot-v1.json"); }},
      {"boot catalogue", "agent-chat-v1.json",
       [](const std::string& dir) { return CatalogConversations(dir, "ws-1").empty(); }},
      {"window state", "window-state.json",
       [](const std::string& dir) { return !window::LoadSavedState(dir + "/window-state.json", "kolu.main"); }},
      {"credentials vault", "credentials-v1.enc",
       [](const std::string& dir) {
         auto vault = agentchat::providers::OpenCredentialsVault(dir);
         return vault && !(*vault)->List();
       }},
      {"workspace file for a checkpoint", "src/main.c",
       [](const std::string& dir) {
         auto root = agentchat::RootDir::Open(dir);
         return root && !root->ReadFile(dir + "/src/main.c", 1 << 20);
       }},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("kolu-fifo");
    const std::string fifo = dir.Join(c.file);
    fs::create_directories(fs::path(fifo).parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << c.reader;
    auto answer = std::async(std::launch::async, [&] { return c.read(dir.Path()); });
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << c.reader << " is blocked on a FIFO";
      // Let the blocked reader see end of file so the test can go on.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(answer.get()) << c.reader;
    EXPECT_TRUE(fs::is_fifo(fifo)) << c.reader << " replaced the FIFO";
  }
}

}  // namespace
}  // namespace kolu::app
