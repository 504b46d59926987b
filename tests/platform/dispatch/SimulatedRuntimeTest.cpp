// What only the simulated runtime offers: virtual time that moves when, and
// only as far as, the test says, and runs that repeat exactly.

#include "veltrana/platform/dispatch/SimulatedRuntime.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/EnvironmentInternals.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchTimer.h"
#include "support/SimulatedWorld.h"
#include "veltrana/platform/Environment.h"

namespace veltrana::platform {
namespace {

using std::chrono::seconds;
using Events = std::vector<std::string>;

// Fixture on one simulated runtime with one serial queue; record() stamps each event with the
// runtime's elapsed time in whole milliseconds, so every expectation below reads as "name@ms".
class SimulatedRuntimeTest : public ::testing::Test {
 protected:
  void record(const std::string& name) {
    // Dividing by one millisecond gives an integer count, so elapsed 1.5 s yields "x@1500".
    events.push_back(name + "@" + std::to_string(runtime.elapsed() / std::chrono::milliseconds(1)));
  }

  // Declared before queue on purpose: members are built in declaration order, and queue's
  // initializer calls runtime.
  SimulatedRuntime runtime;
  std::shared_ptr<DispatchQueue> queue = runtime.makeSerialQueue("q");
  Events events;
};

TEST_F(SimulatedRuntimeTest, RunUntilIdleRunsWorkDueNowWithoutMovingTime) {
  queue->async([this] {
    record("a");
    queue->async([this] { record("b, submitted by a"); });
    queue->asyncAfter(seconds(1), [this] { record("later"); });
  });
  // Two tasks run, a and the b it submitted, because b is due now; "later" is due at 1 s and stays
  // pending, hence pendingTasks() is 1 and the clock has not moved.
  EXPECT_EQ(runtime.runUntilIdle(), 2u);
  EXPECT_EQ(events, (Events{"a@0", "b, submitted by a@0"}));
  EXPECT_EQ(runtime.elapsed(), Duration::zero());
  EXPECT_EQ(runtime.pendingTasks(), 1u);
}

TEST_F(SimulatedRuntimeTest, AdvanceRunsTasksAtTheirDueTimesAndEndsAtTheTarget) {
  queue->asyncAfter(seconds(1), [this] {
    record("x");
    queue->asyncAfter(seconds(1), [this] { record("y, submitted by x"); });
  });
  queue->asyncAfter(seconds(5), [this] { record("z"); });
  // x runs at 1 s and submits y, due at 1 + 1 = 2 s, which still falls inside the 3 s step; z at 5
  // s stays pending, so the count is 2.
  EXPECT_EQ(runtime.advance(seconds(3)), 2u);
  EXPECT_EQ(events, (Events{"x@1000", "y, submitted by x@2000"}));
  EXPECT_EQ(runtime.elapsed(), seconds(3));
  // A task due exactly at the end of the step runs in it.
  EXPECT_EQ(runtime.advance(seconds(2)), 1u);
  EXPECT_EQ(events.back(), "z@5000");
  EXPECT_EQ(runtime.elapsed(), seconds(5));
  // With nothing due, advance still moves the clock the whole step: 5 s + 10 s = 15 s.
  EXPECT_EQ(runtime.advance(seconds(10)), 0u);
  EXPECT_EQ(runtime.elapsed(), seconds(15));
}

TEST_F(SimulatedRuntimeTest, RunUntilStopsAtThePredicateOrAtTheLimit) {
  for (int i = 1; i <= 3; ++i) queue->asyncAfter(seconds(i), [this, i] { record(std::to_string(i)); });

  // Already true: nothing runs, time stays.
  EXPECT_TRUE(runtime.runUntil([] { return true; }, seconds(10)));
  EXPECT_EQ(runtime.elapsed(), Duration::zero());

  // runUntil stops right after the second task makes the predicate true, so the clock ends at 2 s,
  // not at the 10 s limit.
  EXPECT_TRUE(runtime.runUntil([this] { return events.size() == 2; }, seconds(10)));
  EXPECT_EQ(events, (Events{"1@1000", "2@2000"}));
  EXPECT_EQ(runtime.elapsed(), seconds(2));

  // The limit counts from the current time: from 2 s it runs task 3 at 3 s and ends at 2 + 1.5 =
  // 3.5 s, returning false.
  EXPECT_FALSE(runtime.runUntil([] { return false; }, std::chrono::milliseconds(1500)));
  EXPECT_EQ(events.back(), "3@3000");
  EXPECT_EQ(runtime.elapsed(), std::chrono::milliseconds(3500));
}

TEST_F(SimulatedRuntimeTest, RunUntilPredicateMayAskTheRuntime) {
  // The predicate is asked once more when the limit is reached; it may read
  // the runtime then as at any other time.
  queue->asyncAfter(seconds(1), [this] { record("1"); });
  // The task at 1 s runs, pendingTasks() never exceeds 5, so the call returns false with the clock
  // at the 2 s limit; the next call's predicate is already true and time stays at 2 s.
  EXPECT_FALSE(runtime.runUntil([this] { return runtime.pendingTasks() > 5; }, seconds(2)));
  EXPECT_TRUE(runtime.runUntil([this] { return runtime.elapsed() >= seconds(2); }, seconds(1)));
  EXPECT_EQ(runtime.elapsed(), seconds(2));
}

// Each way of driving the runtime for as long as it takes.
struct EndlessDrive {
  const char* name;
  std::function<void(SimulatedRuntime&)> drive;
};

// Lets googletest print a parameter by its name instead of its bytes.
void PrintTo(const EndlessDrive& c, std::ostream* os) {
  *os << c.name;
}

// Three ways of asking the runtime to run for as long as anything could come due.
const EndlessDrive kEndlessDrives[] = {
    {"AdvanceByTheLongestDuration", [](SimulatedRuntime& r) { r.advance(Duration::max()); }},
    {"RunUntilWithTheLongestLimit",
     [](SimulatedRuntime& r) { EXPECT_FALSE(r.runUntil([] { return false; }, Duration::max())); }},
    {"RunUntilWithALimitPastTheEnd",
     [](SimulatedRuntime& r) {
       EXPECT_FALSE(r.runUntil([] { return false; }, Duration::max() - seconds(1)));
     }},
};

class EndOfTime : public SimulatedRuntimeTest, public ::testing::WithParamInterface<EndlessDrive> {};

TEST_P(EndOfTime, ATaskDueNeverStaysAndTheClockStaysWhereWorkCanStillRun) {
  // Before: elapsed 2 s. "never" and "past the end" have due times beyond what the clock can
  // reach, so only "later" (2 + 1 = 3 s) runs, the clock stops at 3 s, and the other two stay
  // pending.
  runtime.advance(seconds(2));  // "now" is past zero, where "now + delay" could overflow
  queue->asyncAfter(Duration::max(), [this] { record("never"); });
  queue->asyncAfter(Duration::max() - seconds(1), [this] { record("past the end"); });
  queue->asyncAfter(seconds(1), [this] { record("later"); });

  GetParam().drive(runtime);
  EXPECT_EQ(events, Events{"later@3000"});
  EXPECT_EQ(runtime.elapsed(), seconds(3));
  EXPECT_EQ(runtime.pendingTasks(), 2u);

  // The runtime goes on as before: work for now and for later still comes due.
  queue->async([this] { record("now"); });
  queue->asyncAfter(seconds(1), [this] { record("a second on"); });
  // Both new tasks come due within the step, "now" at 3 s and "a second on" at 4 s, so the count
  // is 2.
  EXPECT_EQ(runtime.advance(seconds(1)), 2u);
  EXPECT_EQ(events, (Events{"later@3000", "now@3000", "a second on@4000"}));

  // With nothing that can come due, the clock stays where it is.
  GetParam().drive(runtime);
  EXPECT_EQ(runtime.elapsed(), seconds(4));
  EXPECT_EQ(events.size(), 3u);
}

// The fourth argument names each instance after its parameter's name.
INSTANTIATE_TEST_SUITE_P(Drives, EndOfTime, ::testing::ValuesIn(kEndlessDrives),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedRuntimeTest, AtTheLastInstantWorkForNowRunsAndTheWallClockHoldsAtItsEnd) {
  // One tick short of the largest duration; the expectations show the wall clock then holds at
  // SystemTime::max() rather than going past it.
  const Duration last = Duration::max() - Duration(1);
  EXPECT_EQ(runtime.advance(last), 0u);
  EXPECT_EQ(runtime.elapsed(), last);
  EXPECT_EQ(runtime.clock().now().time_since_epoch(), SystemTime::max().time_since_epoch());

  // This task's due time, last + 1, equals Duration::max(); the expectations show it never runs
  // while the task for now does, and elapsed stays at last.
  queue->asyncAfter(Duration(1), [this] { events.push_back("after the end"); });
  queue->async([this] { events.push_back("now"); });
  EXPECT_EQ(runtime.advance(Duration::max()), 1u);
  EXPECT_EQ(events, Events{"now"});
  EXPECT_EQ(runtime.elapsed(), last);
}

TEST_F(SimulatedRuntimeTest, ATimerOfTheLongestIntervalNeverFires) {
  runtime.advance(seconds(2));
  // The first tick would fall at 2 s + Duration::max(); with nothing able to come due, advance
  // runs nothing and the clock stays at 2 s.
  auto timer = makeTimer(runtime, queue, Duration::max(), [this] { record("tick"); });
  timer->resume();
  EXPECT_EQ(runtime.advance(Duration::max()), 0u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(runtime.elapsed(), seconds(2));
}

// Interval of one tick: the first tick runs at 1, then during the hour of suspension every
// deadline is missed; resuming at hour + 1 gives a single catch-up tick there, and the grid
// continues with hour + 2.
TEST_F(SimulatedRuntimeTest, ATimerCatchesUpOnceAfterTrillionsOfMissedDeadlines) {
  auto tickAt = [](Duration t) { return "tick@" + std::to_string(t.count()) + "ns"; };
  auto timer = makeTimer(runtime, queue, Duration(1), [&] { events.push_back(tickAt(runtime.elapsed())); });
  timer->resume();
  runtime.advance(Duration(1));
  timer->suspend();
  const Duration hour = std::chrono::hours(1);  // 3.6e12 deadlines pass
  runtime.advance(hour);
  timer->resume();
  runtime.advance(Duration(1));
  timer->suspend();
  EXPECT_EQ(events, (Events{tickAt(Duration(1)), tickAt(hour + Duration(1)), tickAt(hour + Duration(2))}));
}

// Nine tasks on three queues share one deadline; they run in the order submitted across queues (b,
// global, a per round), not grouped by queue.
TEST_F(SimulatedRuntimeTest, EqualDeadlinesOnDifferentQueuesRunInSubmissionOrder) {
  auto a = runtime.makeSerialQueue("a");
  auto b = runtime.makeSerialQueue("b");
  auto global = runtime.makeConcurrentQueue("global");
  for (int i = 0; i < 3; ++i)
    for (auto& q : {b, global, a})
      q->asyncAfter(seconds(1), [this, q, i] { record(q->label() + std::to_string(i)); });
  runtime.advance(seconds(1));
  EXPECT_EQ(events, (Events{"b0@1000", "global0@1000", "a0@1000", "b1@1000", "global1@1000", "a1@1000",
                            "b2@1000", "global2@1000", "a2@1000"}));
}

TEST_F(SimulatedRuntimeTest, ATaskThatThrowsReachesTheDriverAndLosesNoOtherTask) {
  queue->async([] { throw std::runtime_error("task failed"); });
  queue->async([this] { record("next"); });
  // The exception leaves runUntilIdle; the next call then runs only "next", so the failed task is
  // not run again and none is lost.
  EXPECT_THROW(runtime.runUntilIdle(), std::runtime_error);
  EXPECT_EQ(runtime.runUntilIdle(), 1u);
  EXPECT_EQ(events, Events{"next@0"});
}

// Three devices on one runtime, each with a main queue, "BLEProcesses" and a
// timer, all driven by the devices' seeded random sources.
Events runDevices(std::uint64_t seed) {
  testing::SimulatedWorld world(seed);
  Events events;
  std::vector<std::shared_ptr<DispatchTimer>> timers;
  for (int d = 0; d < 3; ++d) {
    Environment& env = world.addDevice();
    // Captures events and env by reference; both outlive every task because the runtime is
    // advanced before this function returns.
    auto log = [&events, &env](const std::string& what) {
      events.push_back(env.name() + " " + what + "@" +
                       std::to_string(env.clock().uptime() / std::chrono::milliseconds(1)));
    };
    for (int i = 0; i < 5; ++i) {
      auto delay = std::chrono::milliseconds(env.random().uniform(1000));
      env.mainQueue()->asyncAfter(delay, [&env, log, i] {
        log("main " + std::to_string(i));
        // Each main task hands a follow-up to the device's "BLEProcesses" queue, so five main
        // tasks yield ten events per device.
        EnvironmentInternals::serialQueue(env, "BLEProcesses")->async([log, i] {
          log("ble " + std::to_string(i));
        });
      });
    }
    // Intervals 300, 400 and 500 ms for devices 0, 1 and 2; the timers vector keeps each timer
    // alive through the advance below.
    timers.push_back(makeTimer(world.runtime(), env.mainQueue(), std::chrono::milliseconds(300 + 100 * d),
                               [log] { log("tick"); }));
    timers.back()->resume();
  }
  world.runtime().advance(seconds(1));
  return events;
}

TEST(SimulatedWorldRuns, SeveralDevicesInterleaveDeterministically) {
  const Events first = runDevices(7);
  EXPECT_EQ(runDevices(7), first);
  // 3 devices × 10 events plus ticks at 300/600/900, 400/800 and 500/1000 ms (a tick due at the
  // step's end runs): 30 + 3 + 2 + 2 = 37.
  ASSERT_EQ(first.size(), 3u * 10 + 3 + 2 + 2);  // 3+2+2 ticks of the 300, 400 and 500 ms timers

  // Events come in time order, and the devices' work interleaves.
  std::vector<int> times;
  // The number after '@' is the uptime in milliseconds.
  for (const auto& e : first) times.push_back(std::stoi(e.substr(e.find('@') + 1)));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  std::size_t deviceChanges = 0;
  for (std::size_t i = 1; i < first.size(); ++i)
    if (first[i].substr(0, 8) != first[i - 1].substr(0, 8)) ++deviceChanges;
  EXPECT_GT(deviceChanges, 5u);
  // A different seed draws different delays, so the run differs.
  EXPECT_NE(runDevices(8), first);
}

}  // namespace
}  // namespace veltrana::platform

namespace veltrana::platform {
namespace {

TEST(DispatchGroupArguments, NotifyWithoutAQueueIsRefused) {
  DispatchGroup group;
  // A null queue is refused whether the count is zero or not; the leave that follows shows the
  // refused notify left the group usable.
  EXPECT_THROW(group.notify(nullptr, [] {}), std::invalid_argument);
  group.enter();
  EXPECT_THROW(group.notify(nullptr, [] {}), std::invalid_argument);
  EXPECT_TRUE(group.leave());
}

}  // namespace
}  // namespace veltrana::platform
