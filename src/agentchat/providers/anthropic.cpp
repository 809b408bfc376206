/*
 * Turns the program's chat history and tool schemas into an Anthropic Messages request body, reads
 * the streamed reply into StreamDelta callbacks, and sends the request with retries.
 * BuildAnthropicBody redacts the history and moves system text into system blocks. It folds tool
 * results and same-role turns into the previous message, and then
 * ApplyRollingMessageCacheBreakpoints adds up to two cache markers on recent user turns.
 * AnthropicClient::Stream posts that body, retries retryable network errors and statuses with
 * delays, and hands a successful body to ReadAnthropicStream. That reader tracks usage and
 * per-index content blocks until message_stop.
 */
#include "agentchat/providers/anthropic.h"

#include <nlohmann/json.hpp>

#include "agentchat/providers/redact.h"
#include "agentchat/providers/stream_read.h"
#include "agentchat/providers/transport.h"
#include "agentchat/providers/wire_json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "netutil/http.h"
#include "netutil/origins.h"

namespace kolu::agentchat::providers {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Marker set as cache_control on cached system blocks and on the last block of recent user turns.
const Json kCacheMarker = {{"type", "ephemeral"}};

// The first balanced {...} object of a tool call's argument text, past an
// optional Markdown fence; an empty object when there is none.
Json ToolInput(std::string_view args) {
  std::string_view t = base::TrimSpace(args);
  // A fence with no newline leaves nothing. Otherwise the text after the fence's first line, up to
  // the last fence, is kept, so "```json\n{\"a\":1}\n```" gives {"a":1}.
  if (t.starts_with("```")) {
    size_t nl = t.find('\n');
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    if (size_t end = t.rfind("```"); end != std::string_view::npos) t = t.substr(0, end);
  }
  size_t start = t.find('{');
  // Each '{' is tried in turn, and braces inside JSON strings, escapes included, are not counted.
  // When the balanced span fails to parse or is not an object, the search resumes at the next '{',
  // which may be a nested one. For {"a": {"b":1}, oops} the outer span fails and {"b":1} is
  // returned.
  while (start != std::string_view::npos) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = start; i < t.size(); ++i) {
      char c = t[i];
      if (in_string) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"')
        in_string = true;
      else if (c == '{')
        ++depth;
      else if (c == '}' && --depth == 0) {
        try {
          Json j = Json::parse(t.substr(start, i - start + 1));
          if (j.is_object()) return j;
        } catch (const Json::exception&) {
        }
        break;
      }
    }
    start = t.find('{', start + 1);
  }
  return Json::object();
}

Json AnthropicPart(const ContentPart& p) {
  // A part typed text, or one with neither data nor URL, is sent as a text block.
  if (p.Type == "text" || (p.Data.empty() && p.URL.empty())) return {{"type", "text"}, {"text", p.Text}};
  std::string media = p.MIME, data = p.Data;
  // Inline data is used when present; otherwise a data: URL supplies both media type and data. A
  // missing media type defaults to image/png.
  if (data.empty() && p.URL.starts_with("data:")) std::tie(media, data) = SplitDataURL(p.URL);
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", media.empty() ? "image/png" : media}, {"data", data}}}};
}

Json AnthropicMessage(const ChatMessage& m) {
  // A message with neither parts nor tool calls keeps its content as a plain string. Otherwise its
  // text, its parts and then its tool_use blocks follow in that order.
  if (m.Parts.empty() && m.ToolCalls.empty()) return {{"role", m.Role}, {"content", m.Content}};
  Json blocks = Json::array();
  if (!m.Content.empty()) blocks.push_back({{"type", "text"}, {"text", m.Content}});
  for (const auto& p : m.Parts) blocks.push_back(AnthropicPart(p));
  for (const auto& c : m.ToolCalls) {
    blocks.push_back({{"type", "tool_use"}, {"id", c.ID}, {"name", c.Name}, {"input", ToolInput(c.Args)}});
  }
  return {{"role", m.Role}, {"content", blocks}};
}

// Normalises content to a block array. An array is returned as it is, a non-empty string becomes
// one text block, and anything else gives no blocks.
Json AsBlocks(const Json& content) {
  if (content.is_array()) return content;
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
    return Json::array({{{"type", "text"}, {"text", content}}});
  }
  return Json::array();
}

}  // namespace

// Takes the media type before the first ';' and the data after the last ','. For example,
// "data:image/jpeg;base64,AAAA" gives {"image/jpeg", "AAAA"}, and text with no comma gives two
// empty strings.
std::pair<std::string, std::string> SplitDataURL(std::string_view url) {
  if (url.starts_with("data:")) url.remove_prefix(5);
  size_t comma = url.rfind(',');
  if (comma == std::string_view::npos) return {};
  std::string_view media = url.substr(0, comma);
  if (size_t semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  return {std::string(media), std::string(url.substr(comma + 1))};
}

// Case and surrounding space are ignored. Anything other than low or high, empty included, gets
// 4096.
int64_t AnthropicThinkingBudget(std::string_view effort) {
  std::string e = base::ToLowerASCII(base::TrimSpace(effort));
  if (e == "low") return 2048;
  if (e == "high") return 10240;
  return 4096;
}

// Counts cache_control keys on objects and on their content, recursing through arrays; other
// fields are not searched.
int CountCacheControls(const Json& v) {
  if (v.is_object()) {
    int n = v.contains("cache_control") ? 1 : 0;
    if (auto it = v.find("content"); it != v.end()) n += CountCacheControls(*it);
    return n;
  }
  if (v.is_array()) {
    int n = 0;
    for (const auto& e : v) n += CountCacheControls(e);
    return n;
  }
  return 0;
}

// The request may carry at most 4 markers across system, tools and messages. This adds up to 2
// more, on the last block of the newest user messages.
void ApplyRollingMessageCacheBreakpoints(Json* body) {
  if (!body || !body->is_object()) return;
  int used = 0;
  for (const char* k : {"system", "tools", "messages"}) {
    if (auto it = body->find(k); it != body->end()) used += CountCacheControls(*it);
  }
  // Example: one cached system block leaves room for 3, so 2 are placed; four existing markers
  // mean none are placed.
  int room = 4 - used;
  if (room <= 0) return;
  int to_place = std::min(room, 2);
  auto it = body->find("messages");
  if (it == body->end() || !it->is_array()) return;
  Json& messages = *it;
  for (size_t i = messages.size(); i-- > 0 && to_place > 0;) {
    Json& m = messages[i];
    // Non-user turns, user turns with no blocks, and turns whose last block is already marked are
    // skipped without using up a placement.
    if (!m.is_object() || !m.contains("role") || m["role"] != "user") continue;
    Json blocks = AsBlocks(m.value("content", Json()));
    if (blocks.empty() || !blocks.back().is_object()) continue;
    if (blocks.back().contains("cache_control")) continue;
    blocks.back()["cache_control"] = kCacheMarker;
    // String content is rewritten as a block array so the marker has a block to sit on.
    m["content"] = std::move(blocks);
    --to_place;
  }
}

Json BuildAnthropicBody(const std::string& model, const std::vector<ChatMessage>& history,
                        const std::vector<ToolSchema>& tools, bool deep_think, int64_t max_tokens,
                        std::string_view effort) {
  // The history as it goes out, whatever compacted or rebuilt it.
  const std::vector<ChatMessage> messages = RedactMessages(history);
  Json emitted = Json::array();
  Json system = Json::array();
  for (const auto& m : messages) {
    // System messages are lifted out of the turn list, and blank ones are dropped.
    if (m.Role == "system") {
      if (base::TrimSpace(m.Content).empty()) continue;
      Json block = {{"type", "text"}, {"text", m.Content}};
      if (m.Cache) block["cache_control"] = kCacheMarker;
      system.push_back(std::move(block));
      continue;
    }
    if (m.Role == "tool") {
      Json block = {{"type", "tool_result"}, {"tool_use_id", m.ToolCallID}, {"content", m.Content}};
      // A tool result joins the preceding user turn as an extra block, or starts a new user turn
      // when there is none.
      if (!emitted.empty() && emitted.back()["role"] == "user") {
        Json blocks = AsBlocks(emitted.back()["content"]);
        blocks.push_back(std::move(block));
        emitted.back()["content"] = std::move(blocks);
      } else {
        emitted.push_back({{"role", "user"}, {"content", Json::array({block})}});
      }
      continue;
    }
    Json msg = AnthropicMessage(m);
    // Consecutive user turns, or consecutive assistant turns, are merged into one block list; a
    // turn that yields no blocks is dropped.
    if ((m.Role == "user" || m.Role == "assistant") && !emitted.empty() && emitted.back()["role"] == m.Role) {
      Json add = AsBlocks(msg["content"]);
      if (add.empty()) continue;
      Json blocks = AsBlocks(emitted.back()["content"]);
      for (auto& b : add) blocks.push_back(std::move(b));
      emitted.back()["content"] = std::move(blocks);
      continue;
    }
    emitted.push_back(std::move(msg));
  }
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(emitted);
  // Zero or negative max_tokens means 1024. With deep thinking the cap is raised to at least the
  // budget plus 2048, so 1024 with high effort becomes 12288.
  int64_t max = max_tokens > 0 ? max_tokens : 1024;
  if (deep_think) {
    int64_t budget = AnthropicThinkingBudget(effort);
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    max = std::max(max, budget + 2048);
  }
  body["max_tokens"] = max;
  body["stream"] = true;
  if (!system.empty()) body["system"] = std::move(system);
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      // The schema starts as {"type":"object"} and takes each key of Parameters over it.
      // Parameters that do not parse, or parse to something other than an object, leave just the
      // type.
      Json schema = {{"type", "object"}};
      if (!t.Parameters.empty()) {
        try {
          Json p = Json::parse(t.Parameters);
          if (p.is_object()) {
            for (auto& [k, v] : p.items()) schema[k] = v;
          }
        } catch (const Json::exception&) {
        }
      }
      list.push_back({{"name", t.Name}, {"description", t.Description}, {"input_schema", schema}});
    }
    body["tools"] = std::move(list);
  }
  // Runs after system and tools are set, so their markers count against the limit.
  ApplyRollingMessageCacheBreakpoints(&body);
  return body;
}

Status ReadAnthropicStream(ReadFn read, bool deep_think, const DeltaFn& on_delta) {
  struct Block {
    std::string type, id, name, input;
  };
  // Blocks are keyed by their event index, so the input fragments of a tool call accumulate on the
  // right block.
  std::map<int64_t, Block> blocks;
  TokenUsage usage;
  ThinkingStreamFilter filter(deep_think);
  LineReader lines(std::move(read));
  auto emit = [&](StreamDelta d) {
    if (on_delta) on_delta(std::move(d));
  };
  auto str = [](const Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto num = [](const Json& obj, const char* key) -> int64_t {
    auto it = obj.find(key);
    return it != obj.end() ? CountFromJSON(*it) : 0;
  };
  std::string line;
  bool stopped = false;  // "message_stop" arrived
  while (lines.Next(line)) {
    std::string_view l = base::TrimSpace(line);
    // Only data: lines are parsed, since each payload names its own type; event names, comments
    // and blank lines are skipped.
    if (!l.starts_with("data:")) continue;
    Json ev;
    try {
      // A peer's invalid UTF-8 inside a string must not end the stream.
      const std::string_view payload = base::TrimSpace(l.substr(5));
      ev = base::IsValidUTF8(payload) ? Json::parse(payload) : Json::parse(base::ToValidUTF8(payload));
    } catch (const Json::exception& e) {
      return std::unexpected(StreamInterrupted(std::string("agentchat: decode anthropic event: ") + e.what()));
    }
    if (!ev.is_object()) return std::unexpected(StreamInterrupted("agentchat: decode anthropic event: not an object"));
    const std::string type = str(ev, "type");
    // Only this flag records the stop; events after it are still read.
    if (type == "message_stop") stopped = true;
    const int64_t index = num(ev, "index");
    // An error event ends the stream as a plain failure, with its type and message quoted.
    if (type == "error") {
      Json err = ev.value("error", Json::object());
      if (!err.is_object()) err = Json::object();
      return Fail("agentchat: anthropic stream error: type=" + base::Quote(str(err, "type")) +
                  " message=" + base::Quote(str(err, "message")));
    }
    if (type == "message_start") {
      Json msg = ev.value("message", Json::object());
      if (msg.is_object() && msg.contains("usage") && msg["usage"].is_object()) {
        const Json& u = msg["usage"];
        usage.PromptTokens = num(u, "input_tokens");
        usage.CachedTokens = num(u, "cache_read_input_tokens");
        usage.CacheCreationTokens = num(u, "cache_creation_input_tokens");
        // Prompt and cache counts come from message_start; completion tokens are still zero here
        // unless set earlier.
        usage.TotalTokens = AddTokens(usage.PromptTokens, usage.CompletionTokens);
        StreamDelta d;
        d.Usage = usage;
        emit(std::move(d));
      }
    } else if (type == "message_delta") {
      if (ev.contains("usage") && ev["usage"].is_object()) {
        const Json& u = ev["usage"];
        usage.CompletionTokens = num(u, "output_tokens");
        // Cache counts replace those from message_start only when positive, so a delta reporting
        // zero keeps them.
        if (int64_t c = num(u, "cache_read_input_tokens"); c > 0) usage.CachedTokens = c;
        if (int64_t c = num(u, "cache_creation_input_tokens"); c > 0) usage.CacheCreationTokens = c;
        usage.TotalTokens = AddTokens(usage.CompletionTokens, usage.PromptTokens);
        StreamDelta d;
        d.Usage = usage;
        emit(std::move(d));
      }
    } else if (type == "content_block_start") {
      Json cb = ev.value("content_block", Json::object());
      if (!cb.is_object()) cb = Json::object();
      Block b{str(cb, "type"), str(cb, "id"), str(cb, "name"), ""};
      // Only tool_use blocks produce a delta at start, carrying the id, the name and any non-empty
      // initial input.
      if (b.type == "tool_use") {
        if (auto it = cb.find("input"); it != cb.end() && it->is_object() && !it->empty()) b.input = it->dump();
        StreamDelta d;
        d.ToolCalls.push_back(ToolCallDelta{index, b.id, b.name, b.input, "", false});
        emit(std::move(d));
      }
      blocks[index] = std::move(b);
    } else if (type == "content_block_delta") {
      Json delta = ev.value("delta", Json::object());
      if (!delta.is_object()) continue;
      std::string dtype = str(delta, "type");
      if (dtype == "text_delta") {
        // Text is fed to the thinking filter only when there is a callback; without one it is
        // never fed.
        if (!on_delta) continue;
        std::string out = filter.Write(str(delta, "text"));
        if (!out.empty()) {
          StreamDelta d;
          d.Text = std::move(out);
          emit(std::move(d));
        }
      } else if (dtype == "thinking_delta") {
        std::string t = str(delta, "thinking");
        // Thinking text is emitted only when deep thinking was asked for.
        if (!t.empty() && deep_think) {
          StreamDelta d;
          d.Reasoning = std::move(t);
          emit(std::move(d));
        }
      } else if (dtype == "input_json_delta") {
        std::string frag = str(delta, "partial_json");
        if (frag.empty()) continue;
        // operator[] creates an empty block if no start was seen for this index, so its id and
        // name stay empty.
        Block& b = blocks[index];
        b.input += frag;
        StreamDelta d;
        d.ToolCalls.push_back(ToolCallDelta{index, b.id, b.name, frag, "", false});
        emit(std::move(d));
      }
    }
  }
  // Text the filter still holds is flushed before any error is returned.
  if (on_delta) {
    std::string rest = filter.Flush();
    if (!rest.empty()) {
      StreamDelta d;
      d.Text = std::move(rest);
      emit(std::move(d));
    }
  }
  // A reader error is reported ahead of a missing message_stop.
  if (lines.Error()) return std::unexpected(*lines.Error());
  if (!stopped) return std::unexpected(StreamInterrupted("agentchat: stream ended before message_stop"));
  return {};
}

Status AnthropicClient::Stream(std::stop_token stop, ChatRequest request, const DeltaFn& on_delta) {
  std::string body;
  try {
    body = base::EncodeJSON(BuildAnthropicBody(request.Model, request.Messages, request.Tools, request.DeepThink,
                                               request.MaxTokens, request.Effort));
  } catch (const std::exception& e) {
    return Fail(std::string("agentchat: encode request: ") + e.what());
  }
  // A blank BaseURL, after trimming spaces and trailing slashes, falls back to the public
  // Anthropic endpoint.
  std::string base(base::TrimSpace(BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = "https://api.anthropic.com";
  // The prompt-caching beta header is sent only when some system message asks for caching.
  bool cached_system = std::any_of(request.Messages.begin(), request.Messages.end(),
                                   [](const ChatMessage& m) { return m.Role == "system" && m.Cache; });
  auto transports = Transport ? Transport : DefaultTransports();
  // MaxRetries 0 means 3 and a negative value means none. Attempts run from 0 up to the budget, so
  // a budget of 3 allows 4 tries.
  const int budget = MaxRetries == 0 ? 3 : (MaxRetries < 0 ? 0 : MaxRetries);
  const auto base_delay = RetryBaseDelay.count() > 0 ? RetryBaseDelay : std::chrono::nanoseconds(500ms);
  const SleepFn sleep = Sleep ? Sleep : SleepFn(SleepWithContext);
  const std::string provider = ProviderName.empty() ? "anthropic" : ProviderName;

  netutil::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/messages";
  req.body = body;
  // With redirects off, the x-api-key header goes only to the configured base.
  req.follow_redirects = false;
  req.headers = {
      {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}, {"anthropic-version", "2023-06-01"}};
  if (cached_system) req.headers.emplace_back("anthropic-beta", "prompt-caching-2024-07-31");
  if (!APIKey.empty()) req.headers.emplace_back("x-api-key", APIKey);

  for (int attempt = 0;; ++attempt) {
    auto got = DoWithDirectFallback(stop, HTTP, *transports, req);
    if (!got) {
      // Network errors are retried only when they count as retryable and the budget allows; the
      // delay has no Retry-After value to use.
      if (!netutil::IsRetryableNetError(stop, got.error()) || attempt >= budget) return std::unexpected(got.error());
      if (auto st = sleep(stop, RetryDelay("", base_delay, attempt)); !st) return st;
      continue;
    }
    auto& resp = **got;
    // Rate-limit headers are published for every response, before its status is examined.
    PublishLimits({OnRateLimit, Bus}, CaptureRateLimit(resp.Headers()));
    if (OnRateLimitHeaders) OnRateLimitHeaders(provider, resp.Headers());
    const int code = resp.Status();
    // 402 is a quota error and is never retried; its body, up to 1 MiB, is parsed for the details.
    if (code == 402) {
      auto quota_body = resp.ReadAll(1 << 20);
      resp.Close();
      return std::unexpected(MakeQuotaError(ParseQuotaExceeded(quota_body.value_or(""))));
    }
    // These statuses retry while attempts remain, honouring Retry-After; on the last attempt they
    // fall through to the generic error below.
    if ((code == 429 || code == 502 || code == 503 || code == 504) && attempt < budget) {
      auto delay = RetryDelay(resp.Header("Retry-After"), base_delay, attempt);
      (void)resp.ReadAll(4096);
      resp.Close();
      if (auto st = sleep(stop, delay); !st) return st;
      continue;
    }
    if (code >= 200 && code <= 299) {
      Status st = ReadAnthropicStream(BodyReader(resp, StreamIdleTimeout), request.DeepThink, on_delta);
      resp.Close();
      // A failing read after stop was requested is reported as cancellation rather than as the
      // read's own error.
      if (!st && stop.stop_requested()) return std::unexpected(CanceledError());
      return st;
    }
    auto text = resp.ReadAll(4096);
    resp.Close();
    // Other statuses fail with the status text and up to 4096 bytes of the body.
    return Fail("agentchat: anthropic http " + resp.StatusText() + " " + text.value_or(""));
  }
}

}  // namespace kolu::agentchat::providers
