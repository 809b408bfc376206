#pragma once
// Bounded reading of MCP messages ("Content-Length" framing or one JSON line).

#include <string>
#include <string_view>

namespace kolu::kvt {

// kTooLong: a line over its limit was passed over whole; the next one can be read.
enum class ReadStatus { kOK, kEOF, kError, kTooLong };

// Reads an fd through a 4096-byte buffer; lines are refused as soon as they
// pass their limit.
class BoundedInput {
 public:
  explicit BoundedInput(int fd) : fd_(fd) {}
  // One line with its line feed. kEOF with the partial line gathered so far.
  ReadStatus ReadLine(size_t limit, std::string& line);
  // Exactly n bytes; kEOF only when none arrived.
  ReadStatus ReadExact(size_t n, std::string& out);
  const std::string& Error() const { return error_; }
  void SetError(std::string e) { error_ = std::move(e); }

 private:
  ReadStatus Fill();
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  std::string error_;
};

// One message; framed tells which framing it came in.
ReadStatus ReadMCPMessage(BoundedInput& in, std::string& message, bool& framed);
// The control method a tool name stands for; empty when none.
std::string ResolveMCPToolMethod(std::string_view name);

}  // namespace kolu::kvt
