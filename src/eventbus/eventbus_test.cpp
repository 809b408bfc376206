/*
 * Exercises the Bus publish/subscribe contract through its public calls only. Per-topic handlers
 * run in subscription order before all-topic handlers, and a throwing handler is reported through
 * OnPanic without stopping delivery. The Remover returned by each Subscribe can be called more
 * than once, never removes a later subscription and may outlive the bus. Handlers may re-enter the
 * bus during a Publish, and concurrent publishers lose no calls. Each test builds its own Bus, so
 * no state is shared between tests.
 */
#include "eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kolu::eventbus {
namespace {

TEST(Bus, TopicHandlersBeforeAllTopicHandlers) {
  Bus bus;
  std::vector<std::string> calls;
  // The all-topic handler is subscribed first, yet the expected order shows it runs after every
  // handler of "x". It also runs for "other", which has no topic handler of its own.
  auto r1 = bus.SubscribeAll([&](const Event& e) { calls.push_back("all:" + e.Topic); });
  auto r2 = bus.Subscribe("x", [&](const Event& e) { calls.push_back("x1:" + std::any_cast<std::string>(e.Payload)); });
  auto r3 = bus.Subscribe("x", [&](const Event&) { calls.push_back("x2"); });
  bus.Publish("x", std::string("p"));
  bus.Publish("other");
  EXPECT_EQ(calls, (std::vector<std::string>{"x1:p", "x2", "all:x", "all:other"}));
}

TEST(Bus, PublishWithoutSubscribersDoesNothing) {
  Bus bus;
  // TopicCount counts topics that have subscribers; publishing to an unknown topic creates none.
  bus.Publish(kWorkspacesChanged, 42);
  EXPECT_EQ(bus.TopicCount(), 0u);
}

TEST(Bus, ThrowingHandlerDoesNotStopOthers) {
  Bus bus;
  std::vector<std::string> seen;
  std::string panic_topic;
  std::string panic_what;
  // The hook gets the topic and the caught exception as an exception_ptr; rethrowing it here
  // recovers the message.
  bus.OnPanic([&](const Topic& t, std::exception_ptr ex) {
    panic_topic = t;
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      panic_what = e.what();
    }
  });
  auto a = bus.Subscribe("t", [&](const Event&) { seen.push_back("a"); });
  auto b = bus.Subscribe("t", [&](const Event&) { throw std::runtime_error("boom"); });
  auto c = bus.Subscribe("t", [&](const Event&) { seen.push_back("c"); });
  // d stays subscribed for the second half of the test, which is why "all" also ends the second
  // expected list.
  auto d = bus.SubscribeAll([&](const Event&) { seen.push_back("all"); });
  EXPECT_NO_THROW(bus.Publish("t"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "all"}));
  EXPECT_EQ(panic_topic, "t");
  EXPECT_EQ(panic_what, "boom");

  // Without OnPanic, and with a non-exception throw, delivery still goes on.
  bus.OnPanic(nullptr);
  seen.clear();
  // Throwing an int rather than a std::exception, with no hook set, checks that the bus catches
  // anything.
  auto e = bus.Subscribe("u", [](const Event&) { throw 7; });
  auto f = bus.Subscribe("u", [&](const Event&) { seen.push_back("f"); });
  EXPECT_NO_THROW(bus.Publish("u"));
  EXPECT_EQ(seen, (std::vector<std::string>{"f", "all"}));
}

TEST(Bus, RemoversAreIdempotentAndDropEmptyTopics) {
  Bus bus;
  int hits = 0;
  auto r1 = bus.Subscribe("t", [&](const Event&) { ++hits; });
  auto r2 = bus.Subscribe("t", [&](const Event&) { ++hits; });
  auto all = bus.SubscribeAll([&](const Event&) { ++hits; });
  // Only topic "t" counts; the all-topic subscription does not.
  EXPECT_EQ(bus.TopicCount(), 1u);
  r1();
  // A second call to the same remover does nothing, and "t" still has r2.
  r1();
  EXPECT_EQ(bus.TopicCount(), 1u);
  r2();
  // Removing the last handler of a topic drops the topic.
  EXPECT_EQ(bus.TopicCount(), 0u);
  r2();
  all();
  all();
  bus.Publish("t");
  EXPECT_EQ(hits, 0);

  // A removed id is never reused: a new subscription is not removed by an old remover.
  auto r3 = bus.Subscribe("t", [&](const Event&) { ++hits; });
  // r1 and r2 refer to removed ids. Since ids are not reused, these calls leave r3 in place and
  // the publish adds exactly one hit.
  r1();
  r2();
  bus.Publish("t");
  EXPECT_EQ(hits, 1);
}

TEST(Bus, EmptyHandlerRegistersNothing) {
  Bus bus;
  // An empty std::function registers nothing, yet the returned removers can still be called
  // without effect.
  auto r = bus.Subscribe("t", Handler{});
  auto ra = bus.SubscribeAll(Handler{});
  EXPECT_EQ(bus.TopicCount(), 0u);
  r();
  ra();
  bus.Publish("t");
}

TEST(Bus, RemoverOutlivingBusIsHarmless) {
  Remover r;
  {
    Bus bus;
    r = bus.Subscribe("t", [](const Event&) {});
  }
  // The bus is gone, so this remover must find nothing to remove.
  r();
}

TEST(Bus, HandlerMaySubscribePublishAndUnsubscribeReentrantly) {
  Bus bus;
  std::vector<std::string> seen;
  Remover self;
  Remover late;
  // During one delivery of "outer", this handler subscribes another "outer" handler, publishes
  // "inner" nested inside the delivery, and removes itself.
  self = bus.Subscribe("outer", [&](const Event&) {
    seen.push_back("outer");
    late = bus.Subscribe("outer", [&](const Event&) { seen.push_back("late"); });
    bus.Publish("inner");
    self();
  });
  auto inner = bus.Subscribe("inner", [&](const Event&) { seen.push_back("inner"); });
  bus.Publish("outer");
  // The handler added during the publish was not called for it.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
  seen.clear();
  // self is gone and late is in place, so only "late" runs.
  bus.Publish("outer");
  EXPECT_EQ(seen, (std::vector<std::string>{"late"}));
}

TEST(Bus, ManyHandlersAndConcurrentPublishers) {
  Bus bus;
  std::atomic<int> hits{0};
  std::vector<Remover> removers;
  for (int i = 0; i < 10; ++i) removers.push_back(bus.Subscribe("t", [&](const Event&) { ++hits; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) bus.Publish("t", i);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 1000 publishes × 10 handlers sharing one atomic counter = 40000 calls.
  EXPECT_EQ(hits.load(), 4 * 1000 * 10);
}

TEST(Bus, PerThreadOrderIsKept) {
  Bus bus;
  std::vector<int> got;
  auto r = bus.Subscribe("n", [&](const Event& e) { got.push_back(std::any_cast<int>(e.Payload)); });
  for (int i = 0; i < 100; ++i) bus.Publish("n", i);
  ASSERT_EQ(got.size(), 100u);
  // Within one thread, the handler sees payloads in publish order.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace kolu::eventbus
