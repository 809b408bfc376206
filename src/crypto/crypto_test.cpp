#include <gtest/gtest.h>

#include "crypto/sha256.h"

namespace kolu::crypto {
namespace {

TEST(Sha256, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sha256Hex(in), want) << in.size();
}

TEST(Sha256, StreamMatchesOneShot) {
  Sha256Stream s;
  s.Update("hello ");
  s.Update("world");
  EXPECT_EQ(s.Finish(), Sha256("hello world"));
}

}  // namespace
}  // namespace kolu::crypto
