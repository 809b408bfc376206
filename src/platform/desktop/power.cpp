#include "platform/desktop/power.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/unique_fd.h"
#include "platform/desktop/bus_loop.h"

namespace kolu::desktop {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kDelayWhy = "saving the session before sleep";
constexpr uint64_t kLogindTimeoutUsec = 5'000'000;

}  // namespace

struct PowerMonitor::Impl : std::enable_shared_from_this<Impl> {
  PowerOptions opts;
  PowerHandlers handlers;
  // Guards loop against its removal while other threads post to it.
  std::mutex mu;
  std::unique_ptr<BusLoop> loop;  // (mu) for its removal
  sd_bus_slot* sleep_slot = nullptr;
  sd_bus_slot* owner_slot = nullptr;
  // The loop's thread only.
  base::UniqueFd delay_lock;
  std::map<uint64_t, std::string> wanted;   // keep-awake requests not yet ended, with their reason
  std::map<uint64_t, base::UniqueFd> held;  // keep-awake locks by request
  // Asked for and not answered: the call's generation (a newer logind's call supersedes an
  // older one) and whether the request ended before the answer.
  struct Pending {
    uint64_t call = 0;
    bool released = false;
  };
  std::map<uint64_t, Pending> pending;
  uint64_t next_call = 1;
  uint64_t delay_call = 0;  // the delay lock's newest call
  uint64_t next_request = 1;
  std::atomic<int> held_count{0};

  struct Call {
    Impl* self;
    uint64_t request;  // 0: the delay lock
    uint64_t call;
  };

  static int OnInhibit(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* call = static_cast<Call*>(data);
    Impl* self = call->self;
    uint64_t request = call->request;
    base::UniqueFd fd;
    int raw = -1;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "h", &raw) >= 0) {
      fd = base::UniqueFd(::fcntl(raw, F_DUPFD_CLOEXEC, 3));
    }
    if (request == 0) {
      if (call->call == self->delay_call) self->delay_lock = std::move(fd);
      return 0;
    }
    auto it = self->pending.find(request);
    if (it == self->pending.end() || it->second.call != call->call) return 0;
    bool released = it->second.released;
    self->pending.erase(it);
    if (released || !fd.Valid()) return 0;  // a lock released before it came closes here
    self->held[request] = std::move(fd);
    self->held_count.store(static_cast<int>(self->held.size()));
    return 0;
  }

  void Inhibit(const char* what, const std::string& why, const char* mode, uint64_t request) {
    auto* call = new Call{this, request, next_call++};
    if (request != 0) {
      pending[request] = {call->call, false};
    } else {
      delay_call = call->call;
    }
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(loop->Bus(), &slot, kLogind, kLogindPath, kManager, "Inhibit", OnInhibit, call, "ssss",
                                 what, opts.who.c_str(), why.c_str(), mode) < 0) {
      delete call;
      if (request != 0) pending.erase(request);
      return;
    }
    // The call's record goes with its slot: answered, or dropped with the connection.
    sd_bus_slot_set_destroy_callback(slot, [](void* d) { delete static_cast<Call*>(d); });
    // Floating, the bus holds the slot; our own reference goes, or the slot outlives the bus.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  }

  void Release(uint64_t request) {
    wanted.erase(request);
    if (auto it = pending.find(request); it != pending.end()) {
      it->second.released = true;
      return;
    }
    held.erase(request);
    held_count.store(static_cast<int>(held.size()));
  }

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (loop) loop->Post(std::move(fn));
  }

  // logind started after us or restarted: its locks are new, so the delay lock and every
  // keep-awake lock still wanted are asked for again; one that left took its locks with it.
  static int OnOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::strcmp(name, kLogind) != 0) return 0;
    self->delay_lock.Reset();
    self->held.clear();
    self->held_count.store(0);
    if (new_owner == nullptr || *new_owner == '\0') return 0;
    self->Inhibit("sleep", kDelayWhy, "delay", 0);
    for (const auto& [request, why] : self->wanted) self->Inhibit("sleep:idle", why, "block", request);
    return 0;
  }

  static int OnPrepareForSleep(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    if (sleeping) {
      if (self->handlers.suspending) self->handlers.suspending();
      // Saved: the machine may go.
      self->delay_lock.Reset();
    } else {
      if (self->handlers.resumed) self->handlers.resumed();
      self->Inhibit("sleep", kDelayWhy, "delay", 0);
    }
    return 0;
  }
};

PowerMonitor::PowerMonitor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PowerMonitor>> PowerMonitor::Start(PowerOptions options, PowerHandlers handlers) {
  auto loop = BusLoop::Open(BusKind::kSystem, options.bus_address);
  if (!loop) return std::unexpected(loop.error());
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  impl->handlers = std::move(handlers);
  impl->loop = std::move(*loop);
  sd_bus* bus = impl->loop->Bus();
  sd_bus_set_method_call_timeout(bus, kLogindTimeoutUsec);
  int r = sd_bus_match_signal_async(bus, &impl->sleep_slot, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                    Impl::OnPrepareForSleep, nullptr, impl.get());
  if (r >= 0)
    r = sd_bus_match_signal_async(bus, &impl->owner_slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameOwnerChanged", Impl::OnOwnerChanged, nullptr,
                                  impl.get());
  if (r < 0) return Fail(std::string("desktop: power events: ") + std::strerror(-r), base::kUnavailable);
  Impl* raw = impl.get();
  impl->loop->Start([raw] {
    raw->sleep_slot = sd_bus_slot_unref(raw->sleep_slot);
    raw->owner_slot = sd_bus_slot_unref(raw->owner_slot);
    raw->held.clear();
    raw->delay_lock.Reset();
  });
  impl->Post([raw] { raw->Inhibit("sleep", kDelayWhy, "delay", 0); });
  return std::unique_ptr<PowerMonitor>(new PowerMonitor(std::move(impl)));
}

PowerMonitor::~PowerMonitor() {
  std::unique_ptr<BusLoop> loop;
  {
    std::lock_guard lock(impl_->mu);
    loop = std::move(impl_->loop);
  }
  // Joins the thread, which releases every lock; pending calls go with the connection.
  loop.reset();
}

std::function<void()> PowerMonitor::KeepAwake(const std::string& why) {
  std::weak_ptr<Impl> weak = impl_;
  auto request = std::make_shared<std::atomic<uint64_t>>(0);
  impl_->Post([raw = impl_.get(), why, request] {
    uint64_t id = raw->next_request++;
    request->store(id);
    raw->wanted[id] = why;
    raw->Inhibit("sleep:idle", why, "block", id);
  });
  auto done = std::make_shared<std::once_flag>();
  return [weak, request, done] {
    std::call_once(*done, [&] {
      if (auto self = weak.lock()) self->Post([raw = self.get(), request] { raw->Release(request->load()); });
    });
  };
}

int PowerMonitor::HeldLocks() const { return impl_->held_count.load(); }

}  // namespace kolu::desktop
