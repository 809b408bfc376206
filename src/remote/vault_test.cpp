/*
 * Each test builds a fresh Vault in a nested temporary folder through VaultFixture, then checks
 * file modes and layout, refusal and setting aside of damaged files, key file rules, account keys,
 * concurrent saves and AttemptGuard. Files are inspected and damaged directly with the local
 * helpers, bypassing the vault.
 */
#include "remote/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file_read.h"
#include "base/testing/temp_dir.h"

namespace kolu::remote {
namespace {

using testutil::TempDir;

// Reads up to 4 MiB; a failed read gives "<missing>" so comparisons fail visibly.
std::string ReadAll(const std::string& path) { return base::ReadRegularFile(path, 1 << 22).value_or("<missing>"); }
void WriteAll(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// Permission bits only, or 0 when stat fails.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

struct VaultFixture : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.Join("data/nested");
  std::unique_ptr<Vault> vault = OpenVault(dir).value();
  // Literal names, so the tests also pin kVaultFileName and kVaultKeyFileName.
  std::string file = dir + "/ssh-credentials-v1.enc";
  std::string key = dir + "/.ssh-vault.key";
};

TEST_F(VaultFixture, SavesOwnerOnlyFilesWithFreshNonce) {
  EXPECT_EQ(Mode(dir), 0700u);
  ASSERT_TRUE(vault->Save("a", "s1"));
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(ReadAll(key).size(), 32u);
  const std::string first = ReadAll(file);
  EXPECT_EQ(first.substr(0, 5), "KLUV1");
  // 45 bytes of overhead (5 header, 24 nonce, 16 tag) plus the 10-byte JSON gives 55.
  EXPECT_EQ(first.size(), 45u + std::string(R"({"a":"s1"})").size());
  ASSERT_TRUE(vault->Save("a", "s1"));
  // Same content, new nonce, different bytes.
  EXPECT_NE(ReadAll(file), first);
  EXPECT_EQ(first.find("s1"), std::string::npos);
  auto got = vault->LookupAccount(" a ").value();
  EXPECT_EQ(got.secret, "s1");
  EXPECT_EQ(got.state, SecretState::kStored);
  EXPECT_EQ(vault->LookupAccount("b").value().state, SecretState::kAbsent);
  EXPECT_EQ(vault->Save(" ", "x").error().Message(), "remote: vault account is empty");
  EXPECT_EQ(OpenVault(" ").error().Message(), "remote: vault directory is empty");
}

TEST_F(VaultFixture, DamagedFilesAreRefusedAndSetAsideOnSave) {
  ASSERT_TRUE(vault->Save("a", "secret"));
  const std::string good = ReadAll(file);
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {good.substr(0, 44), "remote: vault ciphertext is truncated"},
      {"X" + good.substr(1), "remote: vault magic mismatch"},
      {good.substr(0, 10) + char(good[10] ^ 1) + good.substr(11), "remote: vault decrypt: "},
      {good.substr(0, good.size() - 1) + char(good.back() ^ 1), "remote: vault decrypt: "},
  };
  for (const auto& c : cases) {
    WriteAll(file, c.bytes);
    auto r = vault->LookupAccount("a");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_EQ(ReadAll(file), c.bytes) << "a failed read must not write";
  }
  // A save over an unreadable vault keeps the old file under another name.
  const std::string damaged = cases[2].bytes;
  WriteAll(file, damaged);
  // The damaged file is set aside and a new map started, so "a" is absent from the new vault.
  ASSERT_TRUE(vault->Save("b", "new"));
  EXPECT_EQ(vault->LookupAccount("b").value().secret, "new");
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("ssh-credentials-v1.enc.unreadable-")) {
      ++kept;
      EXPECT_EQ(ReadAll(e.path().string()), damaged);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(VaultFixture, KeyFileRules) {
  ASSERT_TRUE(vault->Save("a", "secret"));
  // 33 bytes exceeds the read limit and is refused; the key is not replaced.
  WriteAll(key, std::string(33, 'k'));
  auto r = vault->LookupAccount("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "remote: vault key file exceeds 32 bytes");
  // A short key is replaced; the old vault no longer opens, but is not lost.
  WriteAll(key, std::string(31, 'k'));
  const std::string old = ReadAll(file);
  auto after = vault->LookupAccount("a");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Message().starts_with("remote: vault decrypt: "));
  EXPECT_EQ(ReadAll(key).size(), 32u);
  EXPECT_EQ(ReadAll(file), old);
}

// A secret belongs to one account on one host and port, reached one way: no other user, port,
// alias or route to the same host name finds it.
TEST_F(VaultFixture, SecretsAreKeyedByUserHostPortAndRoute) {
  const std::string me = LocalUserName();
  struct Key {
    SSHSpec spec;
    std::string key;
  } keys[] = {
      {{.Alias = "prod", .User = "ops", .Host = "DB1", .Port = 2222}, "ops@db1:2222"},
      {{.User = "ops", .Host = "db1"}, "ops@db1:22"},
      {{.Host = "db1", .Port = 22}, me + "@db1:22"},
      {{.User = "ops", .Host = "db1", .ProxyJump = "jump@bastion:2200"}, "ops@db1:22 via jump@bastion:2200"},
      {{.User = "ops", .Host = "db1", .ProxyJump = "none"}, "ops@db1:22"},
      {{.Alias = "prod"}, ""},
  };
  for (const auto& k : keys) EXPECT_EQ(AccountKey(k.spec), k.key) << k.spec.String();

  const SSHSpec typed{.Alias = "prod", .User = "ops", .Host = "db1", .Port = 2222};
  // CR and LF at the ends are stripped, the trailing space stays.
  ASSERT_TRUE(vault->SaveSpec(typed, "\r\npw \n"));
  const std::pair<std::string, bool> found("pw ", true);
  EXPECT_EQ(vault->LoadSpec({.User = "ops", .Host = "db1", .Port = 2222}).value(), found);
  const SSHSpec others[] = {
      {.User = "root", .Host = "db1", .Port = 2222},                   // another account
      {.User = "ops", .Host = "db1", .Port = 22},                      // another port
      {.Alias = "prod", .User = "ops", .Host = "db2", .Port = 2222},   // the alias on another host
      {.User = "ops", .Host = "db1", .Port = 2222, .ProxyJump = "j"},  // reached through a jump host
      {.Host = "prod"},                                                // the alias typed as a host
  };
  // Each spec gives another AccountKey; {.Host = "prod"} gives the local user at prod:22.
  for (const auto& o : others) EXPECT_FALSE(vault->LoadSpec(o).value().second) << AccountKey(o);

  ASSERT_TRUE(vault->ClearSpec(typed));
  EXPECT_EQ(vault->LookupAccount("ops@db1:2222").value().state, SecretState::kCleared);
  EXPECT_FALSE(vault->LoadSpec(typed).value().second);
}

TEST_F(VaultFixture, ConcurrentSavesKeepEveryEntry) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(vault->Save("acct" + std::to_string(i), "s")); });
  // Clearing joins every jthread; mu_ serializes each read-modify-write, so no entry is lost.
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(vault->LookupAccount("acct" + std::to_string(i)).value().secret, "s");
}

TEST(AttemptGuard, OneAttemptUntilReset) {
  auto guard = NewAttemptGuard();
  EXPECT_FALSE(guard->Used("u@h:22"));
  EXPECT_TRUE(guard->Allow("u@h:22"));
  // Surrounding spaces are trimmed, so this is the same key and is refused.
  EXPECT_FALSE(guard->Allow(" u@h:22 "));
  EXPECT_TRUE(guard->Used("u@h:22"));
  guard->Reset("u@h:22");
  EXPECT_TRUE(guard->Allow("u@h:22"));
  EXPECT_FALSE(guard->Allow("  "));
}

}  // namespace
}  // namespace kolu::remote
