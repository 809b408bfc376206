/*
 * Tests the Protector, which seals strings under a key file in a folder. Each test works in its
 * own temporary folder, which is emptied before and after the test. The tests check round trips,
 * rejection of altered or foreign blobs, refusal of a key path that is not a regular file, and
 * that racing first uses share one key.
 */
#include "platform/secret/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace kolu::secret {
namespace {

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep separate runs and tests from sharing a key folder.
    dir_ = std::filesystem::temp_directory_path() / ("kolu-secret-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an interrupted run, so each test starts with no key.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SecretTest, RoundTripAndFreshNonces) {
  Protector p((dir_ / "keys").string());
  auto a = p.Protect("hello");
  auto b = p.Protect("hello");
  ASSERT_TRUE(a && b);
  // Sealing the same text twice gives different blobs.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("hello"), std::string::npos);
  EXPECT_EQ(*p.Unprotect(*a), "hello");
  EXPECT_EQ(*p.Unprotect(*p.Protect("")), "");
}

TEST_F(SecretTest, DamagedForeignAndMissingKeyFail) {
  Protector p((dir_ / "keys").string());
  std::string blob = *p.Protect("secret");
  struct Case {
    std::string name, blob;
  };
  std::string flipped = blob;
  flipped.back() ^= 1;
  std::string retagged = blob;
  retagged[0] = 'X';
  for (const auto& c :
       {Case{"flipped", flipped}, Case{"truncated", blob.substr(0, 20)}, Case{"tag", retagged}, Case{"empty", ""}}) {
    EXPECT_FALSE(p.Unprotect(c.blob)) << c.name;
  }
  Protector other((dir_ / "other").string());
  EXPECT_FALSE(other.Unprotect(blob));  // no key at all: none is made
  // A failed Unprotect must not create a key file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other" / "secret-key-v1"));
  ASSERT_TRUE(other.Protect("x"));
  EXPECT_FALSE(other.Unprotect(blob));  // another user's key
}

// A FIFO or folder in the key's place is refused at once, never waited on.
TEST_F(SecretTest, KeyThatIsNotARegularFileIsRefusedWithoutBlocking) {
  std::filesystem::create_directories(dir_ / "keys");
  ASSERT_EQ(::mkfifo((dir_ / "keys" / "secret-key-v1").c_str(), 0600), 0);
  Protector p((dir_ / "keys").string());
  EXPECT_FALSE(p.Protect("x"));
  EXPECT_FALSE(p.Unprotect("KS1"));
  std::filesystem::remove(dir_ / "keys" / "secret-key-v1");
  // A folder in the key's place is refused as well.
  std::filesystem::create_directories(dir_ / "keys" / "secret-key-v1");
  EXPECT_FALSE(p.Protect("x"));
}

TEST_F(SecretTest, RacingFirstUsesAgreeOnOneKey) {
  std::vector<std::string> blobs(8);
  {
    // The jthreads join when this scope ends, before blobs is read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < blobs.size(); ++i) {
      // value() throws if a thread's Protect failed.
      threads.emplace_back([&, i] { blobs[i] = Protector((dir_ / "keys").string()).Protect("v").value(); });
    }
  }
  Protector p((dir_ / "keys").string());
  // value_or("?") turns a failure into a mismatch instead of a throw.
  for (const auto& b : blobs) EXPECT_EQ(p.Unprotect(b).value_or("?"), "v");
}

}  // namespace
}  // namespace kolu::secret
