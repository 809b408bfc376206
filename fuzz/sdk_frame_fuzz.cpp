// Fuzzes the frame splitter, the request parser and the parameter binder with
// arbitrary bytes: no input may crash them, and the frame cap must hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/wire/rpc.h"

namespace wire = kolu::sdk::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks a chunking so lines split across pushes too.
  size_t step = size ? (static_cast<size_t>(data[0]) % 64) + 1 : 1;
  wire::SocketLineFramer framer(1024);
  std::vector<std::string> lines;
  for (size_t i = 0; i < input.size(); i += step) {
    framer.Push(input.substr(i, step), lines);
    if (framer.pending().size() > framer.cap()) std::abort();
  }
  lines.push_back(framer.TakePending());
  lines.emplace_back(input);
  for (const std::string& line : lines) {
    if (line.size() > 1024 && &line != &lines.back()) std::abort();
    wire::ParseOutcome o = wire::ParseRequest(line);
    if (!o.ok) {
      if (!o.error || o.request.has_id) std::abort();
      (void)wire::EncodeError("", *o.error);
      continue;
    }
    (void)wire::ValidRequest(o.request);
    std::string s;
    int64_t n = 0;
    bool b = false;
    std::optional<double> d;
    wire::ParamBinder binder(o.request.params);
    binder.Str("path", s).Int("line", n).Bool("staged", b).Num("value", d).Nested("caller", "workspace_id", s);
    nlohmann::json result = nlohmann::json::object();
    result["method"] = o.request.method;
    (void)wire::EncodeResult(o.request.id, wire::WithFocus(result, true));
  }
  return 0;
}
