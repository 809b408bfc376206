/*
 * Runs a loopback HTTP/1.1 server whose replies are scripted by the test. An acceptor thread
 * starts one thread per connection. Each connection thread parses requests (headers, then a
 * Content-Length body), records them and picks a reply: first the queue, then the responder, then
 * the default. It writes the reply either with a fixed length or as chunked steps. One mutex
 * guards all shared state, and one condition variable wakes request waiters, stall waiters,
 * released stalls and shutdown; the destructor stops the acceptor before joining the connection
 * threads.
 */
#include "fakemodel/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kolu::fakemodel {
namespace {

// ASCII case-insensitive comparison; the cast to unsigned char keeps bytes above 127 valid as
// tolower arguments.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Codes not listed still get a phrase, so 418 yields the status line "HTTP/1.1 418 Status".
std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

// Scans headers in received order, so with repeated names the first value wins.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// Leaves chunked_ at its default of true; the body comes only from the steps added afterwards.
Reply Reply::Stream(int status, Headers headers) {
  Reply r;
  r.status_ = status;
  r.headers_ = std::move(headers);
  return r;
}

// Clearing chunked_ makes SendReply write body_ with Content-Length and ignore any steps.
Reply Reply::Body(int status, std::string body, Headers headers) {
  Reply r;
  r.status_ = status;
  r.headers_ = std::move(headers);
  r.chunked_ = false;
  r.body_ = std::move(body);
  return r;
}

// SendReply sees drop_ and returns false before writing anything, so Serve closes the connection.
Reply Reply::Drop() {
  Reply r;
  r.drop_ = true;
  return r;
}

Reply& Reply::Send(std::string data) {
  steps_.push_back({Kind::kSend, std::move(data)});
  return *this;
}
// For example, Data("x") sends the chunk "data: x\n\n".
Reply& Reply::Data(std::string payload) { return Send("data: " + payload + "\n\n"); }
Reply& Reply::Event(std::string type, std::string payload) {
  return Send("event: " + type + "\ndata: " + payload + "\n\n");
}
Reply& Reply::Stall() {
  steps_.push_back({Kind::kStall, {}});
  return *this;
}
Reply& Reply::Cut() {
  steps_.push_back({Kind::kCut, {}});
  return *this;
}
// The wait goes in the step's third field; data stays empty.
Reply& Reply::Pause(std::chrono::milliseconds wait) {
  steps_.push_back({Kind::kPause, {}, wait});
  return *this;
}

// Binding port 0 lets the kernel choose a free port, which getsockname then reads back. The
// acceptor starts last, after port_ is set.
Server::Server() {
  default_ = Reply::Body(500, "no scripted reply");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0) {
    std::perror("fakemodel: listen");
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Sets stopping_ and shuts down every open connection under the lock, so blocked reads return and
// stalled or paused senders wake. Shutting the listening socket then makes accept4 fail and
// AcceptLoop return.
Server::~Server() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  // The acceptor is joined before threads_ is taken, so no thread can be added after the swap.
  // Joining happens outside the lock because each Serve locks mu_ on exit.
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string Server::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Server::Enqueue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void Server::SetResponder(std::function<Reply(const RecordedRequest&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void Server::SetDefault(Reply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Serve notifies cv_ after recording each request, which re-checks this predicate.
bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool Server::WaitStalled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stalled_ > 0; });
}

// Each stall remembers the generation it entered with and leaves once it changes. One call
// therefore frees every current stall, while stalls entered later wait for the next call.
void Server::ReleaseStalls() {
  std::lock_guard lock(mu_);
  ++release_generation_;
  cv_.notify_all();
}

// EINTR and ECONNABORTED are retried; any other failure ends the loop. The stopping_ check shares
// the destructor's lock, so a late connection is closed instead of getting a thread that the
// shutdown pass missed.
void Server::AcceptLoop() {
  while (true) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// send may write only part of the data, so the loop resends the rest. MSG_NOSIGNAL avoids SIGPIPE
// when the peer has gone; zero or an error returns false.
bool Server::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Serves keep-alive requests one after another on a connection; bytes read past one request stay
// in `in` for the next.
void Server::Serve(int fd) {
  std::string in;
  char buf[65536];
  bool open = true;
  while (open) {
    size_t header_end;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    RecordedRequest req;
    std::string head = in.substr(0, header_end);
    in.erase(0, header_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // The line is split at the first and last space: "GET /v1/x HTTP/1.1" gives method "GET" and
    // target "/v1/x".
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // When the head has no CRLF it holds only the request line, and no headers are parsed.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      // Only leading spaces are removed. If Content-Length repeats, the last value sets the body
      // length.
      value.erase(0, value.find_first_not_of(' '));
      if (EqualFold(name, "content-length")) content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    // Reads until the whole body is buffered; any extra bytes remain for the next request.
    while (in.size() < content_length) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    req.body = in.substr(0, content_length);
    in.erase(0, content_length);
    Reply reply;
    std::function<Reply(const RecordedRequest&)> responder;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else if (responder_) {
        responder = responder_;
      } else {
        reply = default_;
      }
      cv_.notify_all();
    }
    if (responder) reply = responder(req);
    // A false result (drop, cut, stop or send failure) ends this connection.
    open = SendReply(fd, reply);
  }
  // The descriptor leaves conns_ under the lock before it is closed, so the destructor never shuts
  // down a closed descriptor.
  std::lock_guard lock(mu_);
  std::erase(conns_, fd);
  close(fd);
}

bool Server::SendReply(int fd, const Reply& reply) {
  if (reply.drop_) return false;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status_) + " " + Reason(reply.status_) + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : reply.headers_) {
    head += k + ": " + v + "\r\n";
    has_type |= EqualFold(k, "content-type");
  }
  // For example, Reply::Stream() with no headers gets text/event-stream, and Reply::Body gets
  // application/json.
  if (!has_type) head += reply.chunked_ ? "Content-Type: text/event-stream\r\n" : "Content-Type: application/json\r\n";
  if (!reply.chunked_) {
    head += "Content-Length: " + std::to_string(reply.body_.size()) + "\r\n\r\n" + reply.body_;
    return SendAll(fd, head);
  }
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!SendAll(fd, head)) return false;
  for (const auto& step : reply.steps_) {
    switch (step.kind) {
      case Reply::Kind::kSend: {
        // An empty chunk would be sent as "0\r\n\r\n", which ends the body, so empty sends are
        // skipped.
        if (step.data.empty()) break;
        char size[32];
        // The chunk size is in hex: 10 bytes give "a\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", step.data.size());
        if (!SendAll(fd, std::string(size) + step.data + "\r\n")) return false;
        break;
      }
      case Reply::Kind::kStall: {
        std::unique_lock lock(mu_);
        uint64_t gen = release_generation_;
        // Raising stalled_ and notifying lets WaitStalled return while this thread waits.
        ++stalled_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stopping_ || release_generation_ != gen; });
        --stalled_;
        if (stopping_) return false;
        break;
      }
      case Reply::Kind::kCut:
        // Stops without the terminating chunk, so the client sees a truncated body.
        shutdown(fd, SHUT_RDWR);
        return false;
      case Reply::Kind::kPause: {
        std::unique_lock lock(mu_);
        // wait_for with a predicate returns true only when stopping_ became set, which ends the
        // reply early.
        if (cv_.wait_for(lock, step.wait, [&] { return stopping_; })) return false;
        break;
      }
    }
  }
  return SendAll(fd, "0\r\n\r\n");
}

// Builds a streaming delta with fixed id "c1" carrying text content.
std::string OpenAITextChunk(std::string_view text) {
  nlohmann::json j = {{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  return j.dump();
}

std::string OpenAIReasoningChunk(std::string_view text) {
  nlohmann::json j = {{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", text}}}}}}};
  return j.dump();
}

std::string OpenAIToolChunk(int index, std::string_view id, std::string_view name, std::string_view args) {
  nlohmann::json call = {{"index", index}, {"function", {{"arguments", args}}}};
  // An empty id or name is left out, so a continuation fragment carries only the index and an
  // argument piece.
  if (!id.empty()) call["id"] = id;
  if (!name.empty()) call["function"]["name"] = name;
  nlohmann::json j = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
  return j.dump();
}

std::string OpenAIUsageChunk(int prompt, int completion, int total, int cached) {
  nlohmann::json usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}};
  // A cached count of zero leaves out prompt_tokens_details, and choices stays an empty array.
  if (cached) usage["prompt_tokens_details"] = {{"cached_tokens", cached}};
  nlohmann::json j = {{"choices", nlohmann::json::array()}, {"usage", usage}};
  return j.dump();
}

}  // namespace kolu::fakemodel
