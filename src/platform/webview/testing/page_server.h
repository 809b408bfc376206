/*
 * A loopback HTTP server for tests. The constructor binds a kernel-chosen port and starts a
 * stop-aware accept loop, which gives each connection its own detached thread running Answer.
 * Answer reads the request head, strips any query from the path, counts a hit and sends the page
 * set for that path, or a 404. mu_ guards the pages, the hits and the count of answering threads.
 * The destructor ends the accept loop, then waits for that count to reach zero before closing the
 * listening socket.
 */
#pragma once
// A small HTTP/1.0 server on 127.0.0.1 for browser tests: fixed pages by path, each with its
// status, type, body and an optional delay before the answer. One thread, one request per
// connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kolu::testutil {

class PageServer {
 public:
  struct Page {
    int status = 200;
    std::string type = "text/html; charset=utf-8";
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname below
    // reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~PageServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::unique_lock lk(mu_);
    // Detached answering threads still use this object's members, so destruction must wait until
    // every one has finished.
    done_.wait(lk, [&] { return active_ == 0; });
    close(fd_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void Set(const std::string& path, Page page) {
    std::lock_guard lk(mu_);
    pages_[path] = std::move(page);
  }
  void Set(const std::string& path, std::string html) { Set(path, Page{.body = std::move(html)}); }
  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  int Hits(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout means a stop request is noticed within about 50 ms, even when no
      // client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lk(mu_);
        ++active_;
      }
      std::thread([this, c] {
        Answer(c);
        std::lock_guard lk(mu_);
        --active_;
        done_.notify_all();
      }).detach();
    }
  }
  void Answer(int c) {
    std::string req;
    char buf[4096];
    // Reads only until the blank line that ends the headers, capped near 64 KiB; a request body is
    // never read.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    std::string path = "/";
    if (size_t sp = req.find(' '); sp != std::string::npos) {
      size_t sp2 = req.find(' ', sp + 1);
      // For "GET /a?x=1 HTTP/1.0", sp is 3 and sp2 is 10, giving "/a?x=1", which is then cut at
      // '?' to "/a".
      path = req.substr(sp + 1, sp2 - sp - 1);
      if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
    }
    Page page{.status = 404, .type = "text/plain", .body = "not found"};
    {
      std::lock_guard lk(mu_);
      // Every request counts, even one that gets the 404 page.
      ++hits_[path];
      if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
    }
    if (page.delay.count() > 0) std::this_thread::sleep_for(page.delay);
    // The reason phrase depends only on whether the status is below 400.
    std::string out = "HTTP/1.0 " + std::to_string(page.status) + (page.status < 400 ? " OK" : " Not Found") +
                      "\r\nContent-Type: " + page.type + "\r\nContent-Length: " + std::to_string(page.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page.body;
    // write may send only part of the buffer, so this loops until all is sent or a write fails.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
  int active_ = 0;
  std::condition_variable done_;
  std::jthread thread_;
};

}  // namespace kolu::testutil
