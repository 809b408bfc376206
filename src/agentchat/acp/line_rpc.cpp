/*
 * Runs JSON-RPC 2.0 as newline-delimited JSON over a read and a write descriptor. A reader thread
 * polls the read side and a wake pipe, splits lines, and Dispatch routes replies to waiting Call
 * slots, peer requests to a lazily grown worker pool, and notifications to listeners. write_mu
 * serializes outgoing lines, and mu guards the rest of the shared state, with one condition
 * variable cv for callers, workers, the watchdog and RemoveNoteListener. The watchdog answers peer
 * requests past their deadline, and a Job's answered flag limits each request to one reply. The
 * destructor closes and joins the reader first, then sets shutting_down so workers and the
 * watchdog exit.
 */
#include "agentchat/acp/line_rpc.h"

#include "base/fd_write.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <list>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

// Strips spaces, tabs and CR, so CRLF-terminated input decodes like LF.
std::string_view TrimLine(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A string or integer ID goes back as it came in; an absent ID becomes null.
Json IDToJSON(const RPCID& id) {
  if (!id.ok) return nullptr;
  if (id.str) return id.s;
  return id.n;
}

}  // namespace

// A stop request is reported before an expired deadline.
std::optional<Error> CallContext::Ended() const {
  if (stop.stop_requested()) return Error("context canceled", base::kCanceled);
  if (deadline && Clock::now() >= *deadline) return Error("context deadline exceeded", base::kTimeout);
  return std::nullopt;
}

// The prescan skips the character after a backslash inside strings, so an escaped quote does not
// end the string. Exceeding max_depth returns nullopt without parsing. Unbalanced text is left for
// the parser to reject, and with exceptions off a parse error comes back as a discarded value.
std::optional<Json> ParseJSONBounded(std::string_view text, int max_depth) {
  // Depth is counted before parsing, so a deeply nested document cannot
  // exhaust the parser's stack.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// One badly typed field rejects the whole message: an ID that is neither a string nor an integer,
// a non-string method, a non-object error, or a non-integer code or non-string message. A null ID
// or method counts as absent. params and result are kept as serialized JSON text.
std::optional<RPCMsg> DecodeRPCMsg(std::string_view line) {
  auto doc = ParseJSONBounded(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  RPCMsg msg;
  if (auto it = doc->find("id"); it != doc->end() && !it->is_null()) {
    if (it->is_string()) {
      msg.ID.s = it->get<std::string>();
      msg.ID.str = true;
    } else if (it->is_number_integer()) {
      msg.ID.n = it->get<int64_t>();
    } else {
      return std::nullopt;
    }
    msg.ID.ok = true;
  }
  if (auto it = doc->find("method"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    msg.Method = it->get<std::string>();
  }
  if (auto it = doc->find("params"); it != doc->end()) msg.Params = it->dump();
  if (auto it = doc->find("result"); it != doc->end()) msg.Result = it->dump();
  if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    msg.HasError = true;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_number_integer()) return std::nullopt;
      msg.ErrorCode = c->get<int>();
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      msg.ErrorMessage = m->get<std::string>();
    }
  }
  return msg;
}

// For example, RPCError(-32601, "not found") gives "not found" wrapping a marker whose message is
// "-32601".
Error RPCError(int code, std::string message) {
  // The code travels in a wrapped marker so that callers can read it back.
  Error marker(std::to_string(code), kRPCError);
  return marker.WrapAs(std::move(message), kRPCError);
}

// Starting from the error Find returns, it follows causes while they carry kRPCError down to the
// innermost one, the numeric marker; a message stoi cannot read gives nullopt.
std::optional<int> RPCErrorCode(const Error& err) {
  const Error* e = err.Find(kRPCError);
  while (e != nullptr && e->Cause() != nullptr && e->Cause()->Is(kRPCError)) e = e->Cause();
  if (e == nullptr) return std::nullopt;
  try {
    return std::stoi(e->Message());
  } catch (...) {
    return std::nullopt;
  }
}

struct LineRPC::Impl {
  // Slot for one outgoing call: Dispatch fills reply, or ReadLoop marks it closed.
  struct Pending {
    std::optional<RPCMsg> reply;
    bool closed = false;
  };
  // A peer request being served: answered once, by the worker or by the watchdog.
  struct Job {
    RPCMsg msg;
    RequestHandler handler;
    // Admission time plus limits.serve_timeout.
    Clock::time_point deadline;
    bool answered = false;
  };

  int read_fd;
  int write_fd;
  LineRPCLimits limits;
  // A byte written to wake_w ends the reader's poll.
  base::UniqueFd wake_r, wake_w;

  // Kept apart from mu, so a blocking write never holds up dispatch or waiters.
  std::mutex write_mu;

  std::mutex mu;
  std::condition_variable cv;
  // Outgoing calls keyed by integer ID; IDs come from ++next, so the first is 1.
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  int64_t next = 0;
  std::map<std::string, NoteListener> listeners;
  RequestHandler handler;
  // Peer requests that arrive before any handler is set, up to max_queued; extras are dropped
  // without a reply.
  std::deque<RPCMsg> queued;
  // work is the queue waiting for a worker; active holds each admitted job until a worker finishes
  // it, and the watchdog scans it.
  std::deque<std::shared_ptr<Job>> work;
  std::list<std::shared_ptr<Job>> active;
  int inflight = 0;
  bool closed = false;
  bool reader_done = false;
  bool shutting_down = false;
  bool in_listeners = false;  // the reader is calling listeners now
  // Lets RemoveNoteListener skip its wait when a listener calls it on the reader thread, which is
  // itself inside the listeners.
  std::thread::id reader_id;
  // Its token goes to every request handler and is stopped when the link closes.
  std::stop_source close_source;

  std::vector<std::jthread> workers;
  std::jthread watchdog;
  std::jthread reader;

  // Encoding happens before taking the lock, and the lock covers only the write, so concurrent
  // lines never interleave.
  Status Write(const Json& value) {
    std::string line;
    try {
      line = value.dump();
    } catch (const Json::exception& e) {
      return Fail(std::string("agentchat: rpc encode: ") + e.what());
    }
    line.push_back('\n');
    std::lock_guard lk(write_mu);
    return base::WriteAllNoSigpipe(write_fd, line, "agentchat: rpc write");
  }

  // Sends either error or result, never both; a missing result is sent as null. A write failure is
  // ignored.
  void WriteReply(const RPCID& id, const std::optional<Json>& result,
                  const std::optional<std::pair<int, std::string>>& err) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = IDToJSON(id);
    if (err) {
      out["error"] = {{"code", err->first}, {"message", err->second}};
    } else {
      out["result"] = result ? *result : Json(nullptr);
    }
    (void)Write(out);
  }

  // Called with mu held: admits a peer request to the pool or refuses it.
  // Returns a reply to write outside the lock when it is refused.
  bool AdmitLocked(RPCMsg msg, RequestHandler h) {
    // Returns false once max_inflight jobs are admitted, and the caller then writes the refusal.
    // One worker is added while there are fewer workers than in-flight jobs, capped at
    // max_inflight. Workers stay until shutdown, so the pool only grows. The watchdog starts with
    // the first admitted job.
    if (inflight >= limits.max_inflight) return false;
    ++inflight;
    auto job = std::make_shared<Job>();
    job->msg = std::move(msg);
    job->handler = std::move(h);
    job->deadline = Clock::now() + limits.serve_timeout;
    active.push_back(job);
    work.push_back(job);
    if (static_cast<int>(workers.size()) < inflight && static_cast<int>(workers.size()) < limits.max_inflight) {
      workers.emplace_back([this] { WorkerLoop(); });
    }
    if (!watchdog.joinable()) watchdog = std::jthread([this] { WatchdogLoop(); });
    cv.notify_all();
    return true;
  }

  void OnPeerRequest(RPCMsg msg) {
    std::unique_lock lk(mu);
    if (!handler) {
      // Held until SetRequestHandler installs a handler.
      if (queued.size() < limits.max_queued) queued.push_back(std::move(msg));
      return;
    }
    RPCID id = msg.ID;
    if (!AdmitLocked(std::move(msg), handler)) {
      // The refusal is written after unlocking, since writing may block.
      lk.unlock();
      WriteReply(id, std::nullopt, std::pair<int, std::string>{-32000, "too many requests"});
    }
  }

  // Jobs are taken even during shutdown while work is non-empty, so queued jobs run before a
  // worker exits. A failed Result or an exception becomes -32000 "request failed", and the
  // handler's own text is not sent. If the watchdog already answered the job, or the link closed,
  // the result is discarded.
  void WorkerLoop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !work.empty() || shutting_down; });
        if (work.empty()) return;
        job = work.front();
        work.pop_front();
      }
      std::optional<Json> result;
      std::optional<std::pair<int, std::string>> err;
      try {
        auto out = job->handler(close_source.get_token(), job->msg.Method, job->msg.Params);
        if (out) {
          result = std::move(*out);
        } else {
          err = std::pair<int, std::string>{-32000, "request failed"};
        }
      } catch (...) {
        err = std::pair<int, std::string>{-32000, "request failed"};
      }
      bool write = false;
      {
        std::lock_guard lk(mu);
        if (!job->answered && !closed) {
          job->answered = true;
          write = true;
        }
        active.remove(job);
        --inflight;
      }
      if (write) WriteReply(job->msg.ID, result, err);
    }
  }

  // Sleeps until the earliest unanswered deadline; notifications before then do not end the sleep
  // because the predicate checks only shutting_down. Expired jobs are marked answered under the
  // lock, and their replies go out after unlocking. After close they are marked but not answered.
  // With no unanswered job it waits for one to appear.
  void WatchdogLoop() {
    std::unique_lock lk(mu);
    while (!shutting_down) {
      std::optional<Clock::time_point> earliest;
      for (auto& job : active) {
        if (!job->answered && (!earliest || job->deadline < *earliest)) earliest = job->deadline;
      }
      if (!earliest) {
        cv.wait(lk, [&] {
          if (shutting_down) return true;
          for (auto& job : active) {
            if (!job->answered) return true;
          }
          return false;
        });
        continue;
      }
      cv.wait_until(lk, *earliest, [&] { return shutting_down; });
      std::vector<RPCID> expired;
      const auto now = Clock::now();
      for (auto& job : active) {
        if (!job->answered && job->deadline <= now) {
          job->answered = true;
          if (!closed) expired.push_back(job->msg.ID);
        }
      }
      if (expired.empty()) continue;
      lk.unlock();
      for (auto& id : expired) WriteReply(id, std::nullopt, std::pair<int, std::string>{-32000, "request failed"});
      lk.lock();
    }
  }

  void Dispatch(std::string_view line) {
    line = TrimLine(line);
    if (line.empty()) return;
    auto msg = DecodeRPCMsg(line);
    if (!msg) return;
    // An ID without a method is a reply. String IDs are dropped because Call only issues integers,
    // and an unknown ID, such as a reply after its caller timed out, is dropped too.
    if (msg->ID.ok && msg->Method.empty()) {
      if (msg->ID.str) return;
      std::shared_ptr<Pending> slot;
      {
        std::lock_guard lk(mu);
        auto it = pending.find(msg->ID.n);
        if (it == pending.end()) return;
        slot = it->second;
        pending.erase(it);
        slot->reply = std::move(*msg);
      }
      cv.notify_all();
    } else if (msg->ID.ok) {
      OnPeerRequest(std::move(*msg));
    } else if (!msg->Method.empty()) {
      // Listeners are copied under the lock and called without it, so they may add or remove
      // listeners; in_listeners lets RemoveNoteListener wait for the round to end. Their
      // exceptions are swallowed.
      std::vector<NoteListener> copy;
      {
        std::lock_guard lk(mu);
        for (auto& [key, cb] : listeners) copy.push_back(cb);
        in_listeners = true;
      }
      for (auto& cb : copy) {
        try {
          cb(*msg);
        } catch (...) {
        }
      }
      {
        std::lock_guard lk(mu);
        in_listeners = false;
      }
      cv.notify_all();
    }
  }

  // scanned records how far the buffer was already searched, so a long partial line is not
  // rescanned on every chunk. Any exit (wake, EOF, read error, overlong line) marks the link
  // closed and fails every pending call.
  void ReadLoop() {
    std::string buf;
    buf.reserve(kReadChunk);
    std::vector<char> chunk(kReadChunk);
    size_t scanned = 0;
    for (;;) {
      pollfd fds[2] = {{read_fd, POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(read_fd, chunk.data(), chunk.size());
      // EAGAIN covers a non-blocking read descriptor.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // A final line without a newline is dispatched only if it is within the cap.
        if (!buf.empty() && buf.size() <= limits.max_line) Dispatch(buf);
        break;
      }
      buf.append(chunk.data(), static_cast<size_t>(n));
      size_t start = 0;
      bool too_long = false;
      for (;;) {
        size_t nl = buf.find('\n', std::max(start, scanned));
        if (nl == std::string::npos) break;
        // The length counts the newline, so max_line bounds the line together with its LF; an
        // overlong line ends the connection.
        if (nl - start + 1 > limits.max_line) {
          too_long = true;
          break;
        }
        Dispatch(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
        scanned = start;
      }
      if (too_long) break;
      buf.erase(0, start);
      scanned = buf.size();
      if (buf.size() >= limits.max_line) break;  // no line feed within the cap
    }
    {
      std::lock_guard lk(mu);
      // Closed before any waiter can see its call fail, so closed() agrees with it.
      closed = true;
      for (auto& [id, slot] : pending) slot->closed = true;
      pending.clear();
      reader_done = true;
    }
    close_source.request_stop();
    cv.notify_all();
  }

  // Marks the link closed and stops the handlers' token but does not stop the reader; the
  // destructor wakes the reader. Calling it again does nothing.
  void CloseLink() {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
    }
    close_source.request_stop();
    cv.notify_all();
  }
};

LineRPC::LineRPC(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// If the pipe cannot be created, the wake descriptors stay invalid. The descriptors are stored as
// plain ints and are not closed here.
std::unique_ptr<LineRPC> LineRPC::New(int read_fd, int write_fd, LineRPCLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->read_fd = read_fd;
  impl->write_fd = write_fd;
  impl->limits = limits;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    impl->wake_r.Reset(p[0]);
    impl->wake_w.Reset(p[1]);
  }
  Impl* raw = impl.get();
  impl->reader = std::jthread([raw] { raw->ReadLoop(); });
  {
    std::lock_guard lk(raw->mu);
    raw->reader_id = raw->reader.get_id();
  }
  return std::unique_ptr<LineRPC>(new LineRPC(std::move(impl)));
}

// The reader is closed, woken and joined before shutting_down is set. Clearing workers joins each
// jthread, and each worker first drains any jobs still in work.
LineRPC::~LineRPC() {
  impl_->CloseLink();
  if (impl_->wake_w.Valid()) {
    char b = 1;
    (void)!::write(impl_->wake_w.get(), &b, 1);
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  {
    std::lock_guard lk(impl_->mu);
    impl_->shutting_down = true;
  }
  impl_->cv.notify_all();
  impl_->workers.clear();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

// The request is encoded once before an ID is reserved, so an unencodable parameter leaves no
// pending entry. The slot is registered before writing so a fast reply finds it. A reply wins over
// closure. A closed link gives kRPCClosed, and otherwise the slot is removed and Ended tells
// cancellation from the deadline.
Result<RPCMsg> LineRPC::Call(const CallContext& ctx, const std::string& method, const Json& params) {
  Impl& d = *impl_;
  Json req;
  try {
    req = Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    (void)req.dump();
  } catch (const Json::exception& e) {
    return Fail(std::string("agentchat: rpc encode: ") + e.what());
  }
  auto slot = std::make_shared<Impl::Pending>();
  int64_t id;
  {
    std::lock_guard lk(d.mu);
    id = ++d.next;
    d.pending[id] = slot;
  }
  req["id"] = id;
  if (auto st = d.Write(req); !st) {
    std::lock_guard lk(d.mu);
    d.pending.erase(id);
    return Fail(st.error());
  }
  // The stop callback takes the lock before it wakes us, so a stop cannot
  // fall between the check and the wait.
  std::stop_callback on_stop(ctx.stop, [&d] {
    { std::lock_guard g(d.mu); }
    d.cv.notify_all();
  });
  std::unique_lock lk(d.mu);
  auto ready = [&] { return slot->reply.has_value() || slot->closed || d.closed || ctx.stop.stop_requested(); };
  if (ctx.deadline) {
    d.cv.wait_until(lk, *ctx.deadline, ready);
  } else {
    d.cv.wait(lk, ready);
  }
  if (slot->reply) {
    RPCMsg reply = std::move(*slot->reply);
    if (reply.HasError) return Fail(RPCError(reply.ErrorCode, reply.ErrorMessage));
    return reply;
  }
  if (slot->closed || d.closed) return Fail(std::string(kRPCClosedText), kRPCClosed);
  d.pending.erase(id);
  if (auto err = ctx.Ended()) return Fail(*err);
  // Fallback when wait_until gave up but Ended still finds no stop and no passed deadline.
  return Fail("context deadline exceeded", base::kTimeout);
}

// Sent without an ID, so no reply is expected; Write reports any encoding failure.
Status LineRPC::Notify(const std::string& method, const Json& params) {
  Json note;
  try {
    note = Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  } catch (const Json::exception& e) {
    return Fail(std::string("agentchat: rpc encode: ") + e.what());
  }
  return impl_->Write(note);
}

void LineRPC::Close() { impl_->CloseLink(); }

bool LineRPC::Closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

// Returns once ReadLoop has exited for any reason.
void LineRPC::WaitReaderDone() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->reader_done; });
}

void LineRPC::AddNoteListener(const std::string& key, NoteListener cb) {
  // An empty key or callback is ignored; an existing key is replaced.
  if (key.empty() || !cb) return;
  std::lock_guard lk(impl_->mu);
  impl_->listeners[key] = std::move(cb);
}

void LineRPC::RemoveNoteListener(const std::string& key) {
  std::unique_lock lk(impl_->mu);
  impl_->listeners.erase(key);
  // Once this returns the listener is not running and never runs again, so
  // its captures may go away.
  if (std::this_thread::get_id() != impl_->reader_id) impl_->cv.wait(lk, [&] { return !impl_->in_listeners; });
}

// Storing a null handler only clears it, so later requests are queued again. Queued requests are
// admitted in arrival order, and those over max_inflight get a refusal written after unlocking.
void LineRPC::SetRequestHandler(RequestHandler handler) {
  std::vector<RPCID> refused;
  {
    std::lock_guard lk(impl_->mu);
    impl_->handler = handler;
    if (!handler) return;
    auto queued = std::move(impl_->queued);
    // Puts the moved-from deque in a known empty state.
    impl_->queued.clear();
    for (auto& msg : queued) {
      RPCID id = msg.ID;
      if (!impl_->AdmitLocked(std::move(msg), handler)) refused.push_back(id);
    }
  }
  for (auto& id : refused)
    impl_->WriteReply(id, std::nullopt, std::pair<int, std::string>{-32000, "too many requests"});
}

}  // namespace kolu::agentchat::acp
