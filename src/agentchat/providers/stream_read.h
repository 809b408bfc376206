#pragma once
// Reading server-sent event replies: a line reader with a 2 MiB line cap, the
// per-read idle limit, the filter that hides "<thinking>" sections from
// streamed answer text, and the folding of tool-call fragments.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/providers/wire.h"

namespace kolu::netutil {
class HttpResponse;
}

namespace kolu::agentchat::providers {

// One read of a byte stream: bytes read, 0 at the end, or an error.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// Reads from a reply body, each wait for bytes bounded by idle (0 = none).
// A wait that runs out closes the reply and fails with
// "agentchat: stream idle timeout after <idle>".
ReadFn BodyReader(netutil::HttpResponse& body, std::chrono::nanoseconds idle);

// Lines split at "\n" with a "\r" before it dropped; the last line may lack
// its "\n". A line longer than max_line fails.
class LineReader {
 public:
  explicit LineReader(ReadFn read, size_t max_line = 2 * 1024 * 1024);
  // true with a line; false at the end or after an error (see error()).
  bool Next(std::string& line);
  const std::optional<kolu::Error>& Error() const { return error_; }

 private:
  static constexpr size_t kReadChunk = 65536;
  ReadFn read_;
  size_t max_line_;
  std::string buf_;
  std::vector<char> chunk_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // buf_ holds no "\n" from pos_ up to here
  bool eof_ = false;
  std::optional<kolu::Error> error_;
};

class ThinkingStreamFilter {
 public:
  explicit ThinkingStreamFilter(bool pass_through) : pass_through_(pass_through) {}
  std::string Write(std::string_view text);
  std::string Flush();

 private:
  bool pass_through_;
  std::string pending_;
  bool in_thinking_ = false;
};

std::string StripThinkingTags(std::string_view text);

std::vector<ToolCall> MergeToolDeltas(std::vector<ToolCall> calls, const std::vector<ToolCallDelta>& deltas);

// A stream that ended before its end event, or whose event cannot be read
// (a line cut off by the connection): a network failure that wraps the cause.
inline constexpr std::string_view kErrStreamInterrupted = "agentchat: stream interrupted";
Error StreamInterrupted(std::string detail);

// Decodes an OpenAI-style event stream into increments for on_delta (which
// may be empty: the reply is read and dropped). The stream ends with "[DONE]"
// or a choice's finish reason; without either it fails as interrupted.
Status ReadOpenAIStream(ReadFn read, bool deep_think, const DeltaFn& on_delta);

}  // namespace kolu::agentchat::providers
