/*
 * Implements the synchronous event bus. Bus::State holds every subscription behind one
 * shared_mutex. Subscribe and SubscribeAll store handlers under ids from one rising counter, which
 * fixes the delivery order. Publish copies the matching handler pointers and the panic handler
 * under a shared lock, then calls them after releasing it, so handlers may re-enter the bus.
 * Removers hold only a weak pointer to the state, so after the Bus is destroyed they find nothing
 * and return.
 */
#include "eventbus/eventbus.h"

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kolu::eventbus {

using HandlerRef = std::shared_ptr<const Handler>;

struct Bus::State {
  // Taken shared by Publish and TopicCount and exclusively by every change, so publishers on
  // several threads do not block each other.
  mutable std::shared_mutex mu;
  // Pre-incremented, so the first id is 1; topic and all-topic subscriptions share the counter, so
  // ids are unique across both maps.
  uint64_t next_id = 0;
  // Ordered by id, so delivery within a group follows subscription order.
  std::map<Topic, std::map<uint64_t, HandlerRef>, std::less<>> subs;
  std::map<uint64_t, HandlerRef> any_subs;
  // Held by shared pointer so Publish can copy it under the lock, and a later OnPanic cannot
  // destroy the function while a call is using it.
  std::shared_ptr<const PanicHandler> on_panic;
};

namespace {

Remover NoopRemover() {
  return [] {};
}

// Swallows every exception so one bad handler cannot stop the handlers after it; an empty or null
// handler is skipped without a call.
void CallHandlerSafe(const HandlerRef& handler, const Event& event,
                     const std::shared_ptr<const PanicHandler>& on_panic) {
  if (!handler || !*handler) return;
  try {
    (*handler)(event);
  } catch (...) {
    if (on_panic && *on_panic) {
      try {
        (*on_panic)(event.Topic, std::current_exception());
      } catch (...) {
        // A failing crash reporter must not stop delivery either.
      }
    }
  }
}

}  // namespace

Bus::Bus() : state_(std::make_shared<State>()) {}
Bus::~Bus() = default;

Remover Bus::Subscribe(std::string_view topic, Handler handler) {
  if (!handler) return NoopRemover();
  // Kept as a shared pointer so Publish copies reference counts, not std::function objects; a
  // handler removed during a Publish still runs for that Publish through its copy.
  auto ref = std::make_shared<const Handler>(std::move(handler));
  uint64_t id;
  {
    std::unique_lock lock(state_->mu);
    id = ++state_->next_id;
    auto it = state_->subs.find(topic);
    // Topic entries are created on first subscription and erased when their last handler goes, so
    // TopicCount counts only topics with handlers.
    if (it == state_->subs.end()) it = state_->subs.emplace(Topic(topic), std::map<uint64_t, HandlerRef>{}).first;
    it->second.emplace(id, std::move(ref));
  }
  std::weak_ptr<State> weak = state_;
  // The remover captures its own copy of the topic, since the caller's string_view may not outlive
  // the subscription; calling it twice erases a missing id and does nothing.
  return [weak, topic = Topic(topic), id] {
    auto state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mu);
    auto it = state->subs.find(topic);
    if (it == state->subs.end()) return;
    it->second.erase(id);
    if (it->second.empty()) state->subs.erase(it);
  };
}

Remover Bus::SubscribeAll(Handler handler) {
  if (!handler) return NoopRemover();
  auto ref = std::make_shared<const Handler>(std::move(handler));
  uint64_t id;
  {
    std::unique_lock lock(state_->mu);
    id = ++state_->next_id;
    state_->any_subs.emplace(id, std::move(ref));
  }
  std::weak_ptr<State> weak = state_;
  return [weak, id] {
    auto state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mu);
    state->any_subs.erase(id);
  };
}

// Example: 3 topic handlers and 2 all-topic handlers give n = 5, more than 4, so all five are
// copied into the vector; with n = 4 they go into the array and nothing is allocated.
void Bus::Publish(std::string_view topic, std::any payload) {
  // Up to four handlers are copied without allocating.
  std::array<HandlerRef, 4> small;
  std::vector<HandlerRef> large;
  size_t count = 0;
  std::shared_ptr<const PanicHandler> on_panic;
  {
    std::shared_lock lock(state_->mu);
    auto it = state_->subs.find(topic);
    size_t n = state_->any_subs.size() + (it != state_->subs.end() ? it->second.size() : 0);
    // With no handlers at all, no Event is built and the payload is dropped here.
    if (n == 0) return;
    if (n > small.size()) large.reserve(n);
    auto add = [&](const HandlerRef& h) {
      if (n > small.size()) {
        large.push_back(h);
      } else {
        small[count] = h;
      }
      ++count;
    };
    if (it != state_->subs.end()) {
      for (const auto& [id, h] : it->second) add(h);
    }
    for (const auto& [id, h] : state_->any_subs) add(h);
    on_panic = state_->on_panic;
  }
  // Built after the lock is released; every handler sees the same Event, with the payload moved in
  // rather than copied.
  const Event event{Topic(topic), std::move(payload)};
  // The vector is non-empty exactly when more than four handlers were found, because add fills
  // only one of the two stores for a given n.
  if (!large.empty()) {
    for (const auto& h : large) CallHandlerSafe(h, event, on_panic);
  } else {
    for (size_t i = 0; i < count; ++i) CallHandlerSafe(small[i], event, on_panic);
  }
}

void Bus::OnPanic(PanicHandler handler) {
  std::shared_ptr<const PanicHandler> ref;
  // An empty function leaves the pointer null, which clears the handler; CallHandlerSafe then
  // ignores failures without reporting them.
  if (handler) ref = std::make_shared<const PanicHandler>(std::move(handler));
  std::unique_lock lock(state_->mu);
  state_->on_panic = std::move(ref);
}

size_t Bus::TopicCount() const {
  std::shared_lock lock(state_->mu);
  return state_->subs.size();
}

}  // namespace kolu::eventbus
