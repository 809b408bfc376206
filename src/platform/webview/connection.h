#pragma once
// Inside the web view package: the pipe to one Chromium process, its reader and its event thread.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/unique_fd.h"
#include "platform/webview/chromium.h"

namespace kolu::webview {

// Delivered on the browser's own session once the pipe has closed: no answer or event follows.
inline constexpr const char* kBrowserEndedEvent = "kolu.browserEnded";

class Chromium::Connection {
 public:
  explicit Connection(std::function<void(std::string_view)> log) : log_(std::move(log)) {}
  ~Connection();

  // Forks the browser from the reader thread (so PR_SET_PDEATHSIG follows that thread, which
  // lives exactly as long as the browser), then reads until the pipe closes.
  Status Start(std::vector<std::string> argv);
  void Close();

  Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params, std::string_view session,
                              std::chrono::milliseconds deadline, std::stop_token stop);
  void Send(std::string_view method, const nlohmann::json& params, std::string_view session);
  // Sends a command without waiting: its answer's "result" (null on a protocol error) is handed to
  // then on the event thread, in order with the events, so a handler never waits on the page.
  // Nothing is handed when the browser ends first.
  void CallThen(std::string_view method, const nlohmann::json& params, std::string_view session,
                std::function<void(const nlohmann::json& result)> then);
  int Subscribe(std::string session, EventHandler handler);
  void Unsubscribe(int id);
  // The seq of the newest event read so far; every later event has a greater one.
  uint64_t Arrived() const {
    std::lock_guard lk(mu_);
    return arrived_;
  }

  pid_t Pid() const { return pid_.load(); }
  bool Alive() const { return alive_.load(); }
  void Log(std::string_view line) const {
    if (log_) log_(line);
  }

 private:
  struct Pending {
    bool done = false;
    nlohmann::json reply;
    std::function<void(const nlohmann::json&)> then;  // set for CallThen
  };
  struct Event {
    std::string session, method;
    nlohmann::json params;
    uint64_t seq = 0;
    std::function<void()> run;  // an answer's continuation instead of an event
  };

  void ReadLoop(std::vector<std::string> argv, std::promise<Status>* started);
  void EventLoop(std::stop_token stop, std::deque<Event>& queue);
  void Dispatch(std::string_view text);
  bool Write(const std::string& message);
  int64_t NextID() { return next_id_.fetch_add(1) + 1; }

  std::function<void(std::string_view)> log_;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> alive_{false};
  std::atomic<int64_t> next_id_{0};

  std::mutex write_mu_;
  base::UniqueFd to_browser_;
  base::UniqueFd from_browser_;

  mutable std::mutex mu_;  // pending_, subscribers_, events_, arrived_, reader_done_
  std::condition_variable_any cv_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::map<int, std::pair<std::string, std::shared_ptr<EventHandler>>> subscribers_;
  int next_sub_ = 0;
  std::deque<Event> events_;
  // Paused requests, frames, dialogs and the ends of pages and of the browser: answered at
  // once, never behind a handler that waits on a page.
  std::deque<Event> urgent_events_;
  uint64_t arrived_ = 0;
  bool reader_done_ = false;

  std::thread reader_;
  std::jthread event_thread_;
  std::jthread urgent_thread_;
};

}  // namespace kolu::webview
