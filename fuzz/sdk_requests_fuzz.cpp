// Arbitrary bytes through what a control API connection does with them: the
// line framer (fed in pieces, so lines split across reads), the request
// parser and the parameter binder, then the reply encoders. Nothing may
// crash, and no line may pass the frame cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sdk/wire/rpc.h"

namespace wire = kolu::sdk::wire;

namespace {

void Handle(const std::string& line) {
  wire::ParseOutcome o = wire::ParseRequest(line);
  if (!o.ok) {
    if (!o.error || o.request.has_id) std::abort();
    (void)wire::EncodeError("", *o.error);
    return;
  }
  (void)wire::ValidRequest(o.request);
  std::string s, raw;
  int64_t n = 0;
  bool b = false;
  std::optional<double> d;
  wire::ParamBinder binder(o.request.params);
  binder.Str("path", s)
      .Int("line", n)
      .Bool("staged", b)
      .Num("value", d)
      .Raw("content", raw)
      .Nested("caller", "workspace_id", s);
  nlohmann::json result = nlohmann::json::object();
  result["method"] = o.request.method;
  result["path"] = s;
  (void)wire::EncodeResult(o.request.id, wire::WithFocus(result, true));
  if (binder.Error()) (void)wire::EncodeError(o.request.id, *binder.Error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the read size; a small cap makes the over-long
  // paths reachable with short inputs, the real cap the deep documents.
  size_t step = size ? (static_cast<size_t>(data[0]) % 64) + 1 : 1;
  size_t cap = size && (data[0] & 0x80) ? 1024 : wire::kMaxFrameBytes;
  wire::LineFramer framer(cap);
  std::string line;
  for (size_t i = 0; i < input.size(); i += step) {
    framer.Append(input.substr(i, step));
    for (;;) {
      wire::LineFramer::Next next = framer.Take(line);
      if (next == wire::LineFramer::Next::kMore) break;
      if (next == wire::LineFramer::Next::kLine) {
        if (line.size() > cap || line.find('\n') != std::string::npos) std::abort();
        Handle(line);
      }
    }
    if (framer.PendingSize() > cap) std::abort();
  }
  Handle(framer.TakePending());
  return 0;
}
