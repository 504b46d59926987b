// One table of dispatch behaviour, run over both runtimes: the simulated one
// in virtual time and the real one with short real delays.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RuntimeDrivers.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchTimer.h"
#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform::testing {
namespace {

using Events = std::vector<std::string>;

template <class Driver>
class DispatchBehaviour : public ::testing::Test {
 protected:
  static constexpr Duration U = Driver::unit;

  DispatchRuntime& runtime() { return driver.runtime(); }
  Duration now() { return runtime().clock().uptime(); }
  void record(std::string event) { driver.recorder().add(std::move(event)); }
  Events events() { return driver.recorder().events(); }
  std::vector<Duration> times() { return driver.recorder().times(); }
  bool waitForEvents(std::size_t count) {
    return driver.runUntil([&] { return driver.recorder().size() >= count; });
  }
  /// Simulated time is exact; a real deadline is never met early and only a
  /// little late.
  void expectAt(Duration actual, Duration expected, const std::string& what) {
    if constexpr (Driver::exactTime) {
      EXPECT_EQ(actual, expected) << what;
    } else {
      EXPECT_GE(actual, expected) << what;
      EXPECT_LT(actual, expected + Driver::slack) << what;
    }
  }

  Driver driver;
  std::shared_ptr<DispatchQueue> queue = runtime().makeSerialQueue("test.serial");
  std::shared_ptr<DispatchQueue> other = runtime().makeSerialQueue("test.other");
  std::shared_ptr<DispatchQueue> global = runtime().makeConcurrentQueue("test.global");
};

struct DriverNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SimulatedDriver> ? "Simulated" : "Real";
  }
};
using Drivers = ::testing::Types<SimulatedDriver, RealDriver>;
TYPED_TEST_SUITE(DispatchBehaviour, Drivers, DriverNames);

TYPED_TEST(DispatchBehaviour, SerialQueuesRunOneTaskAtATimeInSubmissionOrder) {
  Events expected;
  auto main = this->runtime().makeMainQueue("test.main");
  for (auto& q : {this->queue, main}) {
    auto inside = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 200; ++i) {
      std::string event = q->label() + " " + std::to_string(i);
      expected.push_back(event);
      q->async([this, inside, event] {
        if (inside->fetch_add(1) != 0) this->record("overlap");
        this->record(event);
        inside->fetch_sub(1);
      });
    }
    ASSERT_TRUE(this->waitForEvents(expected.size()));
  }
  EXPECT_EQ(this->events(), expected);
}

TYPED_TEST(DispatchBehaviour, DelayedTasksRunByDueTimeThenSubmissionOrder) {
  const auto U = this->U;
  const Duration t0 = this->now();
  struct Case {
    const char* name;
    Duration delay;
  };
  const Case cases[] = {{"c", 3 * U},    {"a1", U}, {"b", 2 * U}, {"a2", U}, {"zero", Duration::zero()},
                        {"negative", -U}};
  for (const auto& c : cases) this->queue->asyncAfter(c.delay, [this, name = c.name] { this->record(name); });
  this->queue->async([this] { this->record("async"); });

  ASSERT_TRUE(this->waitForEvents(7));
  EXPECT_EQ(this->events(), (Events{"zero", "negative", "async", "a1", "a2", "b", "c"}));
  const auto times = this->times();
  for (std::size_t i = 0; i < 3; ++i) this->expectAt(times[i], t0, this->events()[i]);
  this->expectAt(times[3], t0 + U, "a1");
  this->expectAt(times[4], t0 + U, "a2");
  this->expectAt(times[5], t0 + 2 * U, "b");
  this->expectAt(times[6], t0 + 3 * U, "c");
}

TYPED_TEST(DispatchBehaviour, AnEndlessDelayNeverComesDueAndHoldsUpNothing) {
  this->driver.runFor(this->U);  // "now" is past zero, where "now + delay" could overflow
  this->queue->asyncAfter(Duration::max(), [this] { this->record("never"); });
  this->queue->asyncAfter(this->U, [this] { this->record("later"); });
  ASSERT_TRUE(this->waitForEvents(1));
  this->driver.runFor(2 * this->U);
  EXPECT_EQ(this->events(), Events{"later"});
}

TYPED_TEST(DispatchBehaviour, SyncRunsAfterEarlierTasksAndReturnsWhenDone) {
  this->queue->async([this] { this->record("earlier"); });
  int value = 0;
  this->queue->sync([&] {
    this->record("sync");
    value = 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(this->events(), (Events{"earlier", "sync"}));
}

TYPED_TEST(DispatchBehaviour, SyncPassesTheTasksExceptionToTheCaller) {
  for (auto& q : {this->queue, this->global}) {
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error) << q->label();
    q->sync([this, q] { this->record(q->label() + " still works"); });
  }
  EXPECT_EQ(this->events(), (Events{"test.serial still works", "test.global still works"}));
}

TYPED_TEST(DispatchBehaviour, SyncOntoTheCurrentSerialQueueThrowsInsteadOfDeadlocking) {
  auto q = this->queue;
  auto r = this->other;
  auto g = this->global;
  auto attempt = [this](const std::string& name, const std::shared_ptr<DispatchQueue>& target) {
    try {
      target->sync([] {});
      this->record(name + " ran");
    } catch (const std::logic_error&) {
      this->record(name + " threw");
    }
  };
  q->async([=] {
    attempt("same queue", q);
    r->sync([=] { attempt("through a nested sync", q); });
    attempt("other queue", r);
    g->async([=] { attempt("concurrent queue", g); });
  });
  ASSERT_TRUE(this->waitForEvents(4));
  EXPECT_EQ(this->events(), (Events{"same queue threw", "through a nested sync threw", "other queue ran",
                                    "concurrent queue ran"}));
}

TYPED_TEST(DispatchBehaviour, IsCurrentHoldsOnlyInsideTheQueuesTasks) {
  auto q = this->queue;
  auto r = this->other;
  auto state = [=](const char* where) {
    return std::string(where) + ": q " + (q->isCurrent() ? "yes" : "no") + ", r " +
           (r->isCurrent() ? "yes" : "no");
  };
  EXPECT_EQ(state("outside"), "outside: q no, r no");
  q->async([=, this] {
    this->record(state("in q"));
    r->sync([=, this] { this->record(state("in r.sync from q")); });
    this->record(state("back in q"));
  });
  ASSERT_TRUE(this->waitForEvents(3));
  EXPECT_EQ(this->events(),
            (Events{"in q: q yes, r no", "in r.sync from q: q yes, r yes", "back in q: q yes, r no"}));
}

TYPED_TEST(DispatchBehaviour, GroupNotifyAtZeroIsSubmittedAtOnce) {
  DispatchGroup group;
  group.notify(this->queue, [this] { this->record("notified"); });
  ASSERT_TRUE(this->waitForEvents(1));
  EXPECT_EQ(group.count(), 0);
}

TYPED_TEST(DispatchBehaviour, GroupNotifyWaitsUntilTheCountNextReachesZero) {
  DispatchGroup group;
  group.enter();
  group.enter();
  group.notify(this->queue, [this] { this->record("notified"); });
  this->driver.flush(*this->queue);
  EXPECT_TRUE(this->events().empty());
  EXPECT_TRUE(group.leave());
  this->driver.flush(*this->queue);
  EXPECT_TRUE(this->events().empty());
  EXPECT_TRUE(group.leave());
  ASSERT_TRUE(this->waitForEvents(1));
  // The block was handed over once: a later round does not bring it back.
  group.enter();
  EXPECT_TRUE(group.leave());
  this->driver.flush(*this->queue);
  EXPECT_EQ(this->events(), Events{"notified"});
}

TYPED_TEST(DispatchBehaviour, LeaveBelowZeroIsRefusedAndLeavesTheCountIntact) {
  DispatchGroup group;
  EXPECT_FALSE(group.leave());
  EXPECT_EQ(group.count(), 0);
  // Had the count gone to -1, this enter would bring it to 0 and the notify
  // below would run at once.
  group.enter();
  group.notify(this->queue, [this] { this->record("notified"); });
  this->driver.flush(*this->queue);
  EXPECT_TRUE(this->events().empty());
  EXPECT_TRUE(group.leave());
  ASSERT_TRUE(this->waitForEvents(1));
  EXPECT_FALSE(group.leave());
  EXPECT_EQ(group.count(), 0);
}

TYPED_TEST(DispatchBehaviour, GroupCountsWorkLeftFromManyTasks) {
  auto group = std::make_shared<DispatchGroup>();
  constexpr int n = 64;
  for (int i = 0; i < n; ++i) group->enter();
  group->notify(this->queue, [this] { this->record("notified"); });
  auto refused = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i)
    this->global->async([group, refused] {
      if (!group->leave()) ++*refused;
    });
  ASSERT_TRUE(this->waitForEvents(1));
  this->driver.flush(*this->queue);
  EXPECT_EQ(this->events(), Events{"notified"});
  EXPECT_EQ(refused->load(), 0);
  EXPECT_EQ(group->count(), 0);
}

TYPED_TEST(DispatchBehaviour, TimerFiresOneIntervalAfterResumeThenOnAStrictGrid) {
  const auto U = this->U;
  auto timer = makeTimer(this->runtime(), this->queue, U, [this] { this->record("tick"); });
  EXPECT_TRUE(timer->isSuspended());
  this->driver.runFor(2 * U);  // made suspended: nothing fires
  EXPECT_TRUE(this->events().empty());

  const Duration t1 = this->now();
  timer->resume();
  ASSERT_TRUE(this->waitForEvents(3));
  this->queue->sync([&] { timer.reset(); });
  const auto times = this->times();
  for (int k = 0; k < 3; ++k) this->expectAt(times[k], t1 + (k + 1) * U, "tick " + std::to_string(k + 1));
}

TYPED_TEST(DispatchBehaviour, TimerSuspendStopsFiresAndResumeCatchesUpOnceThenKeepsTheGrid) {
  const auto U = this->U;
  auto timer = makeTimer(this->runtime(), this->queue, U, [this] { this->record("tick"); });
  const Duration t1 = this->now();
  timer->resume();
  ASSERT_TRUE(this->waitForEvents(1));
  this->queue->sync([&] { timer->suspend(); });  // on the queue: no tick in flight
  EXPECT_TRUE(timer->isSuspended());

  this->driver.runFor(U * 5 / 2);  // misses the deadlines t1 + 2U and t1 + 3U
  EXPECT_EQ(this->events().size(), 1u);

  const Duration resumedAt = this->now();
  timer->resume();
  ASSERT_TRUE(this->waitForEvents(4));
  this->queue->sync([&] { timer->cancel(); });
  const auto times = this->times();
  // One catch-up tick for all the missed deadlines, at once...
  this->expectAt(times[1], resumedAt, "catch-up tick");
  // ...then the ticks stay on the grid laid at the first resume.
  const auto nextGridPoint = t1 + ((times[1] - t1) / U + 1) * U;
  this->expectAt(times[2], nextGridPoint, "first tick after the catch-up");
  this->expectAt(times[3], nextGridPoint + U, "second tick after the catch-up");
  if constexpr (TypeParam::exactTime) {
    EXPECT_EQ(times[1], t1 + 7 * U / 2);
    EXPECT_EQ(times[2], t1 + 4 * U);
  }
}

TYPED_TEST(DispatchBehaviour, TimerCancelIsFinal) {
  const auto U = this->U;
  auto timer = makeTimer(this->runtime(), this->queue, U, [this] { this->record("tick"); });
  timer->resume();
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  timer->suspend();
  timer->resume();
  this->driver.runFor(3 * U);
  EXPECT_TRUE(this->events().empty());
  EXPECT_TRUE(timer->isCancelled());
}

TYPED_TEST(DispatchBehaviour, DestroyingATimerCancelsIt) {
  const auto U = this->U;
  auto timer = makeTimer(this->runtime(), this->queue, U, [this] { this->record("tick"); });
  timer->resume();
  ASSERT_TRUE(this->waitForEvents(1));
  this->queue->sync([&] { timer.reset(); });
  this->driver.runFor(3 * U);
  EXPECT_EQ(this->events(), Events{"tick"});
}

TYPED_TEST(DispatchBehaviour, GlobalQueueRunsEveryTaskAndDelayedOnes) {
  const auto U = this->U;
  const Duration t0 = this->now();
  this->global->asyncAfter(U, [this] { this->record("delayed"); });
  constexpr int n = 100;
  for (int i = 0; i < n; ++i) this->global->async([this] { this->record("task"); });
  ASSERT_TRUE(this->waitForEvents(n + 1));
  auto events = this->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "task"), n);
  EXPECT_EQ(events.back(), "delayed");
  EXPECT_GE(this->times().back(), t0 + U);
}

}  // namespace
}  // namespace veltrana::platform::testing
