/*
 * Implements a client for the Debug Adapter Protocol, exchanging JSON messages that each carry a
 * Content-Length header. A reader thread runs ReadLoop, which takes whole messages from
 * MessageReader and sorts them by type. Events go to a bounded queue that a dispatcher thread
 * hands to the user's handler. Responses fill the pending_ slot for their request_seq, and a
 * condition variable wakes the waiting caller. Requests from the adapter are refused. Each call
 * runs Begin (reserve a seq and send) and then Await (wait for the response, a deadline or a
 * stop). Close wakes the reader through a pipe and fails every pending call.
 */
#include "debug/dap_client.h"

#include "base/fd_write.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kolu::debug::dap {
namespace {

using nlohmann::json;

// Bytes requested per read in Fill. Fill also uses it as the threshold for dropping the consumed
// prefix of the buffer.
constexpr size_t kReadChunk = 64 * 1024;

// HTML escaping is off, so characters such as <, > and & go out unchanged.
std::string Encode(const json& v) { return base::EncodeJSON(v, {.escape_html = false}); }

// Returns 0 when obj is not an object, the key is missing or the value is not a number. Floats are
// truncated toward zero, so 3.9 becomes 3.
int64_t IntAt(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// Returns an empty string for a missing key or a value that is not a string.
std::string TextAt(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference to a static empty array when nothing matches, so callers can range-for over
// the result without checking it.
const json& ListAt(const json& obj, const char* key) {
  static const json kEmpty = json::array();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : kEmpty;
}

json ThreadArgs(int64_t thread_id) { return json{{"threadId", thread_id}}; }

}  // namespace

// Rejects a negative fd or a payload that is not valid JSON before anything is written. The header
// and body go out in a single write; for example, "{}" becomes "Content-Length: 2\r\n\r\n{}". The
// length is counted in bytes.
Status WriteMessage(int fd, std::string_view payload) {
  if (fd < 0) return Fail("dap: nil writer");
  if (!json::accept(payload)) return Fail("dap: payload is not json");
  std::string framed = fmt::format("Content-Length: {}\r\n\r\n", payload.size());
  framed.append(payload);
  return base::WriteAllNoSigpipe(fd, framed, "dap: write");
}

// Splits on \n, drops a trailing \r and trims each line, then matches the header name
// case-insensitively. The first Content-Length line wins, and lines without a colon (including the
// blank terminator) are skipped.
Result<int64_t> ContentLength(std::string_view header) {
  for (std::string_view rest = header; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::ToLowerASCII(base::TrimSpace(line.substr(0, colon))) != "content-length") continue;
    const std::string_view raw = line.substr(colon + 1);
    const std::string_view value = base::TrimSpace(raw);
    int64_t n = 0;
    auto res = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must parse, so "12abc" fails because from_chars stops at "a". The error
    // quotes the untrimmed text.
    if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size())
      return Fail(fmt::format("dap: bad content length {}", base::Quote(raw)));
    // A value such as "-5" parses as a signed number but is still rejected here, as is anything
    // above kBodyLimit.
    if (n < 0 || n > kBodyLimit) return Fail(fmt::format("dap: bad content length {}", n));
    return n;
  }
  return Fail("dap: missing Content-Length");
}

// Compacts the buffer and then blocks until at least one read completes or the wake pipe fires.
// Offsets into buf_ held by callers are invalid afterwards; only offsets relative to pos_ survive.
Status MessageReader::Fill() {
  // When everything is consumed, the buffer is reset cheaply. Otherwise the consumed prefix is
  // erased only once it exceeds kReadChunk, so bytes are not shifted on every read.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kReadChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits with no timeout. The wake pipe is polled only when it exists, because pipe2 in the
    // constructor may have failed.
    const int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("dap: poll", errno);
    }
    // The wake pipe is checked before data, so Close takes effect even while input is still
    // arriving.
    if (wake_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      return Fail("dap: closed", base::kUnavailable);
    // The loop polls again when the data fd has no events.
    if (fds[0].revents == 0) continue;
    const size_t old = buf_.size();
    // Grows the buffer by a chunk, reads into the tail, then shrinks it to the byte count actually
    // received.
    buf_.resize(old + kReadChunk);
    const ssize_t got = ::read(fd_, buf_.data() + old, kReadChunk);
    if (got < 0) {
      buf_.resize(old);
      if (errno == EINTR || errno == EAGAIN) continue;
      return FailErrno("dap: read", errno);
    }
    buf_.resize(old + static_cast<size_t>(got));
    // A zero-byte read means the peer closed; it is reported as unavailable rather than as an
    // errno failure.
    if (got == 0) return Fail("dap: end of stream", base::kUnavailable);
    return {};
  }
}

// Finds the blank line that ends the header, parses the length, fills until the body is complete,
// then moves pos_ past the message. Leftover bytes stay buffered for the next call.
Result<std::string> MessageReader::Read() {
  if (fd_ < 0) return Fail("dap: nil reader");
  // Offsets relative to pos_: Fill may compact the buffer.
  size_t scan = 0;
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    // The search resumes after the last line already scanned, so header bytes are not rescanned
    // after each Fill.
    const size_t nl = buf_.find('\n', pos_ + scan);
    if (nl == std::string::npos) {
      // Caps how much header can pile up while no newline has arrived yet.
      if (buf_.size() - pos_ > kHeaderLimit) return Fail("dap: header too large");
      if (auto st = Fill(); !st) return Fail(st.error());
      continue;
    }
    const size_t line_start = pos_ + scan;
    const size_t line_len = nl - line_start;
    // Worked example with pos_=0 and "Content-Length: 2\r\n\r\n{}": the first \n is at 18, so scan
    // becomes 19. The next line is the lone \r at 19, so header_end becomes 21 and the body is
    // bytes 21–22.
    scan = nl + 1 - pos_;
    if (scan > kHeaderLimit) return Fail("dap: header too large");
    // An empty line, either LF alone or CRLF, ends the header.
    if (line_len == 0 || (line_len == 1 && buf_[line_start] == '\r')) header_end = scan;
  }
  auto length = ContentLength(std::string_view(buf_).substr(pos_, header_end));
  if (!length) return Fail(length.error());
  const size_t need = static_cast<size_t>(*length);
  // Keeps filling until the body is fully buffered; the arithmetic is relative to pos_ because
  // Fill may compact.
  while (buf_.size() - pos_ - header_end < need) {
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  std::string body = buf_.substr(pos_ + header_end, need);
  pos_ += header_end + need;
  // A zero-length body is returned as is, without JSON validation.
  if (!body.empty() && !json::accept(body)) return Fail("dap: invalid json body");
  return body;
}

// The event queue and handler live apart from the client, so that the handler
// may drop the last reference to the client from the dispatcher thread.
struct Client::Events {
  // Guards queue, closed and handler.
  std::mutex mu;
  std::condition_variable cond;
  std::deque<Event> queue;
  // Once set, Enqueue drops new events. Run still drains what is already queued before it exits.
  bool closed = false;
  // Called on the dispatcher thread only.
  std::function<void(const Event&)> handler;

  // When the queue is full, the oldest "output" event is evicted, or the oldest event of any kind
  // if none is output. The wakeup is sent after the lock is released.
  void Enqueue(Event ev) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (queue.size() >= kEventQueueLimit) {
        auto it = std::find_if(queue.begin(), queue.end(), [](const Event& e) { return e.Event == "output"; });
        queue.erase(it == queue.end() ? queue.begin() : it);
      }
      queue.push_back(std::move(ev));
    }
    cond.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cond.notify_all();
  }
  // Takes the shared_ptr by value, so Events outlives the Client if the handler destroys it. The
  // handler is copied under the lock and called unlocked, so it can call SetOnEvent without
  // deadlocking. Events dequeued while no handler is set are discarded.
  static void Run(std::shared_ptr<Events> self) {
    for (;;) {
      Event ev;
      std::function<void(const Event&)> handler;
      {
        std::unique_lock lock(self->mu);
        self->cond.wait(lock, [&] { return !self->queue.empty() || self->closed; });
        // Exits only when closed and empty, so events queued before Close are still delivered.
        if (self->queue.empty()) return;
        ev = std::move(self->queue.front());
        self->queue.pop_front();
        handler = self->handler;
      }
      if (handler) handler(ev);
    }
  }
};

// If pipe2 fails, the wake descriptors stay invalid and the reader polls only the data fd.
Client::Client(base::UniqueFd read_fd, base::UniqueFd write_fd, bool is_socket)
    : read_fd_(std::move(read_fd)), write_fd_(std::move(write_fd)), is_socket_(is_socket) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    wake_read_.Reset(p[0]);
    wake_write_.Reset(p[1]);
  }
  events_ = std::make_shared<Events>();
}

// Threads start only after construction. The reader captures a raw pointer, which stays valid
// because the destructor joins the reader before members go away.
std::shared_ptr<Client> Client::New(base::UniqueFd read_fd, base::UniqueFd write_fd, bool is_socket) {
  std::shared_ptr<Client> c(new Client(std::move(read_fd), std::move(write_fd), is_socket));
  c->dispatcher_ = std::thread([ev = c->events_] { Events::Run(ev); });
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  return c;
}

Result<std::shared_ptr<Client>> Client::DialTCP(std::string_view address, Clock::time_point deadline,
                                                std::stop_token stop) {
  std::string host, port;
  if (address.starts_with("[")) {
    const size_t close = address.find("]:");
    if (close == std::string_view::npos) return Fail(fmt::format("dap: bad address {}", base::Quote(address)));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("dap: bad address {}", base::Quote(address)));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  // Adapters are reached on this machine only.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || res == nullptr)
    return Fail(fmt::format("dap: bad address {}: {}", base::Quote(address), ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  bool loopback = false;
  if (res->ai_family == AF_INET) {
    loopback = (ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  } else if (res->ai_family == AF_INET6) {
    loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  }
  if (!loopback) return Fail(fmt::format("dap: refusing non-loopback adapter address {}", base::Quote(address)));
  // Non-blocking so the connect can be bounded by the deadline and the stop token.
  base::UniqueFd sock(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.Valid()) return FailErrno("dap: socket", errno);
  if (::connect(sock.get(), res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return FailErrno(fmt::format("dap: dial {}", address), errno);
    for (;;) {
      if (stop.stop_requested()) return Fail("dap: dial canceled", base::kCanceled);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail(fmt::format("dap: dial {} timed out", address), base::kTimeout);
      pollfd p{sock.get(), POLLOUT, 0};
      // Polls in slices of at most 100 ms, so a stop request is noticed within about that time.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      if (n < 0 && errno != EINTR) return FailErrno("dap: poll", errno);
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return FailErrno(fmt::format("dap: dial {}", address), err);
  }
  // Back to blocking, because the reader and writer rely on blocking I/O.
  const int flags = ::fcntl(sock.get(), F_GETFL);
  ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Both descriptors refer to the same socket, so the read side and the write side each get their
  // own owned fd.
  base::UniqueFd write_side(::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
  if (!write_side.Valid()) return FailErrno("dap: dup", errno);
  return New(std::move(sock), std::move(write_side), true);
}

// The order matters. Close wakes the reader and fails pending calls, then the reader is joined
// because it holds this. Only then is the queue closed and the dispatcher joined. If the last
// reference is dropped inside the handler, this destructor runs on the dispatcher thread and
// cannot join itself.
Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
  events_->Close();
  if (dispatcher_.joinable()) {
    if (dispatcher_.get_id() == std::this_thread::get_id()) {
      dispatcher_.detach();  // the handler dropped the last reference; the queue outlives us
    } else {
      dispatcher_.join();
    }
  }
}

// The new handler takes effect from the next event the dispatcher dequeues.
void Client::SetOnEvent(std::function<void(const Event&)> handler) {
  std::lock_guard lock(events_->mu);
  events_->handler = std::move(handler);
}

// Can be called more than once: FailAll ignores later calls, and each call writes another wake
// byte. For sockets, shutdown also ends the connection in both directions.
void Client::Close() {
  FailAll(Error("dap: closed"));
  if (wake_write_.Valid()) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &b, 1);
  }
  if (is_socket_ && read_fd_.Valid()) ::shutdown(read_fd_.get(), SHUT_RDWR);
}

bool Client::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int64_t Client::RefusedReverseRequests() const {
  std::lock_guard lock(mu_);
  return refused_;
}

// The first reason wins. Clearing pending_ makes every waiter in Await see closed_ and return
// fail_err_.
void Client::FailAll(Error reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fail_err_ = std::move(reason);
    pending_.clear();
  }
  cv_.notify_all();
}

// Encoding happens outside the lock. write_mu_ keeps frames from concurrent callers from
// interleaving.
Status Client::Send(const json& message) {
  const std::string payload = Encode(message);
  std::lock_guard lock(write_mu_);
  return WriteMessage(write_fd_.get(), payload);
}

// Answers a reverse request with a failure that echoes its seq and command. The refusal is
// counted, and any send error is ignored.
void Client::Refuse(const json& request) {
  {
    std::lock_guard lock(mu_);
    ++refused_;
  }
  json reply{{"seq", 0},
             {"type", "response"},
             {"request_seq", IntAt(request, "seq")},
             {"success", false},
             {"command", TextAt(request, "command")},
             {"message", "kolu: request not supported"}};
  (void)Send(reply);
}

// Runs on the reader thread until a read fails; that error is then what every pending and later
// call returns. Bodies that fail to parse, are not objects or have an unknown type are skipped.
void Client::ReadLoop() {
  MessageReader reader(read_fd_.get(), wake_read_.get());
  for (;;) {
    auto body = reader.Read();
    if (!body) {
      FailAll(body.error());
      break;
    }
    if (body->empty()) continue;
    json msg;
    if (!base::ParseJSONBounded(*body, msg) || !msg.is_object()) continue;
    const std::string type = TextAt(msg, "type");
    if (type == "event") {
      Event ev;
      ev.Event = TextAt(msg, "event");
      if (auto it = msg.find("body"); it != msg.end()) ev.Body = *it;
      ev.Seq = IntAt(msg, "seq");
      // Raw keeps the body text exactly as received.
      ev.Raw = std::move(*body);
      events_->Enqueue(std::move(ev));
    } else if (type == "response") {
      const int64_t seq = IntAt(msg, "request_seq");
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(seq);
        // Drops a response whose seq has no slot, because the call already timed out or never
        // existed, and drops any response after close.
        if (closed_ || it == pending_.end()) continue;
        it->second = std::move(msg);
      }
      cv_.notify_all();
    } else if (type == "request") {
      Refuse(msg);
    }
  }
  events_->Close();
}

Result<json> Client::Call(std::string_view command, json arguments, const CallOptions& opts) {
  auto seq = Begin(command, std::move(arguments));
  if (!seq) return Fail(seq.error());
  return Await(*seq, command, opts);
}

// The slot is reserved before sending, so even an immediate response finds it. Seqs start at 1.
// Null arguments are sent as {}. If the send fails, the slot is removed again.
Result<int64_t> Client::Begin(std::string_view command, json arguments) {
  int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(fail_err_);
    seq = ++seq_;
    pending_[seq];
  }
  json req{{"seq", seq},
           {"type", "request"},
           {"command", command},
           {"arguments", arguments.is_null() ? json::object() : std::move(arguments)}};
  if (auto st = Send(req); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(seq);
    return Fail(st.error());
  }
  return seq;
}

// Wakes on close, on a response, at the deadline or on stop. A stored response wins over close,
// cancel and timeout. The slot is erased on every path. Success requires "success" to be exactly
// boolean true; the body is then returned, or null JSON if it is absent.
Result<json> Client::Await(int64_t seq, std::string_view command, const CallOptions& opts) {
  json response;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] {
      if (closed_) return true;
      auto it = pending_.find(seq);
      return it != pending_.end() && it->second.has_value();
    };
    cv_.wait_until(lock, opts.stop, opts.deadline, ready);
    auto it = pending_.find(seq);
    if (it != pending_.end() && it->second.has_value()) {
      response = std::move(*it->second);
      pending_.erase(it);
    } else {
      if (it != pending_.end()) pending_.erase(it);
      if (closed_) return Fail(fail_err_);
      if (opts.stop.stop_requested()) return Fail(fmt::format("dap: {} canceled", command), base::kCanceled);
      return Fail(fmt::format("dap: {} timed out", command), base::kTimeout);
    }
  }
  auto ok = response.find("success");
  if (ok != response.end() && ok->is_boolean() && ok->get<bool>()) {
    auto body = response.find("body");
    return body == response.end() ? json() : std::move(*body);
  }
  std::string message = TextAt(response, "message");
  if (message.empty()) message = fmt::format("dap request failed: {}", command);
  return Fail(std::move(message));
}

// Declares 1-based lines and columns, and says run-in-terminal is unsupported. A non-object body
// becomes {}.
Result<json> Client::Initialize() {
  json args{{"clientID", "kolu"},   {"clientName", "kolu"},         {"adapterID", "kolu"},
            {"locale", "en-US"},    {"linesStartAt1", true},        {"columnsStartAt1", true},
            {"pathFormat", "path"}, {"supportsVariableType", true}, {"supportsRunInTerminalRequest", false}};
  auto body = Call("initialize", std::move(args));
  if (!body) return Fail(body.error());
  return body->is_object() ? *body : json::object();
}

Status Client::Launch(json arguments) {
  // Launch and attach use kLaunchTimeout; other calls use the default CallOptions.
  auto r = Call("launch", std::move(arguments), {.deadline = Clock::now() + kLaunchTimeout});
  if (!r) return Fail(r.error());
  return {};
}

Status Client::Attach(json arguments) {
  auto r = Call("attach", std::move(arguments), {.deadline = Clock::now() + kLaunchTimeout});
  if (!r) return Fail(r.error());
  return {};
}

// Disabled entries are skipped, and lines below 1 are clamped, so 0 becomes 1. Both the
// breakpoints and lines forms are sent. An empty list sends empty arrays, which under DAP replaces
// the file's breakpoints with none.
Result<std::vector<BreakpointResult>> Client::SetSourceBreakpoints(const std::string& path,
                                                                   const std::vector<Breakpoint>& breakpoints) {
  json bps = json::array();
  json lines = json::array();
  std::vector<int64_t> sent;
  for (const auto& bp : breakpoints) {
    if (!bp.Enabled) continue;
    const int64_t line = bp.Line < 1 ? 1 : bp.Line;
    json b{{"line", line}};
    if (!base::IsBlank(bp.Condition)) b["condition"] = bp.Condition;
    if (!base::IsBlank(bp.HitCondition)) b["hitCondition"] = bp.HitCondition;
    if (!base::IsBlank(bp.LogMessage)) b["logMessage"] = bp.LogMessage;
    bps.push_back(std::move(b));
    lines.push_back(line);
    sent.push_back(line);
  }
  json args{{"source", {{"path", path}, {"name", path}}}, {"breakpoints", std::move(bps)}, {"lines", std::move(lines)}};
  auto body = Call("setBreakpoints", std::move(args));
  if (!body) return Fail(body.error());
  std::vector<BreakpointResult> out;
  // Without a breakpoints array in the reply, each sent line is reported as verified.
  if (!body->is_object() || !body->contains("breakpoints") || !(*body)["breakpoints"].is_array()) {
    for (int64_t l : sent) out.push_back({l, true});
    return out;
  }
  for (const auto& b : (*body)["breakpoints"]) {
    BreakpointResult r;
    r.Line = IntAt(b, "line");
    auto v = b.is_object() ? b.find("verified") : b.end();
    r.Verified = b.is_object() && v != b.end() && v->is_boolean() && v->get<bool>();
    out.push_back(r);
  }
  return out;
}

Result<std::vector<BreakpointResult>> Client::SetBreakpoints(const std::string& path,
                                                             const std::vector<int64_t>& lines) {
  std::vector<Breakpoint> bps;
  // Plain lines become enabled breakpoints with no condition, hit condition or log message.
  for (int64_t l : lines) bps.push_back({.Line = l, .Enabled = true});
  return SetSourceBreakpoints(path, bps);
}

// Defines a Status-returning request method that discards the response body.
#define KOLU_DAP_VOID(name, command, args) \
  Status Client::name {                    \
    auto r = Call(command, args);          \
    if (!r) return Fail(r.error());        \
    return {};                             \
  }
KOLU_DAP_VOID(ConfigurationDone(), "configurationDone", json::object())
KOLU_DAP_VOID(Continue(int64_t t), "continue", ThreadArgs(t))
KOLU_DAP_VOID(Next(int64_t t), "next", ThreadArgs(t))
KOLU_DAP_VOID(StepIn(int64_t t), "stepIn", ThreadArgs(t))
KOLU_DAP_VOID(StepOut(int64_t t), "stepOut", ThreadArgs(t))
KOLU_DAP_VOID(Pause(int64_t t), "pause", ThreadArgs(t))
#undef KOLU_DAP_VOID

Result<std::vector<Thread>> Client::Threads() {
  // A missing or non-array threads field yields an empty list.
  auto body = Call("threads", json::object());
  if (!body) return Fail(body.error());
  std::vector<Thread> out;
  for (const auto& t : ListAt(*body, "threads")) out.push_back({IntAt(t, "id"), TextAt(t, "name")});
  return out;
}

Result<std::vector<StackFrame>> Client::StackTrace(int64_t thread_id) {
  // Asks for at most 30 frames, starting from the top frame.
  auto body = Call("stackTrace", json{{"threadId", thread_id}, {"startFrame", 0}, {"levels", 30}});
  if (!body) return Fail(body.error());
  std::vector<StackFrame> out;
  for (const auto& f : ListAt(*body, "stackFrames")) {
    StackFrame frame;
    frame.ID = IntAt(f, "id");
    frame.Name = TextAt(f, "name");
    if (f.is_object() && f.contains("source")) {
      frame.File = TextAt(f["source"], "path");
      // Falls back to the source name when the source has no path.
      if (frame.File.empty()) frame.File = TextAt(f["source"], "name");
    }
    frame.Line = IntAt(f, "line");
    frame.Column = IntAt(f, "column");
    out.push_back(std::move(frame));
  }
  return out;
}

Result<std::vector<Scope>> Client::Scopes(int64_t frame_id) {
  auto body = Call("scopes", json{{"frameId", frame_id}});
  if (!body) return Fail(body.error());
  std::vector<Scope> out;
  for (const auto& s : ListAt(*body, "scopes")) out.push_back({TextAt(s, "name"), IntAt(s, "variablesReference")});
  return out;
}

Result<std::vector<Variable>> Client::Variables(int64_t reference) {
  // A reference of 0 or less means the value has no children, so no request is sent.
  if (reference <= 0) return std::vector<Variable>{};
  auto body = Call("variables", json{{"variablesReference", reference}});
  if (!body) return Fail(body.error());
  std::vector<Variable> out;
  for (const auto& v : ListAt(*body, "variables"))
    out.push_back({TextAt(v, "name"), TextAt(v, "value"), TextAt(v, "type"), IntAt(v, "variablesReference"), {}});
  return out;
}

Result<std::string> Client::EvaluateInContext(const CallOptions& opts, std::string_view expression, int64_t frame_id,
                                              std::string_view context) {
  // A blank context defaults to "watch". frameId is sent only when positive.
  json args{{"expression", expression}, {"context", base::IsBlank(context) ? std::string_view("watch") : context}};
  if (frame_id > 0) args["frameId"] = frame_id;
  auto body = Call("evaluate", std::move(args), opts);
  if (!body) return Fail(body.error());
  return TextAt(*body, "result");
}

Result<std::string> Client::Evaluate(const CallOptions& opts, std::string_view expression, int64_t frame_id) {
  return EvaluateInContext(opts, expression, frame_id, "watch");
}

Status Client::Disconnect(const CallOptions& opts) {
  // Asks the adapter to terminate the debuggee. The client itself stays open until Close.
  auto r = Call("disconnect", json{{"terminateDebuggee", true}}, opts);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kolu::debug::dap
