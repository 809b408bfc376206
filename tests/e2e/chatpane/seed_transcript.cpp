// Writes a long conversation into a data folder's conversation store, as turns would have:
//   seed_transcript <data folder> <workspace ID> <messages>
// Every 997th message is a user prompt carrying the find needles; their IDs are printed one per
// line so the test knows which rows a search must reach.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agentchat/store/store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: seed_transcript <data folder> <workspace ID> <messages>\n");
    return 2;
  }
  const long count = std::strtol(argv[3], nullptr, 10);
  auto store = kolu::agentchat::Store::OpenStore(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  auto conv = (*store)->Create(argv[2], "agent");
  if (!conv) {
    std::fprintf(stderr, "%s\n", conv.error().Message().c_str());
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    const bool needle = i % 997 == 500;
    const bool user = needle || i % 2 == 0;
    std::string text = needle ? "Prompt " + std::to_string(i) + ": find the NeedLe here, 検索テスト included"
                       : user ? "question " + std::to_string(i) + " about the build"
                              : "answer " + std::to_string(i) + ": the build is fine, nothing to report";
    auto msg = (*store)->AppendMessage(conv->ID, user ? "user" : "assistant", text, "complete");
    if (!msg) {
      std::fprintf(stderr, "%s\n", msg.error().Message().c_str());
      return 1;
    }
    if (needle) std::printf("%s\n", msg->ID.c_str());
  }
  if (auto closed = (*store)->Close(); !closed) {
    std::fprintf(stderr, "%s\n", closed.error().Message().c_str());
    return 1;
  }
  return 0;
}
