/*
 * Tests RepeatingTimer, which starts suspended, forwards resume and suspend to a platform timer
 * only when its state changes, and on destruction cancels that timer and keeps later ticks from
 * its handler. One test runs a real timer on the simulated clock; the others hand it a factory
 * whose RecordingTimer logs each call into a shared list and whose tick handlers the test fires by
 * hand.
 */
#include "link/RepeatingTimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SimulatedWorld.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// A platform timer that writes down what it is asked to do.
class RecordingTimer : public platform::DispatchTimer {
 public:
  explicit RecordingTimer(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  void resume() override { calls_->push_back("resume"); }
  void suspend() override { calls_->push_back("suspend"); }
  void cancel() override { calls_->push_back("cancel"); }
  bool isSuspended() const override { return false; }
  bool isCancelled() const override { return false; }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

class RepeatingTimerTest : public ::testing::Test {
 protected:
  // The factory logs "make" and keeps the tick handler it is given; the timer calls it only on its
  // first resume, so the log stays empty until then.
  std::unique_ptr<RepeatingTimer> recordingTimer() {
    return std::make_unique<RepeatingTimer>(
        platform::seconds(1), env.mainQueue(),
        [this](std::shared_ptr<platform::DispatchQueue>, platform::Duration, platform::Task handler) {
          calls->push_back("make");
          handlers.push_back(std::move(handler));
          return std::make_shared<RecordingTimer>(calls);
        });
  }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::vector<platform::Task> handlers;
};

TEST_F(RepeatingTimerTest, TicksEveryIntervalWhileResumed) {
  // With a 2 s interval nothing ticks in the first 5 s while suspended; resumed at 5 s and run to
  // 9.5 s it ticks at 7 and 9, and after suspend no tick comes in the next 10 s.
  RepeatingTimer timer(env.runtime(), platform::seconds(2), env.mainQueue());
  std::vector<double> ticks;
  timer.setEventHandler(
      [&] { ticks.push_back(std::chrono::duration<double>(world.runtime().elapsed()).count()); });
  world.runtime().advance(platform::seconds(5));
  EXPECT_THAT(ticks, IsEmpty());  // made suspended

  timer.resume();
  world.runtime().advance(platform::seconds(4.5));
  EXPECT_THAT(ticks, ElementsAre(7.0, 9.0));
  timer.suspend();
  world.runtime().advance(platform::seconds(10));
  EXPECT_EQ(ticks.size(), 2u);
  EXPECT_EQ(timer.state(), RepeatingTimer::State::suspended);
}

TEST_F(RepeatingTimerTest, ResumeAndSuspendReachThePlatformTimerOnlyOnAChange) {
  auto timer = recordingTimer();
  EXPECT_THAT(*calls, IsEmpty());  // made on first use
  timer->resume();
  timer->resume();
  timer->suspend();
  timer->suspend();
  timer->resume();
  EXPECT_THAT(*calls, ElementsAre("make", "resume", "suspend", "resume"));
  EXPECT_EQ(timer->state(), RepeatingTimer::State::resumed);
}

// A suspended platform timer gets resume right after cancel, while a resumed one gets only cancel.
TEST_F(RepeatingTimerTest, DestroyedWhileSuspendedItIsResumedAfterTheCancel) {
  auto timer = recordingTimer();
  timer->resume();
  timer->suspend();
  calls->clear();
  timer.reset();
  EXPECT_THAT(*calls, ElementsAre("cancel", "resume"));
}

TEST_F(RepeatingTimerTest, DestroyedWhileResumedItIsOnlyCancelled) {
  auto timer = recordingTimer();
  timer->resume();
  calls->clear();
  timer.reset();
  EXPECT_THAT(*calls, ElementsAre("cancel"));
}

TEST_F(RepeatingTimerTest, NoTickReachesTheHandlerOfADestroyedTimer) {
  auto timer = recordingTimer();
  int ticks = 0;
  timer->setEventHandler([&] { ++ticks; });
  timer->resume();
  ASSERT_EQ(handlers.size(), 1u);
  // Calling the kept handler stands in for the platform delivering a tick; after reset the same
  // call must not reach the lambda, or ticks would count 2.
  handlers[0]();
  EXPECT_EQ(ticks, 1);
  timer.reset();
  handlers[0]();  // a tick already on its way
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace veltrana
