#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests
// of the model clients. Each request takes the next queued reply; a reply is
// a status line, headers and a body sent as chunks with optional stalls and
// a cut of the connection mid-body. Every request is recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kolu::fakemodel {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  Headers headers;
  std::string body;
  // First value of a header, case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Reply {
 public:
  // A reply streamed with chunked transfer encoding.
  static Reply Stream(int status = 200, Headers headers = {});
  // A reply with a fixed body (Content-Length).
  static Reply Body(int status, std::string body, Headers headers = {});
  // Closes the connection without any reply.
  static Reply Drop();

  // Body pieces; each Send is flushed as its own chunk.
  Reply& Send(std::string data);
  // One server-sent event line "data: <payload>" plus a blank line.
  Reply& Data(std::string payload);
  // An Anthropic-style event: "event: <type>" then the data line.
  Reply& Event(std::string type, std::string payload);
  // Waits until the test calls ReleaseStalls (or the server stops).
  Reply& Stall();
  // Closes the connection at this point without ending the body.
  Reply& Cut();
  // Waits this long before the next step (the server's stop cuts it short).
  Reply& Pause(std::chrono::milliseconds wait);

 private:
  friend class Server;
  enum class Kind { kSend, kStall, kCut, kPause };
  struct Step {
    Kind kind;
    std::string data;
    std::chrono::milliseconds wait{0};
  };
  int status_ = 200;
  Headers headers_;
  bool chunked_ = true;
  bool drop_ = false;
  std::string body_;
  std::vector<Step> steps_;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  void Enqueue(Reply reply);
  // Used when the queue is empty (default: 500 "no scripted reply").
  void SetDefault(Reply reply);
  // Answers each request the queue does not: a reply made from the request.
  void SetResponder(std::function<Reply(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout);
  // Waits until some connection sits in a Stall step; false on time-out.
  bool WaitStalled(std::chrono::milliseconds timeout);
  void ReleaseStalls();

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool SendReply(int fd, const Reply& reply);
  bool SendAll(int fd, std::string_view data);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> queue_;
  Reply default_;
  std::function<Reply(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> conns_;
  bool stopping_ = false;
  uint64_t release_generation_ = 0;
  int stalled_ = 0;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// Payload builders for the two wire formats.
std::string OpenAITextChunk(std::string_view text);
std::string OpenAIReasoningChunk(std::string_view text);
// One tool-call fragment: index, id (may be empty), name (may be empty), argument piece.
std::string OpenAIToolChunk(int index, std::string_view id, std::string_view name, std::string_view args);
std::string OpenAIUsageChunk(int prompt, int completion, int total, int cached = 0);

}  // namespace kolu::fakemodel
