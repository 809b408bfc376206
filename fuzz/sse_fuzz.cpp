// Arbitrary bytes as a model's server-sent event stream, read in pieces: the
// line reader, the event decoder, the tool-call folding and the thinking
// filter never crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "agentchat/providers/stream_read.h"

namespace providers = kolu::agentchat::providers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size and whether thinking is shown.
  size_t step = (static_cast<size_t>(data[0]) % 97) + 1;
  bool deep_think = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  providers::ReadFn read = [&rest, step](char* buf, size_t n) -> kolu::Result<size_t> {
    size_t take = std::min({n, step, rest.size()});
    std::memcpy(buf, rest.data(), take);
    rest.remove_prefix(take);
    return take;
  };
  size_t deltas = 0;
  (void)providers::ReadOpenAIStream(read, deep_think, [&deltas](providers::StreamDelta) { ++deltas; });
  return 0;
}
