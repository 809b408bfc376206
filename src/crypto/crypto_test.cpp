/*
 * Checks SHA-256 against known digests and the streaming form against the one-shot form, then
 * checks XChaCha sealing for a round trip, the sealed size and rejection of changed inputs.
 */
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/sha256.h"

namespace kolu::crypto {
namespace {

TEST(Sha256, KnownVectors) {
  // The 1000-byte input spans many 64-byte blocks, so it tests the block loop and not only the
  // final padded block.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // A failure is labelled with the input size, because the long input would not print usefully.
  for (const auto& [in, want] : cases) EXPECT_EQ(Sha256Hex(in), want) << in.size();
}

TEST(Sha256, StreamMatchesOneShot) {
  Sha256Stream s;
  s.Update("hello ");
  s.Update("world");
  EXPECT_EQ(s.Finish(), Sha256("hello world"));
}

TEST(XChaCha, SealOpenAndTamper) {
  const std::string key(kXChaChaKeyBytes, 'k');
  const std::string nonce(kXChaChaNonceBytes, 'n');
  auto sealed = XChaChaSeal(key, nonce, "secret", "label");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 6 + kXChaChaTagBytes);
  EXPECT_EQ(XChaChaOpen(key, nonce, *sealed, "label"), "secret");
  // The associated data is authenticated, so a different label alone makes opening fail.
  EXPECT_FALSE(XChaChaOpen(key, nonce, *sealed, "other"));
  EXPECT_FALSE(XChaChaOpen(std::string(kXChaChaKeyBytes, 'x'), nonce, *sealed, "label"));
  std::string changed = *sealed;
  // Flipping one bit of the first ciphertext byte must break the tag check.
  changed[0] ^= 1;
  EXPECT_FALSE(XChaChaOpen(key, nonce, changed, "label"));
  EXPECT_FALSE(XChaChaSeal("short", nonce, "x", ""));
}

}  // namespace
}  // namespace kolu::crypto
