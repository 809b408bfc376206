/*
 * Speaks the Language Server Protocol over two pipes. FrameReader splits Content-Length frames off
 * the server's output on a reader thread that New starts, and WriteFrame writes each outgoing
 * frame within a deadline. Call registers a waiter under mu_, keyed by its numeric id, sends the
 * request and sleeps on done_cv_ until Dispatch, on the reader thread, hands over the matching
 * response, or until the connection ends, a stop is requested or the deadline passes. Dispatch
 * also stores published diagnostics per URI and answers server requests with a null result. Close
 * wakes the reader through a pipe, after which FailPending fails every waiter and marks the client
 * done.
 */
#include "editor/lsp/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/unicode.h"
#include "editor/lsp/json_util.h"
#include "editor/lsp/uri.h"
#include "editor/lsp/workspace_edit.h"

namespace kolu::editor::lsp {
namespace {

using json = nlohmann::json;
using namespace detail;
using Clock = std::chrono::steady_clock;

Error InvalidFrame() { return Error("editor: invalid LSP frame", kInvalidFrame); }
Error Ended() { return Error("editor: lsp connection ended", kConnectionEnded); }

// Milliseconds to the deadline for poll: 0 once it has passed and at most 60,000, so a far
// deadline is waited out in bounded polls while the write loop retries.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Header names compare case-insensitively, byte by byte through std::tolower, so "content-length"
// also matches.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

json PosJSON(Position p) { return {{"line", p.Line}, {"character", p.Character}}; }
json RangeJSON(LSPRange r) { return {{"start", PosJSON(r.Start)}, {"end", PosJSON(r.End)}}; }

json DocPos(const std::string& uri, Position pos) {
  return {{"textDocument", {{"uri", uri}}}, {"position", PosJSON(pos)}};
}

// Empty text parses to a null value instead of failing, so an unset capabilities string reads as
// null.
Result<json> Parse(std::string_view raw) {
  json j;
  std::string why;
  if (raw.empty()) return json();
  if (!base::ParseJSONBounded(raw, j, &why)) return Fail("editor: lsp result: " + why);
  return j;
}

// Accepts one Location or LocationLink, or an array mixing them. A null result or any other shape
// gives no locations, and array entries that are not objects are skipped.
std::vector<Location> LocationsOf(const json& j) {
  std::vector<Location> out;
  auto one = [&](const json& e) {
    if (!e.is_object()) return;
    Location l;
    // A LocationLink names its target instead.
    if (e.contains("targetUri")) {
      l.URI = StrOf(e, "targetUri");
      // A link's selection range is preferred over its full target range.
      l.Range = RangeOf(e.value("targetSelectionRange", e.value("targetRange", json::object())));
    } else {
      l.URI = StrOf(e, "uri");
      if (auto it = e.find("range"); it != e.end()) l.Range = RangeOf(*it);
    }
    out.push_back(std::move(l));
  };
  if (j.is_object())
    one(j);
  else if (j.is_array())
    for (const auto& e : j) one(e);
  return out;
}

// Handles plain strings, MarkupContent and MarkedString objects (by their value) and arrays of
// these. Array parts are joined by newlines with empty parts dropped, and any other JSON type
// gives an empty string.
std::string FlattenHover(const json& c) {
  if (c.is_null()) return {};
  if (c.is_string()) return c.get<std::string>();
  if (c.is_object()) return StrOf(c, "value");
  if (c.is_array()) {
    std::string out;
    for (const auto& e : c) {
      std::string part = FlattenHover(e);
      if (part.empty()) continue;
      if (!out.empty()) out += '\n';
      out += part;
    }
    return out;
  }
  return {};
}

// Only the range, severity, source and message are sent back to the server.
json DiagnosticJSON(const Diagnostic& d) {
  return {{"range", RangeJSON({{d.StartLine, d.StartChar}, {d.EndLine, d.EndChar}})},
          {"severity", d.Severity},
          {"source", d.Source},
          {"message", d.Message}};
}

// Runs once per process. SIGPIPE is ignored only while it still has its default action, so a
// handler set elsewhere stays; a write to a server that has exited then fails with EPIPE instead
// of ending the process.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

// --- framing ---

Status FrameReader::Fill() {
  // The wake pipe is checked before the server's fd, so after Close the reader ends even with data
  // still waiting. Without a wake pipe only the server's fd is polled, with no timeout.
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("editor: lsp read", errno);
    }
    if (wake_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) return std::unexpected(Ended());
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_, buf_, sizeof buf_);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FailErrno("editor: lsp read", errno);
    }
    // End of file from the server ends the connection in the same way as a wake.
    if (got == 0) return std::unexpected(Ended());
    // Fill is only reached once the buffer is used up, so the old bytes are overwritten.
    pos_ = 0;
    len_ = static_cast<size_t>(got);
    return {};
  }
}

// Returns one line, newline included, gathered across refills. The limit counts the whole line, so
// a header longer than kMaxHeaderLineBytes fails the frame.
Result<std::string> FrameReader::Line() {
  std::string line;
  for (;;) {
    if (pos_ == len_) {
      if (auto st = Fill(); !st) return std::unexpected(st.error());
    }
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(memchr(start, '\n', len_ - pos_));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
    if (line.size() + take > kMaxHeaderLineBytes) return std::unexpected(InvalidFrame());
    line.append(start, take);
    pos_ += take;
    if (nl) return line;
  }
}

Result<std::string> FrameReader::Read() {
  std::optional<size_t> length;
  size_t lines = 0;
  for (;;) {
    auto line = Line();
    if (!line) return std::unexpected(line.error());
    std::string_view l = *line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    // The blank line ends the headers; reaching it with no Content-Length fails the frame.
    if (l.empty()) {
      if (!length) return std::unexpected(InvalidFrame());
      break;
    }
    // The blank line is handled above, so it does not count against kMaxHeaderLines.
    if (++lines > kMaxHeaderLines) return std::unexpected(InvalidFrame());
    const size_t colon = l.find(':');
    // Lines without a colon and headers other than Content-Length are skipped. If Content-Length
    // repeats, the last valid one wins.
    if (colon == std::string_view::npos) continue;
    if (!EqualsNoCase(Trim(l.substr(0, colon)), "Content-Length")) continue;
    const std::string value = Trim(l.substr(colon + 1));
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The value must be digits only, with no sign or trailing text, and at most kMaxFrameBytes;
    // "12 " passes only because Trim removed the blank.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n > kMaxFrameBytes)
      return std::unexpected(InvalidFrame());
    length = n;
  }
  // Exactly the declared number of bytes is copied, first from what is left in the buffer. Bytes
  // past the body stay there for the next Read, and a zero length gives an empty body.
  std::string body;
  body.resize(*length);
  size_t have = 0;
  while (have < body.size()) {
    if (pos_ == len_) {
      if (auto st = Fill(); !st) return std::unexpected(st.error());
    }
    size_t take = std::min(len_ - pos_, body.size() - have);
    memcpy(body.data() + have, buf_ + pos_, take);
    have += take;
    pos_ += take;
  }
  return body;
}

// Writes the header, then the body, on a non-blocking fd. When the fd is full (EAGAIN or a
// zero-byte write), it polls for room until the one deadline shared by both parts and fails with a
// timeout once no time is left. POLLERR or POLLHUP is reported as EPIPE.
Status WriteFrame(int fd, std::string_view body, Clock::time_point deadline) {
  if (fd < 0) return std::unexpected(InvalidFrame());
  const std::string head = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  for (std::string_view part : {std::string_view(head), body}) {
    while (!part.empty()) {
      ssize_t n = ::write(fd, part.data(), part.size());
      if (n > 0) {
        part.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return FailErrno("editor: lsp write", errno);
      pollfd p{fd, POLLOUT, 0};
      int ms = MillisLeft(deadline);
      if (ms == 0) return Fail("editor: lsp write timed out", base::kTimeout);
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) return FailErrno("editor: lsp write", errno);
      if (p.revents & (POLLERR | POLLHUP)) return FailErrno("editor: lsp write", EPIPE);
    }
  }
  return {};
}

// --- client ---

struct Client::Waiter {
  std::optional<json> reply;  // (Client::mu_)
  std::optional<Error> error;
};

// SIGPIPE is handled before anything can be written. The reader thread starts only after
// construction and works through the raw pointer; the destructor joins it before the members go
// away.
std::unique_ptr<Client> Client::New(base::UniqueFd from_server, base::UniqueFd to_server) {
  IgnoreSigpipe();
  std::unique_ptr<Client> c(new Client(std::move(from_server), std::move(to_server)));
  c->reader_ = std::jthread([raw = c.get()] { raw->ReadLoop(); });
  return c;
}

Client::Client(base::UniqueFd from_server, base::UniqueFd to_server)
    : from_(std::move(from_server)), to_(std::move(to_server)) {
  // The wake pipe is non-blocking, so Close never blocks once the pipe is full. If pipe2 fails,
  // both ends stay unset and Fill polls only the server's fd.
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.Reset(p[0]);
    wake_write_.Reset(p[1]);
  }
  // The write end is made non-blocking so WriteFrame can keep its deadline instead of blocking
  // inside write.
  if (to_.Valid()) ::fcntl(to_.get(), F_SETFL, ::fcntl(to_.get(), F_GETFL) | O_NONBLOCK);
}

Client::~Client() {
  // Close wakes the reader, which fails the pending calls and returns, so the join below ends.
  Close();
  if (reader_.joinable()) reader_.join();
}

// Only wakes the reader; the fds stay open. It may be called many times, and the write's result is
// ignored.
void Client::Close() {
  if (wake_write_.Valid()) {
    char b = 1;
    (void)!::write(wake_write_.get(), &b, 1);
  }
}

bool Client::Alive() const {
  std::lock_guard lock(mu_);
  return !done_;
}

bool Client::WaitDone(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // A deadline of time_point::max() waits with no timeout.
  if (deadline == Clock::time_point::max()) {
    done_cv_.wait(lock, [this] { return done_; });
    return true;
  }
  return done_cv_.wait_until(lock, deadline, [this] { return done_; });
}

void Client::OnDiagnosticsForURI(DiagnosticsHook hook) {
  std::lock_guard lock(mu_);
  on_diag_ = std::move(hook);
}

// Returns a copy, which is empty for a URI with no stored diagnostics.
std::vector<Diagnostic> Client::Diagnostics(const std::string& uri) const {
  std::lock_guard lock(mu_);
  auto it = diags_.find(uri);
  return it == diags_.end() ? std::vector<Diagnostic>{} : it->second;
}

std::string Client::ServerCapabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

// Frames are dispatched one at a time in arrival order. The first read error, a wake included,
// ends the loop and is handed to every waiting call.
void Client::ReadLoop() {
  FrameReader reader(from_.get(), wake_read_.get());
  Error why = Ended();
  for (;;) {
    auto body = reader.Read();
    if (!body) {
      why = body.error();
      break;
    }
    Dispatch(*body);
  }
  FailPending(why);
}

void Client::FailPending(const Error& err) {
  std::lock_guard lock(mu_);
  done_ = true;
  // Each waiter gets the error's message; an error that has no code is given kConnectionEnded.
  for (auto& [id, w] : pending_) w->error = Error(err.Message(), err.Code().empty() ? kConnectionEnded : err.Code());
  pending_.clear();
  // Wakes every Call and WaitDone. Later calls see done_ and fail with Ended at once.
  done_cv_.notify_all();
}

void Client::Dispatch(std::string_view body) {
  json msg;
  // Frames that are not a JSON object are dropped, and a null id counts as no id.
  if (!base::ParseJSONBounded(body, msg) || !msg.is_object()) return;
  const std::string method = StrOf(msg, "method");
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end() && !id_it->is_null();
  // Checked before the id, so a diagnostics message carrying an id gets no reply.
  if (method == "textDocument/publishDiagnostics") {
    auto params = msg.find("params");
    if (params == msg.end() || !params->is_object()) return;
    const std::string uri = StrOf(*params, "uri");
    auto list = params->find("diagnostics");
    if (uri.empty() || list == params->end() || !list->is_array()) return;
    std::vector<Diagnostic> diags;
    for (const auto& d : *list) {
      // At most kMaxDiagnosticsPerDocument diagnostics are kept from one message, and entries that
      // are not objects are skipped.
      if (diags.size() >= kMaxDiagnosticsPerDocument) break;
      if (!d.is_object()) continue;
      LSPRange r = RangeOf(d.value("range", json::object()));
      Diagnostic out{uri,          StrOf(d, "message"), IntOf(d, "severity"), StrOf(d, "source"),
                     r.Start.Line, r.Start.Character,   r.End.Line,           r.End.Character};
      diags.push_back(std::move(out));
    }
    DiagnosticsHook hook;
    {
      std::lock_guard lock(mu_);
      // An empty list clears the URI's entry, and the hook still runs with the empty list.
      if (diags.empty()) {
        diags_.erase(uri);
      } else {
        diags_[uri] = diags;
        // A server naming ever more documents keeps only the latest 512 of them.
        while (diags_.size() > kMaxDiagnosticDocuments) {
          // Entries are removed from the front of diags_, stepping past the URI just stored so
          // that entry always survives.
          auto victim = diags_.begin();
          if (victim->first == uri) ++victim;
          diags_.erase(victim);
        }
      }
      // The hook is copied under the lock and run after the lock is released, so it can call
      // Diagnostics without deadlocking.
      hook = on_diag_;
    }
    if (hook) hook(uri, diags);
    return;
  }
  // Every request from the server gets a null result, sent from the reader thread; none of these
  // requests is carried out.
  if (!method.empty() && has_id) {
    json reply = {{"jsonrpc", "2.0"}, {"id", *id_it}, {"result", nullptr}};
    (void)Send(reply.dump());
    return;
  }
  if (method.empty() && has_id) {
    // Pending keys are the id's JSON text. Call's numeric ids dump to the same digits
    // std::to_string gives, while a string id "5" dumps with quotes and matches nothing. A
    // response whose id is already gone, after a timeout or cancel, is dropped.
    const std::string key = id_it->dump();
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    it->second->reply = std::move(msg);
    pending_.erase(it);
    done_cv_.notify_all();
  }
}

Status Client::Send(std::string_view body) {
  // write_mu_ is separate from mu_ and keeps frames from interleaving between callers and the
  // reader thread's replies.
  std::lock_guard lock(write_mu_);
  if (write_broken_) return Fail("editor: lsp write: connection broken", kConnectionEnded);
  auto st = WriteFrame(to_.get(), body, Clock::now() + kWriteTimeout);
  // Part of a frame may have gone out: nothing after it could be read as a frame.
  if (!st) write_broken_ = true;
  return st;
}

Result<std::string> Client::Call(std::string_view method, std::string_view params, const Deadline& deadline) {
  // The waiter is registered before the request goes out, so a fast response finds it. It is
  // shared so that Call still holds it after Dispatch or FailPending removes it from pending_.
  auto waiter = std::make_shared<Waiter>();
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (done_) return std::unexpected(Ended());
    key = std::to_string(++next_id_);
    pending_[key] = waiter;
  }
  // params is pasted in as JSON text, or "null" when empty, and the method is escaped by dumping
  // it as a JSON string. With id 7 and method "initialize", the body begins
  // {"jsonrpc":"2.0","id":7,"method":"initialize".
  std::string body = R"({"jsonrpc":"2.0","id":)" + key + R"(,"method":)" + json(std::string(method)).dump() +
                     R"(,"params":)" + (params.empty() ? std::string("null") : std::string(params)) + "}";
  if (auto st = Send(body); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    return std::unexpected(st.error());
  }
  // Before the lock: a stop already requested runs the callback at once.
  std::stop_callback wake(deadline.stop, [this] {
    std::lock_guard l(mu_);
    done_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Wakes on a response, a connection error, the end of the connection, a stop request or
  // deadline.at.
  done_cv_.wait_until(lock, deadline.at,
                      [&] { return waiter->reply || waiter->error || done_ || deadline.stop.stop_requested(); });
  // A reply that has arrived wins over every other outcome. Without one, the waiter is removed and
  // the reason is chosen in this order: connection error, connection ended, canceled, timed out.
  if (!waiter->reply) {
    pending_.erase(key);
    if (waiter->error) return std::unexpected(*waiter->error);
    if (done_) return std::unexpected(Ended());
    if (deadline.stop.stop_requested())
      return Fail("editor: lsp request canceled: " + std::string(method), base::kCanceled);
    return Fail("editor: lsp request timed out: " + std::string(method), base::kTimeout);
  }
  json reply = std::move(*waiter->reply);
  lock.unlock();
  // An error object in the response fails with its message, or with "lsp error" when it has none.
  // A response without result reads as "null"; otherwise the result comes back as its JSON text.
  if (auto err = reply.find("error"); err != reply.end() && err->is_object()) {
    std::string text = StrOf(*err, "message");
    return Fail(text.empty() ? "lsp error" : text, kServerError);
  }
  auto res = reply.find("result");
  if (res == reply.end()) return std::string("null");
  return res->dump();
}

// A notification carries no id, and nothing waits for an answer.
Status Client::Notify(std::string_view method, std::string_view params) {
  std::string body = R"({"jsonrpc":"2.0","method":)" + json(std::string(method)).dump() + R"(,"params":)" +
                     (params.empty() ? std::string("null") : std::string(params)) + "}";
  return Send(body);
}

Status Client::Initialize(const std::string& root_uri, const Deadline& deadline, const std::string& init_options) {
  json caps = {
      {"textDocument",
       {{"synchronization", {{"didSave", true}}},
        {"completion", {{"completionItem", {{"snippetSupport", true}}}}},
        {"hover", {{"contentFormat", {"plaintext", "markdown"}}}},
        {"definition", json::object()},
        {"references", json::object()},
        {"formatting", json::object()},
        {"rename", {{"prepareSupport", true}}},
        // Without literal support servers answer with commands this client cannot run.
        {"codeAction",
         {{"codeActionLiteralSupport", {{"codeActionKind", {{"valueSet", {"quickfix", "refactor", "source"}}}}}}}},
        {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}},
        {"publishDiagnostics", json::object()}}}};
  json params = {{"processId", static_cast<int64_t>(::getpid())},
                 {"rootUri", root_uri},
                 // Some servers read only the older path form, or only the folder list.
                 {"rootPath", URIToPath(root_uri)},
                 {"workspaceFolders", json::array({{{"uri", root_uri}, {"name", "workspace"}}})},
                 {"capabilities", caps},
                 {"clientInfo", {{"name", "kolu"}, {"version", "1.0"}}}};
  // Initialization options that do not parse, or are not an object, are left out without an error.
  if (!init_options.empty()) {
    auto opts = Parse(init_options);
    if (opts && opts->is_object()) params["initializationOptions"] = *opts;
  }
  auto res = Call("initialize", params.dump(), deadline);
  if (!res) return std::unexpected(res.error());
  // The capabilities are stored as JSON text for CompletionTriggers; a reply without them keeps
  // whatever was stored before.
  if (auto j = Parse(*res); j && j->is_object()) {
    if (auto it = j->find("capabilities"); it != j->end()) {
      std::lock_guard lock(mu_);
      capabilities_ = it->dump();
    }
  }
  // initialized goes out only after the initialize reply; a failed call returns before it is sent.
  return Notify("initialized", "{}");
}

Status Client::DidOpen(const std::string& uri, const std::string& language, int version, std::string_view text) {
  json p = {{"textDocument", {{"uri", uri}, {"languageId", language}, {"version", version}, {"text", text}}}};
  // Invalid UTF-8 in the text is replaced instead of making the dump throw, so the server may see
  // U+FFFD where the buffer holds other bytes.
  return Notify("textDocument/didOpen", p.dump(-1, ' ', false, json::error_handler_t::replace));
}

Status Client::DidChange(const std::string& uri, int version, std::string_view text) {
  // Full-text sync: each change sends the whole text as one content change.
  json p = {{"textDocument", {{"uri", uri}, {"version", version}}},
            {"contentChanges", json::array({{{"text", text}}})}};
  return Notify("textDocument/didChange", p.dump(-1, ' ', false, json::error_handler_t::replace));
}

Status Client::DidSave(const std::string& uri, std::string_view text) {
  json p = {{"textDocument", {{"uri", uri}}}};
  // Empty text is not sent, so saving an empty document sends no text field.
  if (!text.empty()) p["text"] = text;
  return Notify("textDocument/didSave", p.dump(-1, ' ', false, json::error_handler_t::replace));
}

Status Client::DidClose(const std::string& uri) {
  return Notify("textDocument/didClose", json{{"textDocument", {{"uri", uri}}}}.dump());
}

Result<std::vector<Location>> Client::Definition(const std::string& uri, Position pos, const Deadline& deadline) {
  auto res = Call("textDocument/definition", DocPos(uri, pos).dump(), deadline);
  if (!res) return std::unexpected(res.error());
  auto j = Parse(*res);
  if (!j) return std::unexpected(j.error());
  return LocationsOf(*j);
}

Result<std::vector<Location>> Client::References(const std::string& uri, Position pos, bool include_declaration,
                                                 const Deadline& deadline) {
  json p = DocPos(uri, pos);
  p["context"] = {{"includeDeclaration", include_declaration}};
  auto res = Call("textDocument/references", p.dump(), deadline);
  if (!res) return std::unexpected(res.error());
  auto j = Parse(*res);
  if (!j) return std::unexpected(j.error());
  return LocationsOf(*j);
}

Result<std::string> Client::Hover(const std::string& uri, Position pos, const Deadline& deadline) {
  auto res = Call("textDocument/hover", DocPos(uri, pos).dump(), deadline);
  if (!res) return std::unexpected(res.error());
  auto j = Parse(*res);
  if (!j) return std::unexpected(j.error());
  // A null result means no hover and gives an empty string; any other non-object result is an
  // error.
  if (j->is_null()) return std::string();
  if (!j->is_object()) return Fail("editor: lsp hover: not an object");
  auto c = j->find("contents");
  return c == j->end() ? std::string() : FlattenHover(*c);
}

Result<std::vector<CompletionEntry>> Client::Completion(const std::string& uri, Position pos,
                                                        const Deadline& deadline) {
  auto res = Call("textDocument/completion", DocPos(uri, pos).dump(), deadline);
  if (!res) return std::unexpected(res.error());
  auto j = Parse(*res);
  if (!j) return std::unexpected(j.error());
  // The result is either an item array or a CompletionList object holding one under items. A null
  // result or any other shape gives no entries.
  const json* items = &*j;
  if (j->is_object()) {
    auto it = j->find("items");
    if (it == j->end()) return std::vector<CompletionEntry>{};
    items = &*it;
  }
  std::vector<CompletionEntry> out;
  if (!items->is_array()) return out;
  for (const auto& e : *items) {
    if (!e.is_object()) continue;
    // Servers pad labels (clangd puts a blank or a bullet before each): the label is also the
    // text inserted when the item has no insert text of its own.
    std::string label(base::TrimUnicodeSpace(StrOf(e, "label")));
    // The bullet is three bytes in UTF-8, so three bytes are cut before trimming again.
    if (label.starts_with("\xE2\x80\xA2")) label = std::string(base::TrimUnicodeSpace(label.substr(3)));
    out.push_back({std::move(label), StrOf(e, "detail"), StrOf(e, "insertText")});
  }
  return out;
}

// Only single-byte trigger strings are kept, concatenated in order: ".", "->" and ":" give ".:".
// Missing or unparsable capabilities give an empty string.
std::string Client::CompletionTriggers() const {
  auto j = Parse(ServerCapabilities());
  std::string out;
  if (!j || !j->is_object()) return out;
  auto cp = j->find("completionProvider");
  if (cp == j->end() || !cp->is_object()) return out;
  auto tc = cp->find("triggerCharacters");
  if (tc == cp->end() || !tc->is_array()) return out;
  for (const auto& c : *tc)
    if (c.is_string() && c.get_ref<const std::string&>().size() == 1) out += c.get_ref<const std::string&>();
  return out;
}

Result<std::vector<CodeActionItem>> Client::CodeActionsWithDiagnostics(const std::string& uri, LSPRange range,
                                                                       const std::vector<Diagnostic>& diags,
                                                                       const Deadline& deadline) {
  json list = json::array();
  for (const auto& d : diags) {
    if (d.EndLine < range.Start.Line || d.StartLine > range.End.Line) continue;
    list.push_back(DiagnosticJSON(d));
  }
  json p = {{"textDocument", {{"uri", uri}}}, {"range", RangeJSON(range)}, {"context", {{"diagnostics", list}}}};
  auto res = Call("textDocument/codeAction", p.dump(-1, ' ', false, json::error_handler_t::replace), deadline);
  if (!res) return std::unexpected(res.error());
  auto j = Parse(*res);
  if (!j) return std::unexpected(j.error());
  std::vector<CodeActionItem> out;
  if (!j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    // Actions without an edit are kept too, and Raw keeps each whole action. An edit that
    // ParseWorkspaceEdit rejects leaves Edit at its default.
    CodeActionItem item{.Title = StrOf(e, "title"), .Kind = StrOf(e, "kind")};
    item.IsPreferred = e.value("isPreferred", false);
    item.Raw = e.dump(-1, ' ', false, json::error_handler_t::replace);
    if (auto ed = e.find("edit"); ed != e.end() && ed->is_object()) {
      auto parsed = ParseWorkspaceEdit(ed->dump());
      if (parsed) item.Edit = std::move(*parsed);
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<CodeActionItem>> Client::CodeActions(const std::string& uri, LSPRange range,
                                                        const Deadline& deadline) {
  // Sends the diagnostics last published for the URI.
  return CodeActionsWithDiagnostics(uri, range, Diagnostics(uri), deadline);
}

namespace {
// A "null" result becomes an empty string; any other result stays raw JSON text for the caller to
// read.
Result<std::string> RawOrEmpty(Result<std::string> res) {
  if (!res) return res;
  if (*res == "null") return std::string();
  return res;
}
}  // namespace

Result<std::string> Client::DocumentSymbol(const std::string& uri, const Deadline& deadline) {
  return RawOrEmpty(Call("textDocument/documentSymbol", json{{"textDocument", {{"uri", uri}}}}.dump(), deadline));
}

Result<std::string> Client::WorkspaceSymbol(const std::string& query, const Deadline& deadline) {
  return RawOrEmpty(Call("workspace/symbol", json{{"query", query}}.dump(), deadline));
}

Result<std::string> Client::Rename(const std::string& uri, Position pos, const std::string& new_name,
                                   const Deadline& deadline) {
  json p = DocPos(uri, pos);
  p["newName"] = new_name;
  return RawOrEmpty(Call("textDocument/rename", p.dump(-1, ' ', false, json::error_handler_t::replace), deadline));
}

Result<std::vector<TextEdit>> Client::Formatting(const std::string& uri, int tab_size, bool insert_spaces,
                                                 const Deadline& deadline) {
  json p = {{"textDocument", {{"uri", uri}}},
            {"options", {{"tabSize", tab_size > 0 ? tab_size : 4}, {"insertSpaces", insert_spaces}}}};
  auto res = Call("textDocument/formatting", p.dump(), deadline);
  if (!res) return std::unexpected(res.error());
  auto j = Parse(*res);
  if (!j) return std::unexpected(j.error());
  std::vector<TextEdit> out;
  // A null result, or anything else that is not an array, means no edits.
  if (!j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    out.push_back({RangeOf(e.value("range", json::object())), StrOf(e, "newText")});
  }
  return out;
}

// Only whether the reply arrives matters; its result is dropped. The protocol expects the exit
// notification to follow.
Status Client::Shutdown(const Deadline& deadline) {
  auto res = Call("shutdown", "{}", deadline);
  if (!res) return std::unexpected(res.error());
  return {};
}

Status Client::Exit() { return Notify("exit", "{}"); }

// Names are indexed by the LSP SymbolKind numbers 1 to 26, and entry 0 is a placeholder. Zero,
// negative or larger numbers give "symbol".
std::string SymbolKindName(int kind) {
  static constexpr const char* kNames[] = {
      "",         "file",       "module",      "namespace", "package",   "class",        "method",
      "property", "field",      "constructor", "enum",      "interface", "function",     "variable",
      "constant", "string",     "number",      "boolean",   "array",     "object",       "key",
      "null",     "enumMember", "struct",      "event",     "operator",  "typeParameter"};
  if (kind <= 0 || kind >= static_cast<int>(std::size(kNames))) return "symbol";
  return kNames[kind];
}

// Reads both flat SymbolInformation entries, which carry a location, and nested DocumentSymbol
// trees. Children follow their parent, with the parent's name as their container unless they name
// their own. Nesting deeper than 32 levels is dropped, and entries without a URI take the
// document's. Input that is empty, unparsable or not an array gives nothing.
std::vector<SymbolInfo> FlattenSymbols(std::string_view raw, const std::string& uri) {
  std::vector<SymbolInfo> out;
  json j;
  if (raw.empty() || !base::ParseJSONBounded(raw, j) || !j.is_array()) return out;
  auto walk = [&](auto&& self, const json& list, const std::string& container, int depth) -> void {
    if (depth > 32) return;
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      SymbolInfo s;
      s.Name = StrOf(e, "name");
      s.Kind = SymbolKindName(IntOf(e, "kind"));
      s.Container = e.contains("containerName") ? StrOf(e, "containerName") : container;
      if (auto loc = e.find("location"); loc != e.end() && loc->is_object()) {
        s.URI = StrOf(*loc, "uri");
        s.Range = RangeOf(loc->value("range", json::object()));
      } else {
        s.URI = uri;
        // The selection range is preferred over the range of the whole symbol.
        s.Range = RangeOf(e.value("selectionRange", e.value("range", json::object())));
      }
      if (s.URI.empty()) s.URI = uri;
      // The name is copied before s is moved into the list, so the children can still use it.
      std::string name = s.Name;
      out.push_back(std::move(s));
      if (auto kids = e.find("children"); kids != e.end() && kids->is_array()) self(self, *kids, name, depth + 1);
    }
  };
  walk(walk, j, "", 0);
  return out;
}

}  // namespace kolu::editor::lsp
