#pragma once
// The control API's line protocol: JSON-RPC 2.0, one JSON object per line.
// Errors here are plain values (RpcError), the protocol's own.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::sdk::wire {

inline constexpr int kCodeParseError = -32700;
inline constexpr int kCodeInvalidRequest = -32600;
inline constexpr int kCodeMethodNotFound = -32601;
inline constexpr int kCodeInvalidParams = -32602;
inline constexpr int kCodeInternalError = -32603;
inline constexpr int kCodeAuthRequired = -32001;
inline constexpr int kCodeAuthFailed = -32002;
inline constexpr int kCodeOutsideRoot = -32003;
inline constexpr int kCodeNotFound = -32004;
inline constexpr int kCodePayloadTooLarge = -32005;

inline constexpr std::string_view kPayloadTooLarge = "payload_too_large";

// Largest frame content (bytes before the line feed) on every connection.
inline constexpr size_t kMaxFrameBytes = 1'048'576;

// The error object of the protocol. data holds raw JSON; empty when absent.
struct RpcError {
  int code = 0;
  std::string message;
  std::string data;

  // "code: message".
  std::string Text() const;
  bool operator==(const RpcError&) const = default;
};

RpcError ParseError();
RpcError InvalidRequest();
RpcError MethodNotFound();
RpcError InternalError();
RpcError InvalidParams(std::string message = "Invalid params");
RpcError NotFound(std::string message);
RpcError OutsideRoot(std::string message = "path escapes workspace root");
RpcError PayloadTooLarge();

// Splits a byte stream into lines of at most cap content bytes (the line
// feed excluded). The one framer of every connection, server and client;
// owned by one reader.
class LineFramer {
 public:
  explicit LineFramer(size_t cap) : cap_(cap) {}

  enum class Next {
    kLine,      // line holds the next complete line, without its LF
    kMore,      // no complete line yet: Append more bytes
    kTooLarge,  // the next line, or the unterminated tail, passes the cap;
                // its bytes are dropped up to and with its line feed
  };

  void Append(std::string_view chunk);
  Next Take(std::string& line);
  // The bytes of the unterminated line so far, leaving the framer empty.
  std::string TakePending();
  size_t PendingSize() const { return skipping_ ? 0 : buf_.size() - start_; }
  size_t Cap() const { return cap_; }

 private:
  size_t cap_;
  std::string buf_;
  size_t start_ = 0;       // where the next line begins in buf_
  size_t scanned_ = 0;     // buf_ holds no LF before this offset (from start_)
  bool skipping_ = false;  // inside a refused line, until its line feed
};

// One parsed request. id is the raw JSON text of "id"; params the raw text of
// "params" (both empty when absent).
struct Request {
  std::string jsonrpc;
  std::string id;
  bool has_id = false;
  std::string method;
  std::string params;
};

// The tolerant parser. On failure the error is an RpcError, or (for a blank
// line) nullopt in the error's place with blank=true, which callers map to
// "Internal error".
struct ParseOutcome {
  bool ok = false;
  Request request;
  std::optional<RpcError> error;  // set when !ok; InternalError for blank input
};
ParseOutcome ParseRequest(std::string_view line);

// Validation after a successful parse: "2.0" and a non-empty method.
bool ValidRequest(const Request& r);

// Reads params into a JSON object for the binder. Empty or null params give an
// empty object; non-objects fail with "params must be an object"; bad JSON
// with "Invalid params".
std::optional<RpcError> DecodeParamsObject(std::string_view raw, nlohmann::json& out);

// Reads fields of a params object into typed fields the way records decode:
// exact key first, else a case-insensitive match; null or absent keeps the
// field; a wrong JSON kind marks the binder failed ("Invalid params").
class ParamBinder {
 public:
  // Decodes raw; failed() is set on a non-object or bad JSON.
  explicit ParamBinder(std::string_view raw);
  ~ParamBinder();
  ParamBinder(const ParamBinder&) = delete;
  ParamBinder& operator=(const ParamBinder&) = delete;

  ParamBinder& Str(const char* key, std::string& out);
  ParamBinder& Int(const char* key, int64_t& out);
  ParamBinder& Num(const char* key, std::optional<double>& out);
  ParamBinder& Bool(const char* key, bool& out);
  // The raw JSON text of a member of any kind ("" when absent).
  ParamBinder& Raw(const char* key, std::string& out);
  // Fields of a nested object member.
  ParamBinder& Nested(const char* key, const char* inner_key, std::string& out);

  bool Failed() const { return error_.has_value(); }
  const std::optional<RpcError>& Error() const { return error_; }

 private:
  const nlohmann::json* Find(const char* key) const;
  struct Impl;
  Impl* impl_;
  std::optional<RpcError> error_;
};

// Adds "focus_changed" to a result: objects get the member (re-encoded with
// sorted keys), anything else is wrapped as {"focus_changed", "value"}.
nlohmann::json WithFocus(const nlohmann::json& result, bool focus_changed);

// One reply line (without LF): {"jsonrpc":"2.0","id":<id>,"result"|"error"}.
// raw_id empty writes null.
std::string EncodeResult(std::string_view raw_id, const nlohmann::json& result);
std::string EncodeError(std::string_view raw_id, const RpcError& err);

// Compact JSON with the protocol's escaping.
std::string Encode(const nlohmann::json& value);

// Lexical helpers shared by the server and the client.
std::string_view TrimASCIISpace(std::string_view s);  // space, tab, CR, LF
std::string TrimUnicodeSpace(std::string_view s);

}  // namespace kolu::sdk::wire
