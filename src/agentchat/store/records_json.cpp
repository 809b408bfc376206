/*
 * Turns store records into JSON and back. Transcripts and the catalog are written by hand through
 * ObjectWriter, which emits compact JSON with keys in call order; transcripts get one message
 * object per line. Checkpoint lists are built as ordered_json and encoded indented. Every decoder
 * goes through lenient::Object, so absent or null members leave defaults and any member of the
 * wrong type fails the whole record.
 */
#include "agentchat/store/records_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agentchat/store/lenient_json.h"
#include "base/json_write.h"

namespace kolu::agentchat {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Compact writer for one object: key order is call order.
class ObjectWriter {
 public:
  // The constructor writes the opening brace and the destructor the closing one, so an object is
  // complete only when the writer goes out of scope.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // A comma goes before every key but the first. The key is copied without escaping, so it must be
  // a plain literal name. The returned buffer lets callers append the value right after the colon.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
  }
  void Str(std::string_view key, std::string_view v) { base::AppendJSONString(Key(key), v); }
  void StrOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void Bool(std::string_view key, bool v) { Key(key).append(v ? "true" : "false"); }
  void Int(std::string_view key, int64_t v) { Key(key).append(std::to_string(v)); }
  // A time is always written in RFC 3339 form with nanoseconds, even when it is the zero time.
  void TimeField(std::string_view key, Time t) {
    Key(key).push_back('"');
    out_.append(base::FormatRFC3339Nano(t));
    out_.push_back('"');
  }
  // An empty list drops the key entirely. The decoders read an absent member as an empty list, so
  // a round trip gives back the same empty vector.
  template <class T, class Fn>
  void ListOmitEmpty(std::string_view key, const std::vector<T>& list, Fn&& each) {
    if (list.empty()) return;
    Key(key).push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_.push_back(',');
      each(out_, list[i]);
    }
    out_.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendAttachment(std::string& out, const Attachment& a) {
  ObjectWriter w(out);
  w.Str("path", a.Path);
  w.Str("name", a.Name);
}

void AppendToolEvent(std::string& out, const ToolEvent& t) {
  ObjectWriter w(out);
  w.Str("id", t.ID);
  w.Str("name", t.Name);
  w.StrOmitEmpty("args", t.Args);
  w.StrOmitEmpty("output", t.Output);
  w.Str("status", t.Status);
  w.StrOmitEmpty("repairHint", t.RepairHint);
  w.TimeField("startedAt", t.StartedAt);
  w.TimeField("completedAt", t.CompletedAt);
  // A zero duration is omitted, and decoding an absent durationMs leaves the field at 0.
  if (t.DurationMs != 0) w.Int("durationMs", t.DurationMs);
  w.StrOmitEmpty("liveTail", t.LiveTail);
}

void AppendQueuedPrompt(std::string& out, const QueuedPrompt& q) {
  ObjectWriter w(out);
  w.Str("id", q.ID);
  w.Str("text", q.Text);
  w.ListOmitEmpty("attachments", q.Attachments, AppendAttachment);
}

void AppendConvMeta(std::string& out, const Conversation& c) {
  ObjectWriter w(out);
  w.Str("id", c.ID);
  w.Str("workspaceId", c.WorkspaceID);
  w.Str("title", c.Title);
  w.Str("mode", c.Mode);
  w.Bool("pinned", c.Pinned);
  w.TimeField("updatedAt", c.UpdatedAt);
  w.Bool("inFlight", c.InFlight);
  w.Str("runPhase", c.RunPhase);
  w.ListOmitEmpty("queue", c.Queue, AppendQueuedPrompt);
  w.StrOmitEmpty("forkedFrom", c.ForkedFrom);
}

// Empty message-ID and file lists are written as null rather than [], and an empty anchor ID is
// left out.
ordered_json CheckpointToJSON(const Checkpoint& cp) {
  ordered_json j = ordered_json::object();
  j["id"] = cp.ID;
  j["conversationId"] = cp.ConversationID;
  if (!cp.AnchorMessageID.empty()) j["anchorMessageId"] = cp.AnchorMessageID;
  j["workspaceRoot"] = cp.WorkspaceRoot;
  j["createdAt"] = base::FormatRFC3339Nano(cp.CreatedAt);
  j["messageIds"] = cp.MessageIDs.empty() ? ordered_json(nullptr) : ordered_json(cp.MessageIDs);
  if (cp.Files.empty()) {
    j["files"] = nullptr;
  } else {
    ordered_json files = ordered_json::array();
    for (const auto& f : cp.Files) {
      ordered_json fj = ordered_json::object();
      fj["path"] = f.Path;
      fj["existed"] = f.Existed;
      fj["blob"] = f.Blob;
      files.push_back(std::move(fj));
    }
    j["files"] = std::move(files);
  }
  return j;
}

Result<Attachment> DecodeAttachment(const json& doc) {
  auto o = lenient::Object::From(doc, "attachment");
  if (!o) return Fail(o.error());
  Attachment a;
  if (auto st = o->Str("path", a.Path); !st) return Fail(st.error());
  if (auto st = o->Str("name", a.Name); !st) return Fail(st.error());
  return a;
}

Status DecodeAttachments(const lenient::Object& o, std::vector<Attachment>& out) {
  return o.Each("attachments", [&](const json& el) -> Status {
    auto a = DecodeAttachment(el);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
    return {};
  });
}

Result<ToolEvent> DecodeToolEvent(const json& doc) {
  auto o = lenient::Object::From(doc, "tool event");
  if (!o) return Fail(o.error());
  ToolEvent t;
  // The braced list runs every accessor left to right before any status is checked. The first
  // failure in list order is reported and the partly filled event is dropped.
  for (auto st : {o->Str("id", t.ID), o->Str("name", t.Name), o->Str("args", t.Args), o->Str("output", t.Output),
                  o->Str("status", t.Status), o->Str("repairHint", t.RepairHint),
                  o->TimeField("startedAt", t.StartedAt), o->TimeField("completedAt", t.CompletedAt),
                  o->Int("durationMs", t.DurationMs), o->Str("liveTail", t.LiveTail)}) {
    if (!st) return Fail(st.error());
  }
  return t;
}

Result<QueuedPrompt> DecodeQueuedPrompt(const json& doc) {
  auto o = lenient::Object::From(doc, "queued prompt");
  if (!o) return Fail(o.error());
  QueuedPrompt q;
  for (auto st : {o->Str("id", q.ID), o->Str("text", q.Text), DecodeAttachments(*o, q.Attachments)}) {
    if (!st) return Fail(st.error());
  }
  return q;
}

Result<Conversation> DecodeConvMeta(const json& doc) {
  auto o = lenient::Object::From(doc, "conversation");
  if (!o) return Fail(o.error());
  Conversation c;
  // All scalar members are decoded first; the queue is decoded afterwards, element by element, and
  // any bad queued prompt fails the whole conversation.
  for (auto st :
       {o->Str("id", c.ID), o->Str("workspaceId", c.WorkspaceID), o->Str("title", c.Title), o->Str("mode", c.Mode),
        o->Bool("pinned", c.Pinned), o->TimeField("updatedAt", c.UpdatedAt), o->Bool("inFlight", c.InFlight),
        o->Str("runPhase", c.RunPhase), o->Str("forkedFrom", c.ForkedFrom)}) {
    if (!st) return Fail(st.error());
  }
  auto st = o->Each("queue", [&](const json& el) -> Status {
    auto q = DecodeQueuedPrompt(el);
    if (!q) return Fail(q.error());
    c.Queue.push_back(std::move(*q));
    return {};
  });
  if (!st) return Fail(st.error());
  return c;
}

Result<Checkpoint> DecodeCheckpoint(const json& doc) {
  auto o = lenient::Object::From(doc, "checkpoint");
  if (!o) return Fail(o.error());
  Checkpoint cp;
  for (auto st : {o->Str("id", cp.ID), o->Str("conversationId", cp.ConversationID),
                  o->Str("anchorMessageId", cp.AnchorMessageID), o->Str("workspaceRoot", cp.WorkspaceRoot),
                  o->TimeField("createdAt", cp.CreatedAt), o->StrList("messageIds", cp.MessageIDs)}) {
    if (!st) return Fail(st.error());
  }
  auto st = o->Each("files", [&](const json& el) -> Status {
    auto fo = lenient::Object::From(el, "checkpoint file");
    if (!fo) return Fail(fo.error());
    CheckpointFile f;
    // Each file entry is decoded with its own lenient Object, so a non-object entry fails the
    // whole checkpoint.
    for (auto s : {fo->Str("path", f.Path), fo->Bool("existed", f.Existed), fo->Str("blob", f.Blob)}) {
      if (!s) return s;
    }
    cp.Files.push_back(std::move(f));
    return {};
  });
  if (!st) return Fail(st.error());
  return cp;
}

}  // namespace

// One message becomes a single compact object with keys in a fixed order. Empty lists and empty
// reasoning are omitted, while id, role, content, state and createdAt are always present.
void AppendMessageJSON(std::string& out, const Message& m) {
  ObjectWriter w(out);
  w.Str("id", m.ID);
  w.Str("role", m.Role);
  w.Str("content", m.Content);
  w.Str("state", m.State);
  w.ListOmitEmpty("toolEvents", m.ToolEvents, AppendToolEvent);
  w.ListOmitEmpty("attachments", m.Attachments, AppendAttachment);
  w.StrOmitEmpty("reasoning", m.Reasoning);
  w.TimeField("createdAt", m.CreatedAt);
}

// The buffer is reserved as content plus reasoning plus 160 bytes per message; for example, two
// messages with 10-byte contents reserve 340 bytes. Each message is followed by a line feed.
std::string EncodeTranscript(const std::vector<Message>& messages) {
  std::string out;
  size_t guess = 0;
  for (const auto& m : messages) guess += m.Content.size() + m.Reasoning.size() + 160;
  out.reserve(guess);
  for (const auto& m : messages) {
    AppendMessageJSON(out, m);
    out.push_back('\n');
  }
  return out;
}

// The inner scope closes the top-level object before the final line feed is added.
std::string EncodeCatalog(const std::vector<const Conversation*>& conversations,
                          const std::map<std::string, std::string>& active) {
  std::string out;
  {
    ObjectWriter w(out);
    w.Int("version", 1);
    // Key returns the same out buffer, so everything appended through o lands in out, directly
    // after "conversations":.
    std::string& o = w.Key("conversations");
    o.push_back('[');
    for (size_t i = 0; i < conversations.size(); ++i) {
      if (i > 0) o.push_back(',');
      AppendConvMeta(o, *conversations[i]);
    }
    o.push_back(']');
    w.Key("activeByWorkspace").push_back('{');
    bool first = true;
    for (const auto& [ws, id] : active) {  // std::map: ascending byte order
      if (!first) out.push_back(',');
      first = false;
      base::AppendJSONString(out, ws);
      out.push_back(':');
      base::AppendJSONString(out, id);
    }
    out.push_back('}');
  }
  out.push_back('\n');
  return out;
}

// A null pointer writes "checkpoints": null, while an empty vector writes []. DecodeCheckpointList
// keeps that distinction.
std::string EncodeCheckpointList(const std::vector<Checkpoint>* checkpoints) {
  ordered_json doc = ordered_json::object();
  if (checkpoints == nullptr) {
    doc["checkpoints"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& cp : *checkpoints) list.push_back(CheckpointToJSON(cp));
    doc["checkpoints"] = std::move(list);
  }
  return base::EncodeJSON(doc, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
}

// A message is decoded from its scalar members and attachments first, then its tool events; any
// bad element fails the whole message.
Result<Message> DecodeMessage(const json& doc) {
  auto o = lenient::Object::From(doc, "message");
  if (!o) return Fail(o.error());
  Message m;
  for (auto st : {o->Str("id", m.ID), o->Str("role", m.Role), o->Str("content", m.Content), o->Str("state", m.State),
                  o->Str("reasoning", m.Reasoning), o->TimeField("createdAt", m.CreatedAt),
                  DecodeAttachments(*o, m.Attachments)}) {
    if (!st) return Fail(st.error());
  }
  auto st = o->Each("toolEvents", [&](const json& el) -> Status {
    auto t = DecodeToolEvent(el);
    if (!t) return Fail(t.error());
    m.ToolEvents.push_back(std::move(*t));
    return {};
  });
  if (!st) return Fail(st.error());
  return m;
}

Result<CatalogFile> DecodeCatalog(const json& doc) {
  auto o = lenient::Object::From(doc, "catalog");
  if (!o) return Fail(o.error());
  CatalogFile cat;
  int64_t version = 0;  // written, never checked
  if (auto st = o->Int("version", version); !st) return Fail(st.error());
  std::map<std::string, std::string> active;
  bool present = false;
  // The map is decoded into a local first, and cat.active is replaced only when the member was
  // present.
  if (auto st = o->StrMap("activeByWorkspace", active, present); !st) return Fail(st.error());
  if (present) cat.active = std::move(active);
  auto st = o->Each("conversations", [&](const json& el) -> Status {
    auto c = DecodeConvMeta(el);
    if (!c) return Fail(c.error());
    cat.conversations.push_back(std::move(*c));
    return {};
  });
  if (!st) return Fail(st.error());
  return cat;
}

Result<std::optional<std::vector<Checkpoint>>> DecodeCheckpointList(const json& doc) {
  auto o = lenient::Object::From(doc, "checkpoint list");
  if (!o) return Fail(o.error());
  const json* list = o->Find("checkpoints");
  // An absent or null list gives an empty optional. A present array, even an empty one, gives a
  // vector.
  if (list == nullptr || list->is_null()) return std::optional<std::vector<Checkpoint>>{};
  std::vector<Checkpoint> out;
  auto st = o->Each("checkpoints", [&](const json& el) -> Status {
    auto cp = DecodeCheckpoint(el);
    if (!cp) return Fail(cp.error());
    out.push_back(std::move(*cp));
    return {};
  });
  if (!st) return Fail(st.error());
  return std::optional<std::vector<Checkpoint>>(std::move(out));
}

}  // namespace kolu::agentchat
