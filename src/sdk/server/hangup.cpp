/*
 * Implements HangupWatch with one thread, started by the first Watch, that polls an eventfd plus
 * the descriptors of every watched call. Watch and Remove change entries_ under mu_ and then write
 * to the eventfd, so the thread wakes and rebuilds its poll set. When a watched descriptor reports
 * a hang-up, the thread marks the entry fired and raises its stop source once, outside the lock.
 */
#include "sdk/server/hangup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kolu::sdk::server {

// If eventfd fails, wake_fd_ stays negative and every Watch returns an empty guard.
HangupWatch::HangupWatch() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HangupWatch::~HangupWatch() {
  if (thread_.joinable()) {
    // Stop is requested before the wake so that the returning poll finds the loop told to end.
    thread_.request_stop();
    Wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HangupWatch::Wake() {
  uint64_t one = 1;
  // The eventfd counter adds up repeated wakes; the thread reads it once per round to reset it.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

HangupWatch::Guard HangupWatch::Watch(int fd, bool unix_socket, std::stop_source call) {
  // An empty guard means the call runs without hang-up detection.
  if (wake_fd_ < 0 || fd < 0) return {};
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
      } catch (const std::system_error&) {
        return {};  // no thread to be had: the call runs unwatched, as before
      }
    }
    // Ids start at 1; 0 marks the eventfd slot in Loop's ids.
    id = ++next_;
    // POLLRDHUP is asked for only over TCP; POLLHUP and POLLERR are reported by poll without being
    // asked for.
    entries_.emplace(id, Entry{fd, short(unix_socket ? 0 : POLLRDHUP), std::move(call)});
  }
  Wake();
  return Guard(this, id);
}

void HangupWatch::Remove(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  // The descriptor may close right after: the watcher must stop polling it.
  Wake();
}

void HangupWatch::Loop(std::stop_token st) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!st.stop_requested()) {
    // The poll set is rebuilt every round from entries_, with the eventfd always in slot 0.
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    ids.assign(1, 0);
    {
      std::lock_guard lock(mu_);
      for (auto& [id, e] : entries_) {
        if (e.fired) continue;
        fds.push_back(pollfd{e.fd, e.events, 0});
        ids.push_back(id);
      }
    }
    // A timeout of -1 sleeps until a wake or an event; any poll error other than EINTR ends the
    // loop.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    std::vector<std::stop_source> gone;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        // An entry removed between the two locks is skipped because its id is no longer found.
        if (!(fds[i].revents & (POLLHUP | POLLERR | POLLRDHUP))) continue;
        auto it = entries_.find(ids[i]);
        if (it == entries_.end() || it->second.fired) continue;
        // fired keeps a hang-up from being raised twice and leaves the descriptor out of later
        // poll sets, where POLLHUP would otherwise return at once every round.
        it->second.fired = true;
        gone.push_back(it->second.call);
      }
    }
    // Outside the lock: a stop callback may do real work (end a page's script).
    for (auto& s : gone) s.request_stop();
  }
}

}  // namespace kolu::sdk::server
