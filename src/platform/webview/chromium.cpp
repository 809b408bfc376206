#include "platform/webview/chromium.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/look_path.h"
#include "platform/webview/connection.h"
#include "platform/webview/webview_internal.h"
#include "procutil/child_env.h"

extern char** environ;

namespace kolu::webview {

namespace {

using nlohmann::json;

// A screenshot of a large page is a few megabytes of Base64; nothing the browser says is larger.
constexpr size_t kMaxMessageBytes = 96u << 20;
constexpr auto kCloseGrace = std::chrono::seconds(3);

// Services of the browser's own that would call their makers' hosts: form and password checks,
// the time, accounts, optimisation hints, casting, translation, and the guesses that connect to
// a link's host before anyone follows it (a link handed to the system browser included).
constexpr const char* kQuietFeatures =
    "--disable-features=AutofillServerCommunication,PasswordLeakDetection,OptimizationHints,"
    "OptimizationHintsFetching,OptimizationGuideModelDownloading,OptimizationTargetPrediction,"
    "NetworkTimeServiceQuerying,MediaRouter,DialMediaRouteProvider,Translate,"
    "CertificateTransparencyComponentUpdater,AccountConsistency,Prerender2,AnchorElementInteraction,"
    "NavigationPredictor,SpeculationRulesPrefetchFuture,PreconnectToSearch,LoadingPredictorPrefetch";

// Where the services no flag turns off (component updates, accounts, the search home) would
// call: a loopback port nothing listens on, so they fail at once without leaving the machine.
constexpr const char* kNowhere = "http://127.0.0.1:9/";

// The flags of an embedded, frame-streaming browser with no window, no first-run pages and no
// traffic of its own.
std::vector<std::string> BrowserArgs(const std::string& exe, const std::string& profile, bool no_sandbox) {
  std::vector<std::string> a = {exe,
                                "--headless=new",
                                "--remote-debugging-pipe",
                                "--user-data-dir=" + profile,
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-domain-reliability",
                                "--disable-client-side-phishing-detection",
                                "--disable-breakpad",
                                "--no-pings",
                                "--safebrowsing-disable-auto-update",
                                "--metrics-recording-only",
                                kQuietFeatures,
                                "--disable-default-apps",
                                "--disable-extensions",
                                "--mute-audio",
                                "--password-store=basic",
                                "--use-mock-keychain",
                                "--hide-crash-restore-bubble",
                                std::string("--component-updater=url-source=") + kNowhere,
                                std::string("--gaia-url=") + kNowhere,
                                std::string("--lso-url=") + kNowhere,
                                std::string("--google-base-url=") + kNowhere};
  if (no_sandbox) a.push_back("--no-sandbox");
  a.push_back("about:blank");
  return a;
}

// The profile's choice that stops the browser connecting to a link's host as the pointer nears it
// ("network prediction"): only a preference turns it off. Other preferences are kept; a profile
// whose preferences cannot be read or parsed starts over with just this one.
constexpr size_t kMaxPreferencesBytes = 8u << 20;

Status QuietPreferences(const std::string& profile) {
  std::error_code ec;
  std::filesystem::create_directories(profile + "/Default", ec);
  if (ec) return Fail("webview: create profile folder " + profile + "/Default: " + ec.message());
  const std::string path = profile + "/Default/Preferences";
  json prefs = json::object();
  if (auto text = base::ReadRegularFile(path, kMaxPreferencesBytes, base::LastLink::kRefuse); text) {
    json parsed;
    if (base::ParseJSONBounded(*text, parsed) && parsed.is_object()) prefs = std::move(parsed);
  }
  json& net = prefs["net"];
  if (!net.is_object()) net = json::object();
  if (net.value("network_prediction_options", -1) == 2) return {};
  net["network_prediction_options"] = 2;
  return atomicfile::WriteFile(path, prefs.dump(), 0600);
}

// Answered at once, never behind a handler that waits on a page: a page mid-navigation answers
// no script until its request goes on, and a crashed one answers nothing at all, so its end is what
// releases the calls waiting on it. A navigation's commit comes here too: where the page is must
// not wait behind the handlers of the page it left.
bool IsUrgent(std::string_view method) {
  for (std::string_view m :
       {"Fetch.requestPaused", "Page.screencastFrame", "Page.frameNavigated", "Page.navigatedWithinDocument",
        "Page.javascriptDialogOpening", "Page.javascriptDialogClosed", "Inspector.targetCrashed", "Inspector.detached",
        "Target.targetCrashed", "Target.targetDestroyed", "Target.detachedFromTarget"})
    if (method == m) return true;
  return false;
}

}  // namespace

std::string FindChromium(std::string_view executable) {
  if (!executable.empty()) {
    if (executable.find('/') != std::string_view::npos)
      return access(std::string(executable).c_str(), X_OK) == 0 ? std::string(executable) : "";
    return base::LookPath(executable).value_or("");
  }
  for (const char* name : {"chromium", "chromium-browser"})
    if (auto p = base::LookPath(name); p && !p->empty()) return *p;
  return "";
}

// ---------------------------------------------------------------------------
// Connection

Chromium::Connection::~Connection() { Close(); }

Status Chromium::Connection::Start(std::vector<std::string> argv) {
  std::promise<Status> started;
  auto fut = started.get_future();
  reader_ = std::thread([this, argv = std::move(argv), &started]() mutable { ReadLoop(std::move(argv), &started); });
  Status st = fut.get();
  if (!st) {
    reader_.join();
    return st;
  }
  event_thread_ = std::jthread([this](std::stop_token stop) { EventLoop(stop, events_); });
  urgent_thread_ = std::jthread([this](std::stop_token stop) { EventLoop(stop, urgent_events_); });
  return {};
}

void Chromium::Connection::ReadLoop(std::vector<std::string> argv, std::promise<Status>* started) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) {
    started->set_value(FailErrno("webview: pipe", errno));
    return;
  }
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    const int e = errno;
    close(to_child[0]);
    close(to_child[1]);
    started->set_value(FailErrno("webview: pipe", e));
    return;
  }
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  // The browser runs pages from anywhere: it gets none of this program's secrets.
  std::vector<std::string> env = procutil::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int in = fcntl(to_child[0], F_DUPFD, 10);
    int out = fcntl(from_child[1], F_DUPFD, 10);
    int null = open("/dev/null", O_RDWR);
    if (in < 0 || out < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(in, 3);
    dup2(out, 4);
    close_range(5, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  const int fork_errno = errno;
  close(to_child[0]);
  close(from_child[1]);
  if (pid < 0) {
    close(to_child[1]);
    close(from_child[0]);
    started->set_value(FailErrno("webview: start chromium", fork_errno));
    return;
  }
  setpgid(pid, pid);  // also here, so a kill of the group right after start reaches it
  to_browser_.Reset(to_child[1]);
  from_browser_.Reset(from_child[0]);
  pid_ = pid;
  alive_ = true;
  started->set_value({});

  std::string buf;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(from_browser_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t start = 0;
    for (size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1)
      Dispatch(std::string_view(buf).substr(start, nul - start));
    buf.erase(0, start);
    if (buf.size() > kMaxMessageBytes) {
      Log("webview: chromium sent an oversized message; closing it");
      kill(-pid, SIGKILL);
      break;
    }
  }
  alive_ = false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Renderers and helpers of the group go with the browser.
  kill(-pid, SIGKILL);
  std::lock_guard lk(mu_);
  reader_done_ = true;
  for (auto& [id, p] : pending_) p->done = true;
  // The pages learn that they ended now, not when someone next asks them.
  urgent_events_.push_back(Event{"", kBrowserEndedEvent, json::object(), ++arrived_});
  cv_.notify_all();
}

void Chromium::Connection::Dispatch(std::string_view text) {
  json msg;
  if (!base::ParseJSONBounded(text, msg) || !msg.is_object()) return;
  if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it != pending_.end() && it->second->then) {
      auto result = msg.find("result");
      Event ev;
      ev.run = [then = std::move(it->second->then), r = result != msg.end() ? std::move(*result) : json()] { then(r); };
      pending_.erase(it);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    } else if (it != pending_.end()) {
      it->second->reply = std::move(msg);
      it->second->done = true;
      pending_.erase(it);
      cv_.notify_all();
    }
    return;
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return;
  Event ev;
  ev.method = method->get<std::string>();
  if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) ev.session = s->get<std::string>();
  if (auto p = msg.find("params"); p != msg.end()) ev.params = std::move(*p);
  const bool urgent = IsUrgent(ev.method);
  std::lock_guard lk(mu_);
  ev.seq = ++arrived_;
  (urgent ? urgent_events_ : events_).push_back(std::move(ev));
  cv_.notify_all();
}

void Chromium::Connection::EventLoop(std::stop_token stop, std::deque<Event>& queue) {
  for (;;) {
    Event ev;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait(lk, stop, [&] { return !queue.empty(); })) return;
      ev = std::move(queue.front());
      queue.pop_front();
    }
    if (ev.run) {
      ev.run();
      continue;
    }
    std::vector<std::shared_ptr<EventHandler>> handlers;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, sub] : subscribers_)
        if (sub.first == ev.session) handlers.push_back(sub.second);
    }
    for (auto& h : handlers) (*h)(ev.method, ev.params, ev.seq);
  }
}

bool Chromium::Connection::Write(const std::string& message) {
  std::lock_guard lk(write_mu_);
  if (!to_browser_.Valid()) return false;
  // A browser that went away fails the write; it must not end a program that left SIGPIPE at
  // its default. The signal is held back on this thread and a SIGPIPE the write raised is taken.
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const char* p = message.data();
  size_t left = message.size() + 1;  // the NUL that ends it
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(to_browser_.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE && !was_pending) {
        const timespec now{};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

Result<json> Chromium::Connection::Call(std::string_view method, const json& params, std::string_view session,
                                        std::chrono::milliseconds deadline, std::stop_token stop) {
  if (!alive_) return Fail("webview: browser ended", base::kUnavailable);
  const int64_t id = NextID();
  json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  if (!session.empty()) msg["sessionId"] = session;
  auto slot = std::make_shared<Pending>();
  {
    std::lock_guard lk(mu_);
    if (reader_done_) return Fail("webview: browser ended", base::kUnavailable);
    pending_[id] = slot;
  }
  if (!Write(msg.dump(-1, ' ', false, json::error_handler_t::replace))) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return Fail("webview: browser ended", base::kUnavailable);
  }
  std::unique_lock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + deadline;
  const bool got = cv_.wait_until(lk, stop, until, [&] { return slot->done; });
  if (!got) {
    pending_.erase(id);
    if (stop.stop_requested()) return Fail("webview: " + std::string(method) + " canceled", base::kCanceled);
    return Fail("webview: " + std::string(method) + " timed out", base::kTimeout);
  }
  if (slot->reply.is_null()) return Fail("webview: browser ended", base::kUnavailable);
  if (auto err = slot->reply.find("error"); err != slot->reply.end()) {
    std::string text = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                           ? (*err)["message"].get<std::string>()
                           : "protocol error";
    return Fail("webview: " + text);
  }
  auto res = slot->reply.find("result");
  return res == slot->reply.end() ? json::object() : std::move(*res);
}

void Chromium::Connection::CallThen(std::string_view method, const json& params, std::string_view session,
                                    std::function<void(const json&)> then) {
  if (!alive_) return;
  const int64_t id = NextID();
  json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  if (!session.empty()) msg["sessionId"] = session;
  {
    std::lock_guard lk(mu_);
    if (reader_done_) return;
    auto slot = std::make_shared<Pending>();
    slot->then = std::move(then);
    pending_[id] = std::move(slot);
  }
  if (!Write(msg.dump(-1, ' ', false, json::error_handler_t::replace))) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  }
}

void Chromium::Connection::Send(std::string_view method, const json& params, std::string_view session) {
  if (!alive_) return;
  json msg = {{"id", NextID()}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  if (!session.empty()) msg["sessionId"] = session;
  (void)Write(msg.dump(-1, ' ', false, json::error_handler_t::replace));
}

int Chromium::Connection::Subscribe(std::string session, EventHandler handler) {
  std::lock_guard lk(mu_);
  const int id = ++next_sub_;
  subscribers_[id] = {std::move(session), std::make_shared<EventHandler>(std::move(handler))};
  return id;
}

void Chromium::Connection::Unsubscribe(int id) {
  std::lock_guard lk(mu_);
  subscribers_.erase(id);
}

void Chromium::Connection::Close() {
  if (reader_.joinable()) {
    if (alive_) Send("Browser.close", json::object(), "");
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kCloseGrace, [&] { return reader_done_; })) {
      lk.unlock();
      if (pid_t pid = pid_.load(); pid > 0) kill(-pid, SIGKILL);
    }
  }
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lk(write_mu_);
    to_browser_.Reset();
  }
  event_thread_.request_stop();
  urgent_thread_.request_stop();
  if (event_thread_.joinable()) event_thread_.join();
  if (urgent_thread_.joinable()) urgent_thread_.join();
}

// ---------------------------------------------------------------------------
// Chromium

Chromium::Chromium(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

Chromium::~Chromium() {
  if (conn_) conn_->Close();
}

Result<std::unique_ptr<Chromium>> Chromium::Launch(const LaunchOptions& o) {
  std::string exe = FindChromium(o.executable);
  if (exe.empty()) return Fail("webview: chromium is not installed", base::kNotFound);
  if (o.profile_dir.empty()) return Fail("webview: no profile folder", base::kInvalidArgument);
  std::error_code ec;
  std::filesystem::create_directories(o.profile_dir, ec);
  if (ec) return Fail("webview: create profile folder " + o.profile_dir + ": " + ec.message());
  chmod(o.profile_dir.c_str(), 0700);
  // Chromium's sandbox refuses to run as root; only then is it turned off, and said so.
  const bool root = geteuid() == 0;
  if (root && o.log) o.log("webview: running as root, chromium starts with --no-sandbox");
  if (Status st = QuietPreferences(o.profile_dir); !st && o.log) o.log(st.error().Message());
  auto conn = std::make_shared<Connection>(o.log);
  if (Status st = conn->Start(BrowserArgs(exe, o.profile_dir, root)); !st) return std::unexpected(st.error());
  std::unique_ptr<Chromium> c(new Chromium(conn));
  // Target events (titles, URLs, pop-ups, closed pages) arrive on the browser's own session.
  auto ok = conn->Call("Target.setDiscoverTargets", {{"discover", true}}, "", std::chrono::seconds(20), {});
  if (!ok) return std::unexpected(ok.error().Wrap("webview: start chromium"));
  return c;
}

Result<json> Chromium::Call(std::string_view method, const json& params, std::string_view session,
                            std::chrono::milliseconds deadline, std::stop_token stop) {
  return conn_->Call(method, params, session, deadline, std::move(stop));
}
void Chromium::Send(std::string_view method, const json& params, std::string_view session) {
  conn_->Send(method, params, session);
}
int Chromium::Subscribe(std::string session, EventHandler handler) {
  return conn_->Subscribe(std::move(session), std::move(handler));
}
void Chromium::Unsubscribe(int id) { conn_->Unsubscribe(id); }
pid_t Chromium::Pid() const { return conn_->Pid(); }
bool Chromium::Alive() const { return conn_->Alive(); }

Result<std::unique_ptr<WebView>> Chromium::NewView(const std::string& url, int width, int height) {
  auto impl = NewViewImpl(conn_, url, width, height);
  if (!impl) return std::unexpected(impl.error());
  return std::unique_ptr<WebView>(new WebView(std::move(*impl)));
}

}  // namespace kolu::webview
