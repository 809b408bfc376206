#pragma once
// One headless Chromium process per program, driven over the DevTools protocol on
// --remote-debugging-pipe: commands go out on the child's fd 3, answers and events come back on
// its fd 4, each message NUL-terminated JSON. No TCP port is opened. The process runs in its own
// process group, dies with the thread that started it (PR_SET_PDEATHSIG) and is ended, group and
// all, when the Chromium object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kolu::webview {

class WebView;

struct LaunchOptions {
  // The browser's executable; empty: "chromium" (then "chromium-browser") from PATH.
  std::string executable;
  // Profile folder of this program's browser (created 0700 when missing).
  std::string profile_dir;
  std::function<void(std::string_view)> log;
};

// The executable LaunchOptions would start, or empty when none is installed.
std::string FindChromium(std::string_view executable = {});

class Chromium {
 public:
  // seq is the event's place in the browser's own order, which the two event threads do not keep.
  using EventHandler = std::function<void(std::string_view method, const nlohmann::json& params, uint64_t seq)>;

  static Result<std::unique_ptr<Chromium>> Launch(const LaunchOptions& options);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Sends a command (to a target's session when session is not empty) and waits for its answer
  // until the deadline or the stop token. A protocol error comes back as "webview: <message>".
  Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params, std::string_view session,
                              std::chrono::milliseconds deadline, std::stop_token stop = {});
  // Sends a command whose answer nobody waits for (acks, input).
  void Send(std::string_view method, const nlohmann::json& params, std::string_view session);

  // Events of one session ("" for the browser's own); handlers run on an event thread, one at
  // a time, in arrival order. Paused requests, frames, navigation commits, dialogs and the ends of
  // targets come on a second thread of their own, so a handler waiting on a page never holds them
  // back. The
  // returned ID removes the handler again.
  int Subscribe(std::string session, EventHandler handler);
  void Unsubscribe(int id);

  // A new page target loading url (about:blank when empty), attached and ready to drive.
  Result<std::unique_ptr<WebView>> NewView(const std::string& url, int width, int height);

  pid_t Pid() const;
  bool Alive() const;

  class Connection;

 private:
  explicit Chromium(std::shared_ptr<Connection> conn);
  std::shared_ptr<Connection> conn_;
};

}  // namespace kolu::webview
