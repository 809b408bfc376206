/*
 * Implements the line protocol. LineFramer cuts the byte stream into capped lines, ParseRequest
 * turns one line into a Request holding raw id and params text, and ValidRequest checks it.
 * ParamBinder reads typed fields out of the params text, and EncodeResult or EncodeError build the
 * reply line around the raw id. Request text is read through a depth-bounded JSON parse, and each
 * error constructor pairs a fixed JSON-RPC code with its message.
 */
#include "sdk/wire/rpc.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"

namespace kolu::sdk::wire {

using nlohmann::json;

std::string RpcError::Text() const { return fmt::format("{}: {}", code, message); }

RpcError ParseError() { return {kCodeParseError, "Parse error", {}}; }
RpcError InvalidRequest() { return {kCodeInvalidRequest, "Invalid Request", {}}; }
RpcError MethodNotFound() { return {kCodeMethodNotFound, "Method not found", {}}; }
RpcError InternalError() { return {kCodeInternalError, "Internal error", {}}; }
RpcError InvalidParams(std::string message) { return {kCodeInvalidParams, std::move(message), {}}; }
RpcError NotFound(std::string message) { return {kCodeNotFound, std::move(message), {}}; }
RpcError OutsideRoot(std::string message) { return {kCodeOutsideRoot, std::move(message), {}}; }
RpcError PayloadTooLarge() { return {kCodePayloadTooLarge, std::string(kPayloadTooLarge), {}}; }

void LineFramer::Append(std::string_view chunk) {
  // Consumed lines are dropped in one move once they are most of the buffer,
  // so a stream of small lines costs linear time.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buf_.append(chunk);
}

LineFramer::Next LineFramer::Take(std::string& line) {
  // Starting at scanned_ skips bytes already known to hold no line feed, so a long line fed in
  // small pieces is scanned once.
  size_t lf = buf_.find('\n', std::max(scanned_, start_));
  if (skipping_) {
    // The rest of a line already refused as too long.
    if (lf == std::string::npos) {
      // Without a line feed the whole buffer still belongs to the refused line, so it is discarded
      // and skipping continues.
      buf_.clear();
      start_ = scanned_ = 0;
      return Next::kMore;
    }
    skipping_ = false;
    start_ = scanned_ = lf + 1;
    lf = buf_.find('\n', start_);
  }
  if (lf == std::string::npos) {
    // Only a tail longer than cap is refused early; a tail of exactly cap bytes keeps waiting,
    // since its line feed may still come.
    if (buf_.size() - start_ > cap_) {
      buf_.clear();
      start_ = scanned_ = 0;
      // kTooLarge is reported once, here; the rest of that line is then dropped silently up to its
      // line feed.
      skipping_ = true;
      return Next::kTooLarge;
    }
    scanned_ = buf_.size();
    return Next::kMore;
  }
  size_t len = lf - start_;
  size_t begin = start_;
  start_ = scanned_ = lf + 1;
  // When the line ends the buffer, the buffer is reset rather than advanced, so nothing is left
  // for Append to compact.
  if (start_ == buf_.size()) {
    if (len <= cap_) line.assign(buf_, begin, len);
    buf_.clear();
    start_ = scanned_ = 0;
    return len <= cap_ ? Next::kLine : Next::kTooLarge;
  }
  // A complete over-long line needs no skipping state: start_ has already moved past its line
  // feed.
  if (len > cap_) return Next::kTooLarge;
  line.assign(buf_, begin, len);
  return Next::kLine;
}

std::string LineFramer::TakePending() {
  // Bytes of a refused line are never handed back as pending.
  std::string out = skipping_ ? std::string() : buf_.substr(start_);
  skipping_ = false;
  buf_.clear();
  start_ = scanned_ = 0;
  return out;
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string TrimUnicodeSpace(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::string Encode(const json& value) { return base::EncodeJSON(value); }

ParseOutcome ParseRequest(std::string_view line) {
  ParseOutcome out;
  std::string text = TrimUnicodeSpace(line);
  // Bad bytes inside a string become U+FFFD rather than failing the line
  // (and with it the connection).
  if (!base::IsValidUTF8(text)) text = base::ToValidUTF8(text);
  if (text.empty()) {
    out.error = InternalError();  // "empty" is not an RpcError: it maps to -32603
    return out;
  }
  // A leading '[' (a batch) is refused with Invalid Request rather than Parse error.
  if (text[0] == '[') {
    out.error = InvalidRequest();
    return out;
  }
  if (text[0] != '{') {
    out.error = ParseError();
    return out;
  }
  // Bounded before anything re-encodes id or params: a deep document would
  // overflow the stack of the (unauthenticated) connection.
  json doc;
  // Trailing text after the object, as in {"method":"m"} x, fails this parse and gives Parse
  // error.
  if (!base::ParseJSONBounded(text, doc) || !doc.is_object()) {
    out.error = ParseError();
    return out;
  }
  Request r;
  // Any id, null included, sets has_id; its text is re-encoded, so {"id":null} gives id "null".
  if (auto it = doc.find("id"); it != doc.end()) {
    r.has_id = true;
    r.id = Encode(*it);
  }
  // A non-string jsonrpc is left empty rather than refused: the line parses, and ValidRequest
  // rejects it afterwards.
  if (auto it = doc.find("jsonrpc"); it != doc.end() && it->is_string()) {
    r.jsonrpc = it->get<std::string>();
  }
  if (auto it = doc.find("method"); it != doc.end()) {
    // A null method leaves method empty; any other non-string kind fails the whole line.
    if (it->is_string()) {
      r.method = it->get<std::string>();
    } else if (!it->is_null()) {
      out.error = InvalidRequest();
      return out;
    }
  }
  if (auto it = doc.find("params"); it != doc.end()) {
    r.params = Encode(*it);
  }
  out.ok = true;
  out.request = std::move(r);
  return out;
}

bool ValidRequest(const Request& r) { return r.jsonrpc == "2.0" && !r.method.empty(); }

std::optional<RpcError> DecodeParamsObject(std::string_view raw, json& out) {
  std::string_view t = TrimASCIISpace(raw);
  if (t.empty() || t == "null") {
    out = json::object();
    return std::nullopt;
  }
  // Anything not starting with '{', such as [] or 5, gets this message; a malformed object gets
  // the default "Invalid params".
  if (t[0] != '{') return InvalidParams("params must be an object");
  json doc;
  if (!base::ParseJSONBounded(t, doc) || !doc.is_object()) return InvalidParams();
  out = std::move(doc);
  return std::nullopt;
}

struct ParamBinder::Impl {
  json obj = json::object();
};

// On a decode error obj stays the empty object, so every later lookup finds nothing and only this
// error is reported.
ParamBinder::ParamBinder(std::string_view raw) : impl_(new Impl) { error_ = DecodeParamsObject(raw, impl_->obj); }

ParamBinder::~ParamBinder() { delete impl_; }

const json* ParamBinder::Find(const char* key) const {
  const json& obj = impl_->obj;
  if (!obj.is_object()) return nullptr;
  // The exact key wins: with "Name" and "name" both present, Str("name") reads "name", while
  // "count" still finds "COUNT".
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  std::string want = base::ToLowerASCII(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::ToLowerASCII(it.key()) == want) return &*it;
  }
  return nullptr;
}

ParamBinder& ParamBinder::Str(const char* key, std::string& out) {
  const json* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else if (!error_) {
    error_ = InvalidParams();
  }
  return *this;
}

ParamBinder& ParamBinder::Int(const char* key, int64_t& out) {
  const json* v = Find(key);
  if (!v || v->is_null()) return *this;
  // Unsigned values above INT64_MAX and non-integers such as 1.5 both fall through to Invalid
  // params.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return *this;
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return *this;
  }
  if (!error_) error_ = InvalidParams();
  return *this;
}

ParamBinder& ParamBinder::Num(const char* key, std::optional<double>& out) {
  const json* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (v->is_number()) {
    out = v->get<double>();
  } else if (!error_) {
    error_ = InvalidParams();
  }
  return *this;
}

ParamBinder& ParamBinder::Bool(const char* key, bool& out) {
  const json* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else if (!error_) {
    error_ = InvalidParams();
  }
  return *this;
}

ParamBinder& ParamBinder::Raw(const char* key, std::string& out) {
  const json* v = Find(key);
  // Any kind, null included, is re-encoded; an absent key leaves out untouched.
  if (v) out = Encode(*v);
  return *this;
}

ParamBinder& ParamBinder::Nested(const char* key, const char* inner_key, std::string& out) {
  const json* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_object()) {
    if (!error_) error_ = InvalidParams();
    return *this;
  }
  // The member is re-encoded and bound by a fresh binder, so the same lookup and kind rules apply
  // inside; a missing inner key leaves out unchanged.
  ParamBinder inner(Encode(*v));
  inner.Str(inner_key, out);
  if (inner.Failed() && !error_) error_ = inner.Error();
  return *this;
}

json WithFocus(const json& result, bool focus_changed) {
  if (result.is_object()) {
    json out = result;
    out["focus_changed"] = focus_changed;
    return out;
  }
  json out = json::object();
  out["focus_changed"] = focus_changed;
  out["value"] = result;
  return out;
}

namespace {

std::string IdText(std::string_view raw_id) {
  // An empty, blank or unparseable raw id is written as null.
  if (TrimASCIISpace(raw_id).empty()) return "null";
  json id;
  if (!base::ParseJSONBounded(raw_id, id)) return "null";
  return Encode(id);
}

}  // namespace

std::string EncodeResult(std::string_view raw_id, const json& result) {
  // The reply is assembled by hand so its members come out in the order jsonrpc, id, then result
  // or error.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += IdText(raw_id);
  out += R"(,"result":)";
  out += Encode(result);
  out += '}';
  return out;
}

std::string EncodeError(std::string_view raw_id, const RpcError& err) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += IdText(raw_id);
  out += R"(,"error":{"code":)";
  out += std::to_string(err.code);
  out += R"(,"message":)";
  base::AppendJSONString(out, err.message);
  if (!err.data.empty()) {
    json data;
    // data is re-encoded when it parses and left out otherwise.
    if (base::ParseJSONBounded(err.data, data)) {
      out += R"(,"data":)";
      out += Encode(data);
    }
  }
  out += "}}";
  return out;
}

}  // namespace kolu::sdk::wire
