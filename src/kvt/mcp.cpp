// The MCP server on standard input and output: every control method is a
// tool; each tool call is one control call made as the command line makes it.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "kvt/kvt.h"
#include "kvt/mcp_io.h"
#include "sdk/wire/catalog.h"
#include "sdk/wire/rpc.h"

namespace kolu::kvt {

using nlohmann::json;

namespace {

// 8 MiB: the limit for one JSON line and for one Content-Length body.
constexpr size_t kMaxLine = 8'388'608;
// The limit for each header line after Content-Length.
constexpr size_t kMaxHeaderLine = 65'536;
// The maximum number of header reads after Content-Length, counting the blank line that ends the
// block.
constexpr int kMaxHeaderLines = 64;

}  // namespace

// Returns kOK without reading while unread bytes remain in the buffer. Otherwise it refills up to
// 4096 bytes and retries reads interrupted by a signal. A read of 0 bytes means end of input. On a
// read error the buffer is emptied, so pos_ 0 and size 0 make the next call read again.
ReadStatus BoundedInput::Fill() {
  if (pos_ < buf_.size()) return ReadStatus::kOK;
  buf_.resize(4096);
  pos_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::string("read stdin: ") + std::strerror(errno);
      buf_.clear();
      return ReadStatus::kError;
    }
    buf_.resize(static_cast<size_t>(n));
    return n == 0 ? ReadStatus::kEOF : ReadStatus::kOK;
  }
}

// Appends data a chunk at a time, up to and including the line feed. The limit is checked after
// each chunk, so memory stays near limit plus one buffer. At end of input, the partial line
// gathered so far stays in line along with kEOF.
ReadStatus BoundedInput::ReadLine(size_t limit, std::string& line) {
  line.clear();
  for (;;) {
    ReadStatus st = Fill();
    if (st != ReadStatus::kOK) {
      if (st == ReadStatus::kError) line.clear();
      return st;
    }
    size_t lf = std::string_view(buf_).find('\n', pos_);
    size_t take = (lf == std::string::npos ? buf_.size() : lf + 1) - pos_;
    line.append(buf_, pos_, take);
    pos_ += take;
    // The check is strictly greater than, so a line that is exactly limit bytes long, line feed
    // included, is accepted.
    if (line.size() > limit) {
      error_ = fmt::format("MCP line exceeds {} bytes", limit);
      line.clear();
      // The rest of the line is passed over unkept, so the next one starts clean.
      while (lf == std::string::npos) {
        st = Fill();
        if (st == ReadStatus::kError) return st;
        if (st == ReadStatus::kEOF) break;
        lf = std::string_view(buf_).find('\n', pos_);
        // Skipping stops just past the line feed, so pos_ then points at the next line.
        pos_ = lf == std::string::npos ? buf_.size() : lf + 1;
      }
      return ReadStatus::kTooLong;
    }
    if (lf != std::string::npos) return ReadStatus::kOK;
  }
}

// Buffer bytes left over from header reading count toward n. Ending before any byte arrives is
// kEOF; ending partway through is an error.
ReadStatus BoundedInput::ReadExact(size_t n, std::string& out) {
  out.clear();
  out.reserve(n);
  while (out.size() < n) {
    ReadStatus st = Fill();
    if (st == ReadStatus::kError) return st;
    if (st == ReadStatus::kEOF) {
      if (out.empty()) return ReadStatus::kEOF;
      error_ = "unexpected EOF";
      return ReadStatus::kError;
    }
    size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return ReadStatus::kOK;
}

namespace {

// The whole text must be a number. from_chars accepts a leading '-', so negative values get
// through here and are refused by the range check that follows.
bool ParseLength(std::string_view text, int64_t& n) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

std::string LowerTrim(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

}  // namespace

// Blank lines are skipped, and the first non-blank line decides the framing. If it starts with
// "content-length:" in any case, headers follow and then a body of exactly that many bytes.
// Otherwise the trimmed line itself is the message.
ReadStatus ReadMCPMessage(BoundedInput& in, std::string& message, bool& framed) {
  framed = false;
  std::string line;
  for (;;) {
    ReadStatus st = in.ReadLine(kMaxLine, line);
    if (st == ReadStatus::kError || st == ReadStatus::kTooLong) return st;
    if (st == ReadStatus::kEOF) {
      // Input that ends on a non-blank line with no line feed still yields that line as a message.
      if (base::TrimSpace(line).empty()) return ReadStatus::kEOF;
      message = std::string(base::TrimSpace(line));
      return ReadStatus::kOK;
    }
    if (!base::TrimSpace(line).empty()) break;
  }
  std::string trimmed(base::TrimSpace(line));
  if (!base::ToLowerASCII(trimmed).starts_with("content-length:")) {
    message = trimmed;
    return ReadStatus::kOK;
  }
  framed = true;
  // 15 is the length of "content-length:". Taking the value from trimmed, the original text, keeps
  // its case for the error message.
  std::string value(base::TrimSpace(std::string_view(trimmed).substr(15)));
  int64_t length = 0;
  // The accepted range is 1 to kMaxLine bytes, so a zero-length body is invalid.
  if (!ParseLength(value, length) || length < 1 || length > static_cast<int64_t>(kMaxLine)) {
    in.SetError(fmt::format("invalid Content-Length {}", base::Quote(value)));
    return ReadStatus::kError;
  }
  bool ended = false;
  for (int i = 0; i < kMaxHeaderLines; ++i) {
    ReadStatus st = in.ReadLine(kMaxHeaderLine, line);
    if (st == ReadStatus::kTooLong) return ReadStatus::kError;  // the framing cannot be trusted after it
    if (st != ReadStatus::kOK) return st;                       // end of input inside the header block ends quietly
    // Both CRLF and a bare LF end the header block.
    if (line == "\r\n" || line == "\n") {
      ended = true;
      break;
    }
    std::string h = LowerTrim(line);
    if (h.starts_with("content-length:")) {
      // The value is taken from the original line, not from h, because h was lower-cased. Values
      // are compared as numbers, so "02" agrees with "2".
      std::string other(base::TrimSpace(std::string_view(base::TrimSpace(line)).substr(15)));
      int64_t n2 = 0;
      if (!ParseLength(other, n2) || n2 != length) {
        in.SetError(
            fmt::format("conflicting Content-Length headers {} and {}", base::Quote(value), base::Quote(other)));
        return ReadStatus::kError;
      }
    }
  }
  // This is reached when all 64 header reads were headers and none was the blank line.
  if (!ended) {
    in.SetError(fmt::format("too many MCP headers (limit {})", kMaxHeaderLines));
    return ReadStatus::kError;
  }
  return in.ReadExact(static_cast<size_t>(length), message);
}

// First an exact catalog match. Next, with any "kolu_" prefix removed, the name is compared
// against each catalog method with its dots turned into underscores. Then any dotted name is
// returned as given. Anything else gives empty. For example, "kolu_debug_breakpoints_list" becomes
// "debug_breakpoints_list", which matches debug.breakpoints.list.
std::string ResolveMCPToolMethod(std::string_view name_in) {
  std::string name(base::TrimSpace(name_in));
  if (name.empty()) return {};
  for (std::string_view m : sdk::wire::kMethods)
    if (m == name) return name;
  std::string rest = name;
  if (rest.size() >= 5 && rest.starts_with("kolu_")) rest = rest.substr(5);
  for (std::string_view m : sdk::wire::kMethods) {
    std::string u(m);
    for (char& ch : u)
      if (ch == '.') ch = '_';
    if (u == rest) return std::string(m);
  }
  if (name.find('.') != std::string::npos) return name;
  return {};
}

namespace {

struct CallOutcome {
  bool ok = false;
  json result;
  std::string error;
};

// Makes one control call the way the command line does. Absent or null arguments become an empty
// object. JSON output is forced so the reply can be parsed back. A failure takes the trimmed
// standard error text, or a default message when that is empty. Output that is not JSON is wrapped
// as {"text": ...}.
CallOutcome CallRawResult(const Globals& g, const std::string& method, const std::string& raw_params) {
  json params = json::object();
  std::string_view t = base::TrimSpace(raw_params);
  if (!t.empty() && t != "null") base::ParseJSONBounded(t, params);
  Globals jg = g;
  jg.json = true;
  std::ostringstream out, err;
  int status = Call(jg, out, err, method, params);
  CallOutcome o;
  if (status != 0) {
    o.error = std::string(base::TrimSpace(err.str()));
    if (o.error.empty()) o.error = "sdk call failed";
    return o;
  }
  o.ok = true;
  if (!base::ParseJSONBounded(out.str(), o.result)) o.result = json{{"text", out.str()}};
  return o;
}

// Partial writes are continued, and writes interrupted by a signal are retried. A failed or
// zero-byte write drops whatever is left unsent.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Answers use the same framing the request came in, with a Content-Length header or with a
// trailing line feed.
void WriteMCP(int fd, bool framed, const json& value) {
  std::string body = base::EncodeJSON(value);
  if (framed) {
    WriteAll(fd, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  } else {
    body += '\n';
    WriteAll(fd, body);
  }
}

json ErrorAnswer(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Each catalog method becomes one tool named by its dotted method name. Its schema accepts any
// object, so arguments are passed through without checking.
json ToolList() {
  json tools = json::array();
  for (std::string_view m : sdk::wire::kMethods) {
    tools.push_back(
        {{"name", std::string(m)},
         {"description", "Invoke kolu SDK method " + std::string(m)},
         {"inputSchema", {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", true}}}});
  }
  return tools;
}

json TextContent(const std::string& text, bool is_error) {
  return json{{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

}  // namespace

// Reads one message at a time until end of input, which returns 0. A framing error is printed to
// err and returns 1. Every other problem is answered and serving goes on. Notifications, meaning
// absent or null ids, get no answer unless they are malformed or are a dotted method whose call
// fails.
int MCPServe(const Globals& g, int in_fd, int out_fd, std::ostream& err) {
  BoundedInput in(in_fd);
  for (;;) {
    std::string message;
    bool framed = false;
    ReadStatus st = ReadMCPMessage(in, message, framed);
    if (st == ReadStatus::kEOF) return 0;
    if (st == ReadStatus::kTooLong) {
      // One oversized message is refused; the session goes on.
      WriteMCP(out_fd, false, ErrorAnswer(nullptr, -32600, "Invalid Request: " + in.Error()));
      continue;
    }
    if (st == ReadStatus::kError) {
      err << in.Error() << '\n';
      return 1;
    }
    std::string_view text = base::TrimSpace(message);
    if (text.empty()) continue;
    // Bounded: re-encoding id or params recurses once per level.
    json doc;
    // The parse is bounded, and only a JSON object is accepted as a request.
    bool shape_ok = base::ParseJSONBounded(text, doc) && doc.is_object();
    std::string method, raw_id, raw_params;
    if (shape_ok) {
      // A jsonrpc or method field of the wrong type makes the request count as a parse error.
      if (auto it = doc.find("jsonrpc"); it != doc.end() && !it->is_null() && !it->is_string()) shape_ok = false;
      if (auto it = doc.find("method"); it != doc.end() && !it->is_null()) {
        if (it->is_string())
          method = it->get<std::string>();
        else
          shape_ok = false;
      }
      if (auto it = doc.find("id"); it != doc.end()) raw_id = sdk::wire::Encode(*it);
      if (auto it = doc.find("params"); it != doc.end()) raw_params = sdk::wire::Encode(*it);
    }
    if (!shape_ok) {
      WriteMCP(out_fd, framed, ErrorAnswer(nullptr, -32700, "Parse error"));
      continue;
    }
    // An id that is absent or JSON null both count as no id.
    bool has_id = !raw_id.empty() && raw_id != "null";
    json id = has_id ? doc["id"] : json(nullptr);
    // Anything under notifications/ is dropped without an answer, whether or not it has an id.
    if (method.starts_with("notifications/")) continue;
    if (method == "initialized" && !has_id) continue;
    auto answer = [&](json result) {
      WriteMCP(out_fd, framed, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    };
    if (method == "ping") {
      answer(json::object());
    } else if (method == "initialize") {
      answer(json{{"protocolVersion", "2024-11-05"},
                  {"capabilities", {{"tools", {{"listChanged", false}}}}},
                  {"serverInfo", {{"name", "kolu"}, {"version", sdk::wire::kProductVersion}}}});
    } else if (method == "tools/list") {
      answer(json{{"tools", ToolList()}});
    } else if (method == "tools/call") {
      // params must be an object with a string name. A blank name gets a JSON-RPC error; an
      // unknown name gets a tool result with isError set.
      json params = doc.contains("params") ? doc["params"] : json(nullptr);
      std::string name;
      bool ok = params.is_object() && params.contains("name") && params["name"].is_string();
      if (ok) name = params["name"].get<std::string>();
      if (!ok || base::TrimSpace(name).empty()) {
        WriteMCP(out_fd, framed, ErrorAnswer(id, -32602, "tool name is required"));
        continue;
      }
      std::string resolved = ResolveMCPToolMethod(name);
      if (resolved.empty()) {
        answer(TextContent("unknown tool: " + name, true));
        continue;
      }
      // Absent arguments become an empty string, which CallRawResult turns into an empty params
      // object.
      std::string args = params.contains("arguments") ? sdk::wire::Encode(params["arguments"]) : "";
      CallOutcome o = CallRawResult(g, resolved, args);
      if (!o.ok) {
        answer(TextContent(o.error, true));
      } else {
        answer(TextContent(base::EncodeJSON(o.result), false));
      }
    } else if (method.find('.') != std::string::npos) {
      CallOutcome o = CallRawResult(g, method, raw_params);
      if (o.ok) {
        answer(o.result);
      } else {
        WriteMCP(out_fd, framed, ErrorAnswer(id, -32603, o.error));
      }
    } else if (has_id) {
      WriteMCP(out_fd, framed, ErrorAnswer(id, -32601, "Method not found"));
    }
  }
}

}  // namespace kolu::kvt
