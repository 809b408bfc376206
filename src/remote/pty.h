#pragma once
// The byte stream of one remote login shell with a pseudo-terminal, for a
// terminal session that runs over a stream instead of a local pty.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::remote {

class Channel;

inline constexpr int kMaxPTYDimension = 4096;

class PTYConn {
 public:
  explicit PTYConn(std::unique_ptr<Channel> session);
  ~PTYConn();
  PTYConn(const PTYConn&) = delete;
  PTYConn& operator=(const PTYConn&) = delete;

  // Shell output; 0 at the end of the session.
  Result<size_t> Read(char* buf, size_t n, std::stop_token stop = {});
  Result<size_t> Write(std::string_view bytes);
  Status Resize(int cols, int rows);
  Status Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Channel> session_;  // the client stays the caller's to close
};

// "cd <dir> && exec ${SHELL:-/bin/sh} -l", a leading "~/" left to the shell.
Result<std::string> RemoteCDCommand(std::string_view dir);
int ClampPTYDimension(int n);

}  // namespace kolu::remote
