/*
 * Turns a streamed HTTP body into chat increments. BodyReader wraps a response in a read function
 * with an idle limit; LineReader splits those reads into lines; ReadOpenAIStream parses each
 * "data:" line as a JSON event and hands text, reasoning, tool-call fragments and usage to
 * on_delta. Answer text passes through ThinkingStreamFilter, which keeps state across events so
 * that a tag split between two events is still recognised. MergeToolDeltas is separate from the
 * reader: a caller folds the tool-call fragments of successive deltas into whole calls with it.
 */
#include "agentchat/providers/stream_read.h"

#include <re2/re2.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agentchat/providers/wire_json.h"
#include "base/text.h"
#include "netutil/http.h"
#include "netutil/neterr.h"

namespace kolu::agentchat::providers {

ReadFn BodyReader(netutil::HttpResponse& body, std::chrono::nanoseconds idle) {
  // The lambda holds the response by reference, so the response must outlive every use of the
  // returned reader.
  return [&body, idle](char* buf, size_t n) -> Result<size_t> {
    auto got = body.Read(buf, n, idle);
    // Only an idle timeout is reworded, keeping the timeout kind; cancellation and other errors
    // pass through unchanged.
    if (!got && idle.count() > 0 && got.error().Is(base::kTimeout) && !got.error().Is(base::kCanceled)) {
      return Fail("agentchat: stream idle timeout after " + base::FormatDuration(idle), std::string(base::kTimeout));
    }
    return got;
  };
}

LineReader::LineReader(ReadFn read, size_t max_line) : read_(std::move(read)), max_line_(max_line) {}

// pos_ marks the first unreturned byte and scanned_ marks how far the buffer is known to hold no
// newline. Between them the loop hands out complete lines first, then a final unterminated line at
// end of stream, and otherwise reads another chunk.
bool LineReader::Next(std::string& line) {
  while (true) {
    // Bytes already searched are not searched again: a long line arriving in small reads
    // stays linear.
    size_t nl = buf_.find('\n', std::max(pos_, scanned_));
    if (nl == std::string::npos) {
      scanned_ = buf_.size();
    } else {
      // Only the line's own bytes count toward the cap, excluding the newline.
      if (nl - pos_ > max_line_) {
        error_ = kolu::Error("agentchat: stream line exceeds " + std::to_string(max_line_) + " bytes");
        return false;
      }
      line.assign(buf_, pos_, nl - pos_);
      // "a\r\n" yields "a"; a bare "\r" inside a line stays.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos_ = nl + 1;
      return true;
    }
    // An unterminated tail beyond the cap fails before more is read, so the buffer stays within
    // about max_line plus one chunk.
    if (buf_.size() - pos_ > max_line_) {
      error_ = kolu::Error("agentchat: stream line exceeds " + std::to_string(max_line_) + " bytes");
      return false;
    }
    if (eof_ || error_) {
      // After an error, complete lines still buffered are handed out by the search above, but a
      // trailing partial line is dropped. At a clean end it is returned.
      if (pos_ < buf_.size() && !error_) {
        line.assign(buf_, pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = buf_.size();
        return true;
      }
      return false;
    }
    // Consumed bytes are removed only before a read, and scanned_ shifts with them so it keeps
    // pointing at the same data.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scanned_ -= pos_;
      pos_ = 0;
    }
    // Into a chunk of its own: growing buf_ by the chunk size would zero that much on every
    // read, however few bytes it brings.
    chunk_.resize(kReadChunk);
    auto n = read_(chunk_.data(), chunk_.size());
    if (!n) {
      error_ = n.error();
      eof_ = true;
      // The error is kept and eof_ set, so the next iteration drains complete lines and then
      // returns false.
      continue;  // hand out a last unterminated line first? no: stop at the first error
    }
    // The min guards against a reader reporting more bytes than the chunk holds.
    buf_.append(chunk_.data(), std::min(*n, chunk_.size()));
    // A zero-byte read means end of stream.
    if (*n == 0) eof_ = true;
  }
}

namespace {
constexpr std::string_view kOpen = "<thinking>";
constexpr std::string_view kClose = "</thinking>";

// The longest end of t, at most max characters, that begins tag.
size_t PartialTagSuffix(std::string_view t, std::string_view tag, size_t max) {
  // For example, t "ab</thi" with tag "</thinking>" gives 5 ("</thi"). The callers cap max one
  // below the tag length, since a whole tag would already have been found.
  for (size_t k = std::min(max, t.size()); k > 0; --k) {
    if (tag.starts_with(t.substr(t.size() - k))) return k;
  }
  return 0;
}
}  // namespace

// Text inside a thinking section is dropped and the tags are removed. Suppose "Hi <think" then
// "ing>x</thinking>y" arrive: the first returns "Hi " and holds "<think", and the second returns
// "y".
std::string ThinkingStreamFilter::Write(std::string_view input) {
  if (pass_through_) return std::string(input);
  std::string t = pending_ + std::string(input);
  pending_.clear();
  std::string out;
  std::string_view rest = t;
  while (!rest.empty()) {
    if (in_thinking_) {
      size_t pos = rest.find(kClose);
      if (pos != std::string_view::npos) {
        rest.remove_prefix(pos + kClose.size());
        in_thinking_ = false;
        continue;
      }
      // Inside a section everything is dropped except a possible partial closing tag, kept for the
      // next write.
      size_t k = PartialTagSuffix(rest, kClose, kClose.size() - 1);
      pending_ = std::string(rest.substr(rest.size() - k));
      return out;
    }
    size_t pos = rest.find(kOpen);
    if (pos != std::string_view::npos) {
      out.append(rest.substr(0, pos));
      in_thinking_ = true;
      rest.remove_prefix(pos + kOpen.size());
      continue;
    }
    // A possible partial opening tag is held back rather than emitted, and is released if the next
    // write shows it is not a tag.
    size_t k = PartialTagSuffix(rest, kOpen, kOpen.size() - 1);
    pending_ = std::string(rest.substr(rest.size() - k));
    out.append(rest.substr(0, rest.size() - k));
    return out;
  }
  return out;
}

std::string ThinkingStreamFilter::Flush() {
  std::string p;
  p.swap(pending_);
  // Held text is discarded while inside an unclosed section, so an unterminated thinking block
  // never reaches the answer.
  if (pass_through_ || in_thinking_) return {};
  return p;
}

std::string StripThinkingTags(std::string_view text) {
  // Closed sections are removed, then everything from an unclosed opening tag onward is cut, and
  // the result is trimmed.
  static const RE2 kPattern("(?s)<thinking>.*?</thinking>");
  std::string s(text);
  RE2::GlobalReplace(&s, kPattern, "");
  if (size_t pos = s.find(kOpen); pos != std::string::npos) s.resize(pos);
  return std::string(base::TrimSpace(s));
}

// Fragments join the first call with the same Index. A conflicting ID, or a conflicting Name that
// arrives with an ID, starts a separate call. For example, {0,"a","f","{\"x\""} then
// {0,"","",":1}"} gives one call with Args {"x":1}.
std::vector<ToolCall> MergeToolDeltas(std::vector<ToolCall> calls, const std::vector<ToolCallDelta>& deltas) {
  for (const auto& d : deltas) {
    auto it = std::find_if(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.Index == d.Index; });
    if (it == calls.end()) {
      calls.push_back(d);
      continue;
    }
    ToolCall& c = *it;
    if (!d.ID.empty() && !c.ID.empty() && d.ID != c.ID) {
      calls.push_back(d);
      continue;
    }
    if (!d.ID.empty()) c.ID = d.ID;
    if (!d.Name.empty() && !c.Name.empty() && d.Name != c.Name && !d.ID.empty()) {
      calls.push_back(d);
      continue;
    }
    if (!d.Name.empty()) c.Name = d.Name;
    // Arguments are concatenated in arrival order; Output and External are set rather than
    // appended.
    c.Args += d.Args;
    if (!d.Output.empty()) c.Output = d.Output;
    if (d.External) c.External = true;
  }
  return calls;
}

namespace {

using Json = nlohmann::json;

// Typed member access: null or absent → default; another type → decode error.
struct Decode {
  // A member whose value is null is treated as absent.
  static const Json* Member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static std::string Str(const Json& obj, const char* key) {
    const Json* v = Member(obj, key);
    if (!v) return {};
    if (!v->is_string()) throw std::invalid_argument(std::string("field ") + key + " is not a string");
    return v->get<std::string>();
  }
  static int64_t Int(const Json& obj, const char* key) {
    const Json* v = Member(obj, key);
    if (!v) return 0;
    if (!v->is_number_integer()) throw std::invalid_argument(std::string("field ") + key + " is not an integer");
    return CountFromJSON(*v);
  }
  static const Json* Obj(const Json& obj, const char* key) {
    const Json* v = Member(obj, key);
    if (v && !v->is_object()) throw std::invalid_argument(std::string("field ") + key + " is not an object");
    return v;
  }
  static const Json* Arr(const Json& obj, const char* key) {
    const Json* v = Member(obj, key);
    if (v && !v->is_array()) throw std::invalid_argument(std::string("field ") + key + " is not a list");
    return v;
  }
};

// A code may arrive as a string or a number, so 429 becomes "429" and a string is kept without
// quotes.
std::string PlainJSON(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

}  // namespace

Error StreamInterrupted(std::string detail) {
  return Error(std::move(detail)).WrapAs(std::string(kErrStreamInterrupted), netutil::kEOF);
}

Status ReadOpenAIStream(ReadFn read, bool deep_think, const DeltaFn& on_delta) {
  ThinkingStreamFilter filter(deep_think);
  LineReader lines(std::move(read));
  std::string line;
  bool finished = false;  // a choice named its finish reason
  // ended is true only for [DONE] or an unwinding error. The filter's held text is flushed first,
  // and a read error takes precedence over the missing-end check.
  auto finish = [&](bool ended) -> Status {
    if (on_delta) {
      std::string rest = filter.Flush();
      if (!rest.empty()) {
        StreamDelta d;
        d.Text = std::move(rest);
        on_delta(std::move(d));
      }
    }
    if (lines.Error()) return std::unexpected(*lines.Error());
    if (!ended && !finished) return std::unexpected(StreamInterrupted("agentchat: stream ended before [DONE]"));
    return {};
  };
  while (lines.Next(line)) {
    std::string_view l = base::TrimSpace(line);
    // Blank lines, ":" comments and other fields such as "event:" are skipped; only "data:"
    // payloads are decoded.
    if (l.empty() || l.starts_with(':') || !l.starts_with("data:")) continue;
    std::string_view payload = base::TrimSpace(l.substr(5));
    if (payload == "[DONE]") return finish(true);
    StreamDelta delta;
    bool deliver = false;
    try {
      // A peer's invalid UTF-8 inside a string must not end the stream.
      Json ev = base::IsValidUTF8(payload) ? Json::parse(payload) : Json::parse(base::ToValidUTF8(payload));
      if (!ev.is_object()) throw std::invalid_argument("event is not an object");
      const Json* choices = Decode::Arr(ev, "choices");
      const Json* err = Decode::Obj(ev, "error");
      // An error object counts only when the event carries no choices, and it ends the stream with
      // type, code and message quoted.
      if (err && (!choices || choices->empty())) {
        std::string type = Decode::Str(*err, "type"), message = Decode::Str(*err, "message");
        std::string code = PlainJSON(Decode::Member(*err, "code"));
        return Fail("agentchat: openai stream error: type=" + base::Quote(type) + " code=" + base::Quote(code) +
                    " message=" + base::Quote(message));
      }
      // Any string finish_reason on the first choice lets an end without [DONE] count as complete.
      if (choices && !choices->empty() && (*choices)[0].is_object())
        if (const Json* reason = Decode::Member((*choices)[0], "finish_reason"); reason && reason->is_string())
          finished = true;
      // With no on_delta, events are still checked for errors and finish reasons, but nothing else
      // is decoded.
      if (!on_delta) continue;
      if (const Json* usage = Decode::Obj(ev, "usage")) {
        TokenUsage u;
        u.PromptTokens = Decode::Int(*usage, "prompt_tokens");
        u.CompletionTokens = Decode::Int(*usage, "completion_tokens");
        u.CachedTokens = Decode::Int(*usage, "cached_tokens");
        if (const Json* details = Decode::Obj(*usage, "prompt_tokens_details")) {
          // Cached tokens are taken as the larger of the top-level and prompt_tokens_details
          // values.
          u.CachedTokens = std::max(u.CachedTokens, Decode::Int(*details, "cached_tokens"));
        }
        u.TotalTokens = Decode::Int(*usage, "total_tokens");
        // A missing or zero total is rebuilt from prompt plus completion tokens.
        if (u.TotalTokens == 0) u.TotalTokens = AddTokens(u.PromptTokens, u.CompletionTokens);
        delta.Usage = u;
        deliver = true;
      }
      if (choices && !choices->empty()) {
        const Json& first = (*choices)[0];
        if (!first.is_object()) throw std::invalid_argument("choice is not an object");
        if (const Json* d = Decode::Obj(first, "delta")) {
          const Json* content = Decode::Member(*d, "content");
          if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
            delta.Text = filter.Write(content->get_ref<const std::string&>());
          }
          std::string reasoning = Decode::Str(*d, "reasoning_content");
          if (reasoning.empty()) reasoning = Decode::Str(*d, "reasoning");
          // With deep_think the reasoning is passed through as is; otherwise thinking tags are
          // stripped from it.
          if (!reasoning.empty()) delta.Reasoning = deep_think ? reasoning : StripThinkingTags(reasoning);
          if (const Json* calls = Decode::Arr(*d, "tool_calls")) {
            for (const Json& c : *calls) {
              if (!c.is_object()) throw std::invalid_argument("tool call is not an object");
              ToolCallDelta td;
              // Fragments without an index get 0 and so merge into the first call.
              td.Index = Decode::Int(c, "index");
              td.ID = Decode::Str(c, "id");
              if (const Json* fn = Decode::Obj(c, "function")) {
                td.Name = Decode::Str(*fn, "name");
                td.Args = Decode::Str(*fn, "arguments");
              }
              delta.ToolCalls.push_back(std::move(td));
            }
          }
        }
      }
    } catch (const std::exception& e) {
      (void)finish(true);  // what was held back of the text still reaches the answer
      return std::unexpected(StreamInterrupted(std::string("agentchat: decode stream event: ") + e.what()));
    }
    // An event is delivered only if it carried usage, or produced text, reasoning or tool calls
    // after filtering.
    deliver = deliver || !delta.Text.empty() || !delta.Reasoning.empty() || !delta.ToolCalls.empty();
    if (deliver && on_delta) on_delta(std::move(delta));
  }
  // The lines ran out without [DONE]; this is still success if a finish reason was seen and no
  // read failed.
  return finish(false);
}

}  // namespace kolu::agentchat::providers
