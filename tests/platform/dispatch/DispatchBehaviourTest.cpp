// One table of dispatch behaviour, run over both runtimes: the simulated one
// in virtual time and the real one with short real delays. Exact times are
// checked in virtual time only; on the real runtime a test checks what that
// runtime promises whatever the machine's load: every task runs, none before
// it is due, and in the order it is due.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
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
  /// Simulated time is exact; a real deadline is never met early, and may be
  /// met as late as the machine's load makes it.
  void expectAt(Duration actual, Duration expected, const std::string& what) {
    if constexpr (Driver::exactTime) {
      EXPECT_EQ(actual, expected) << what;
    } else {
      EXPECT_GE(actual, expected) << what;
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
  struct Case {
    const char* name;
    Duration delay;
    bool viaAsync = false;
  };
  const Case cases[] = {{"c", 3 * U},
                        {"a1", U},
                        {"b", 2 * U},
                        {"a2", U},
                        {"zero", Duration::zero()},
                        {"negative", -U},
                        {"async", Duration::zero(), true}};
  // Each task's due time lies between the clock read just before and just
  // after its submission; on a loaded machine the two may lie far apart.
  struct Due {
    Duration earliest, latest;
    std::size_t submitted;
  };
  std::map<std::string, Due> due;
  for (const auto& c : cases) {
    const Duration before = this->now();
    auto task = [this, name = c.name] { this->record(name); };
    if (c.viaAsync) {
      this->queue->async(task);
    } else {
      this->queue->asyncAfter(c.delay, task);
    }
    const Duration step = std::max(c.delay, Duration::zero());
    const std::size_t submitted = due.size();
    due[c.name] = Due{before + step, this->now() + step, submitted};
  }

  ASSERT_TRUE(this->waitForEvents(std::size(cases)));
  const auto events = this->events();
  const auto times = this->times();
  if constexpr (TypeParam::exactTime) {
    EXPECT_EQ(events, (Events{"zero", "negative", "async", "a1", "a2", "b", "c"}));
  }
  ASSERT_EQ(std::set<std::string>(events.begin(), events.end()).size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Due& d = due.at(events[i]);
    this->expectAt(times[i], d.earliest, events[i]);
    // No task that ran later was surely due first, or surely due at the
    // same time and submitted first.
    for (std::size_t j = i + 1; j < events.size(); ++j) {
      const Due& e = due.at(events[j]);
      const bool dueFirst = e.latest < d.earliest || (e.submitted < d.submitted && e.latest <= d.earliest);
      EXPECT_FALSE(dueFirst) << events[j] << " was due first but ran after " << events[i];
    }
  }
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
  // The first tick suspends the timer itself: no second tick can come first,
  // however late the test's thread runs.
  std::shared_ptr<DispatchTimer> timer;
  timer = makeTimer(this->runtime(), this->queue, U, [this, &timer] {
    this->record("tick");
    if (this->driver.recorder().size() == 1) timer->suspend();
  });
  const Duration t1 = this->now();
  timer->resume();
  ASSERT_TRUE(this->waitForEvents(1));
  this->driver.flush(*this->queue);
  EXPECT_TRUE(timer->isSuspended());

  this->driver.runFor(U * 5 / 2);  // misses the deadlines t1 + 2U and t1 + 3U
  EXPECT_EQ(this->events().size(), 1u);

  const Duration resumedAt = this->now();
  timer->resume();
  ASSERT_TRUE(this->waitForEvents(4));
  this->queue->sync([&] { timer->cancel(); });
  const auto times = this->times();
  // One catch-up tick for all the missed deadlines, at once (t1 + 3.5 U in
  // virtual time)...
  this->expectAt(times[1], resumedAt, "catch-up tick");
  if constexpr (TypeParam::exactTime) {
    EXPECT_EQ(resumedAt, t1 + 7 * U / 2);
  }
  // ...then the ticks stay on the grid laid at the first resume: never a
  // second catch-up before it.
  this->expectAt(times[2], t1 + 4 * U, "first tick after the catch-up");
  this->expectAt(times[3], t1 + 5 * U, "second tick after the catch-up");
}

TYPED_TEST(DispatchBehaviour, TimerCancelIsFinal) {
  const auto U = this->U;
  auto timer = makeTimer(this->runtime(), this->queue, U, [this] { this->record("tick"); });
  // On the timer's queue: no tick can run between the two, however late.
  this->queue->sync([&] {
    timer->resume();
    timer->cancel();
  });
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
  this->queue->sync([&] {
    timer.reset();
    this->record("destroyed");
  });
  this->driver.runFor(3 * U);
  // The test's thread may come late, after more ticks; none comes after.
  const auto events = this->events();
  EXPECT_EQ(events.back(), "destroyed");
  if constexpr (TypeParam::exactTime) {
    EXPECT_EQ(events, (Events{"tick", "destroyed"}));
  }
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
  const auto delayed = std::find(events.begin(), events.end(), "delayed");
  ASSERT_NE(delayed, events.end());
  this->expectAt(this->times()[delayed - events.begin()], t0 + U, "delayed");
  // In virtual time the tasks for now all run before the delayed one; on
  // real threads that holds only if they happen to finish within U.
  if constexpr (TypeParam::exactTime) {
    EXPECT_EQ(events.back(), "delayed");
  }
}

}  // namespace
}  // namespace veltrana::platform::testing
