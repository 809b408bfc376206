/*
 * Serves one sd-bus connection on a thread of its own. Open connects and creates an eventfd, and
 * Start launches the thread. The thread's Run loop drains Posted functions, lets sd_bus_process
 * dispatch, and sleeps in WaitForBus on both the bus fd and the eventfd. Post and the destructor
 * write to the eventfd to end that sleep, and the queue under mu is what other threads touch. On
 * stop the loop drains once more, calls on_stop and flushes; the destructor then closes the
 * connection.
 */
#include "platform/desktop/bus_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace kolu::desktop {
uint64_t MonotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

bool WaitForBus(sd_bus* bus, int wake_fd, bool* woken) {
  const int events = sd_bus_get_events(bus);
  uint64_t until = 0;
  int timeout_ms = -1;
  if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
    const uint64_t now = MonotonicUsec();
    // Rounded up so the wake is never early, 1500 µs left giving 2 ms, and capped at 60 s to fit
    // int; UINT64_MAX means sd-bus has no pending timeout, leaving poll at -1.
    timeout_ms = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60'000));
  }
  // If sd_bus_get_events fails, read readiness is watched instead.
  pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events < 0 ? POLLIN : events), 0}, {wake_fd, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return false;
  *woken = (fds[1].revents & POLLIN) != 0;
  return true;
}

struct BusLoop::Impl {
  sd_bus* bus = nullptr;
  base::UniqueFd wake;
  std::mutex mu;
  std::deque<std::function<void()>> queue;  // (mu)
  std::function<void()> on_stop;
  std::jthread thread;  // set once, by Start, before other threads post

  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        // The lock is dropped before fn runs, so fn may Post without deadlocking; items posted
        // meanwhile run in the same drain.
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }

  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      Drain();
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;  // the bus went away
      // A positive result means more may be ready, so it processes again before sleeping.
      if (r > 0) continue;
      bool woken = false;
      if (!WaitForBus(bus, wake.get(), &woken)) break;
      if (woken) {
        // The eventfd is nonblocking, and one read clears its count however many writes woke it.
        uint64_t n = 0;
        (void)!::read(wake.get(), &n, sizeof n);
      }
    }
    // Functions posted before the stop still run, then on_stop, then pending output is flushed
    // while the connection is open.
    Drain();
    if (on_stop) on_stop();
    sd_bus_flush(bus);
  }
};

BusLoop::BusLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void BusClose::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

Result<BusConnection> ConnectBus(BusKind kind, const std::string& address) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = kind == BusKind::kSession ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) {
      r = sd_bus_set_address(bus, address.c_str());
      // As a bus client it sends Hello and gets a unique name when started.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
      // A failed setup is released here; sd_bus_unref returns null, leaving bus null.
      if (r < 0) bus = sd_bus_unref(bus);
    }
  }
  if (r < 0) {
    // sd-bus returns negative errno values, hence -r.
    return Fail(std::string("desktop: connect to the ") + (kind == BusKind::kSession ? "session" : "system") +
                    " bus: " + std::strerror(-r),
                base::kUnavailable);
  }
  return BusConnection(bus);
}

Result<std::unique_ptr<BusLoop>> BusLoop::Open(BusKind kind, const std::string& address) {
  auto bus = ConnectBus(kind, address);
  if (!bus) return Fail(bus.error());
  auto impl = std::make_unique<Impl>();
  impl->bus = bus->release();
  impl->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::unique_ptr<BusLoop>(new BusLoop(std::move(impl)));
}

BusLoop::~BusLoop() {
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
    impl_->thread.join();
  }
  sd_bus_flush_close_unref(impl_->bus);
}

sd_bus* BusLoop::Bus() const { return impl_->bus; }

void BusLoop::Start(std::function<void()> on_stop) {
  impl_->on_stop = std::move(on_stop);
  Impl* raw = impl_.get();
  // A raw pointer is enough because the destructor joins the thread before impl_ is freed.
  impl_->thread = std::jthread([raw](std::stop_token st) { raw->Run(st); });
}

void BusLoop::Post(std::function<void()> fn) {
  // From the loop thread, fn runs before Post returns.
  if (OnLoopThread()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(std::move(fn));
  }
  uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
}

bool BusLoop::OnLoopThread() const {
  // Before Start the thread is not joinable, so this is false on every thread.
  return impl_->thread.joinable() && std::this_thread::get_id() == impl_->thread.get_id();
}

}  // namespace kolu::desktop
