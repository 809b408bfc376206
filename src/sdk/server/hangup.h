#pragma once
// Raises a call's stop when the peer that asked for it hangs up, so a long
// call (a page evaluation, a wait) ends with its caller instead of running on
// for no one. One thread watches every connection whose call is under way; it
// starts with the first watched call and sleeps in poll between events.

#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kolu::sdk::server {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // While the returned guard lives, a hang-up of the peer on fd raises call.
  // Over a Unix socket only the peer's close counts; over TCP the peer's end
  // of its sending side does too (TCP cannot tell the two apart).
  class Guard {
   public:
    Guard() = default;
    Guard(HangupWatch* w, uint64_t id) : w_(w), id_(id) {}
    Guard(Guard&& o) noexcept : w_(o.w_), id_(o.id_) { o.w_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (w_) w_->Remove(id_);
    }

   private:
    HangupWatch* w_ = nullptr;
    uint64_t id_ = 0;
  };
  Guard Watch(int fd, bool unix_socket, std::stop_source call);

 private:
  struct Entry {
    int fd;
    short events;
    std::stop_source call;
    bool fired = false;
  };
  void Remove(uint64_t id);
  void Wake();
  void Loop(std::stop_token st);

  int wake_fd_ = -1;
  std::mutex mu_;  // guards entries_, next_ and the start of thread_
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  std::jthread thread_;
};

}  // namespace kolu::sdk::server
