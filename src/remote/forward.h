#pragma once
// One local TCP port forwarded through an SSH connection.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kolu::remote {

class Client;
class ChannelPipe;

class LocalForward {
 public:
  ~LocalForward();
  LocalForward(const LocalForward&) = delete;
  LocalForward& operator=(const LocalForward&) = delete;

  // "127.0.0.1:port" of the listener.
  const std::string& LocalAddr() const { return local_addr_; }
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Stops accepting; connections already forwarded run on until either side ends.
  Status Close();

 private:
  friend class Client;
  LocalForward() = default;
  void AcceptLoop(std::stop_token stop, Client* client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string local_addr_, remote_addr_, remote_host_;
  int remote_port_ = 0;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<ChannelPipe>> pipes_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::jthread accept_;
};

}  // namespace kolu::remote
