/*
 * Serves logind's Manager interface on a bus driven by a BusLoop. Start exports an Inhibit method
 * and a PrepareForSleep signal and takes the login1 name. Each Inhibit call is recorded with the
 * read end of a fresh pipe, and the write end goes back to the caller. Inhibitors marks a lock
 * released once its read end sees a hang-up. OnInhibit runs on the loop's thread while Inhibitors
 * and PrepareForSleep are called from the test's thread, so locks_ is guarded by mu_.
 */
#include "platform/desktop/testing/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <future>

#include "platform/desktop/bus_loop.h"

namespace kolu::desktop::testing {
namespace {

constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kPath = "/org/freedesktop/login1";

}  // namespace

std::unique_ptr<FakeLogind> FakeLogind::Start(const std::string& address) {
  auto loop = BusLoop::Open(BusKind::kSystem, address);
  if (!loop) return nullptr;
  std::unique_ptr<FakeLogind> self(new FakeLogind());
  self->loop_ = std::move(*loop);
  // The vtable is static because sd-bus keeps the pointer for as long as the object is exported.
  // It is filled on first use and shared by every instance.
  static std::vector<sd_bus_vtable> vtable;
  if (vtable.empty()) {
    vtable = {SD_BUS_VTABLE_START(0),
              SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
              SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};
  }
  sd_bus* bus = self->loop_->Bus();
  if (sd_bus_add_object_vtable(bus, &self->slot_, kPath, kManager, vtable.data(), self.get()) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    return nullptr;
  }
  FakeLogind* raw = self.get();
  // The callback handed to Start releases the export slot on the loop's own thread.
  self->loop_->Start([raw] { raw->slot_ = sd_bus_slot_unref(raw->slot_); });
  return self;
}

FakeLogind::~FakeLogind() {
  // The loop goes first, so no Inhibit call can add to locks_ while the descriptors are being
  // closed.
  loop_.reset();
  for (auto& l : locks_) ::close(l.fd);
}

int FakeLogind::OnInhibit(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(data);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  int p[2];
  // O_CLOEXEC keeps both ends out of child processes. A child holding a copy of the write end
  // would keep the lock alive.
  if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
  {
    std::lock_guard lock(self->mu_);
    self->locks_.push_back({Inhibitor{what, who, why, mode, false}, p[0]});
  }
  // The message sends a copy; ours goes once it is out.
  r = sd_bus_reply_method_return(m, "h", p[1]);
  ::close(p[1]);
  return r;
}

std::vector<Inhibitor> FakeLogind::Inhibitors() {
  std::lock_guard lock(mu_);
  std::vector<Inhibitor> out;
  for (auto& l : locks_) {
    if (!l.info.released) {
      pollfd p{l.fd, POLLIN, 0};
      // A zero timeout makes the check non-blocking. Once every copy of the write end is closed,
      // the read end reports a hang-up, and the released flag then stays set for later calls.
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) l.info.released = true;
    }
    out.push_back(l.info);
  }
  return out;
}

void FakeLogind::PrepareForSleep(bool sleeping) {
  std::promise<void> sent;
  // The signal is emitted and flushed on the loop's thread, which owns the connection. Waiting on
  // the future keeps the captured reference to sent valid and returns only after the flush.
  loop_->Post([this, sleeping, &sent] {
    sd_bus_emit_signal(loop_->Bus(), kPath, kManager, "PrepareForSleep", "b", sleeping ? 1 : 0);
    sd_bus_flush(loop_->Bus());
    sent.set_value();
  });
  sent.get_future().wait();
}

}  // namespace kolu::desktop::testing
