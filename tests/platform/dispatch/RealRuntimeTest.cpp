// What only the real runtime does: a main queue the app serves from its own
// thread, and work that truly runs in parallel.

#include "veltrana/platform/dispatch/RealRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RuntimeDrivers.h"
#include "platform/dispatch/DispatchTimer.h"

namespace veltrana::platform::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class AppDrivenMainQueue : public ::testing::Test {
 protected:
  ~AppDrivenMainQueue() override { runtime.reset(); }  // stop the threads before anything else goes

  std::shared_ptr<RealRuntime> runtime =
      std::make_shared<RealRuntime>(RealRuntime::Options{.mainQueue = RealRuntime::MainQueueMode::appDriven});
  std::shared_ptr<DispatchQueue> main = runtime->makeMainQueue("test.main");
  std::shared_ptr<DispatchQueue> global = runtime->makeConcurrentQueue("test.global");
};

TEST_F(AppDrivenMainQueue, RunsOnlyOnTheThreadThatServesIt) {
  auto ranOn = std::make_shared<std::atomic<std::thread::id>>();
  auto wasCurrent = std::make_shared<std::atomic<bool>>(false);
  main->async([=, this] {
    wasCurrent->store(main->isCurrent());
    ranOn->store(std::this_thread::get_id());
  });
  // The pool is busy with other work meanwhile, but never serves the main queue.
  std::atomic<bool> poolRan{false};
  global->async([&] { poolRan = true; });
  ASSERT_TRUE(runtime->runMainQueueUntil([&] { return poolRan.load(); }, seconds(10)));

  EXPECT_TRUE(runtime->runMainQueueUntil([&] { return ranOn->load() != std::thread::id(); }, seconds(10)));
  EXPECT_EQ(ranOn->load(), std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent->load());
}

TEST_F(AppDrivenMainQueue, ServesDelayedTasksAndSyncFromOtherThreads) {
  std::atomic<int> steps{0};
  main->asyncAfter(milliseconds(30), [&] { ++steps; });
  global->async([&] {
    main->sync([&] { ++steps; });  // waits until the app's loop serves it
    ++steps;
  });
  EXPECT_TRUE(runtime->runMainQueueUntil([&] { return steps.load() == 3; }, seconds(10)));
}

TEST_F(AppDrivenMainQueue, RunMainQueueUntilAnswersFalseAtTheTimeout) {
  const auto start = runtime->clock().uptime();
  EXPECT_FALSE(runtime->runMainQueueUntil([] { return false; }, milliseconds(30)));
  EXPECT_GE(runtime->clock().uptime() - start, milliseconds(30));
}

TEST(RealRuntime, GlobalQueueRunsTasksInParallel) {
  // Two tasks that each wait for the other can only both finish if they run
  // at the same time.
  RealDriver driver;
  auto global = driver.runtime().makeConcurrentQueue("test.global");
  auto arrived = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) {
    global->async([arrived, &driver] {
      ++*arrived;
      driver.recorder().poke();
      if (driver.runUntil([&] { return arrived->load() == 2; }, seconds(10))) driver.recorder().add("met");
    });
  }
  EXPECT_TRUE(driver.runUntil([&] { return driver.recorder().size() == 2; }));
}

TEST(RealRuntime, TimerHandlerNeverOverlapsItselfOnAConcurrentQueue) {
  // The first tick holds its handler for several intervals; the deadlines
  // passed meanwhile make one catch-up tick after it, never a second handler
  // running beside it.
  RealDriver driver;
  auto global = driver.runtime().makeConcurrentQueue("test.global");
  auto running = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto timer = makeTimer(driver.runtime(), global, milliseconds(20), [&driver, running, release] {
    if (running->fetch_add(1) != 0) driver.recorder().add("overlap");
    driver.recorder().add("tick");
    if (driver.recorder().size() == 1) driver.runUntil([&] { return release->load(); }, seconds(10));
    running->fetch_sub(1);
  });
  timer->resume();
  ASSERT_TRUE(driver.runUntil([&] { return driver.recorder().size() >= 1; }));
  driver.runFor(milliseconds(100));  // five deadlines pass while the first tick runs
  release->store(true);
  driver.recorder().poke();
  ASSERT_TRUE(driver.runUntil([&] { return driver.recorder().size() >= 3; }));
  timer->cancel();
  const auto events = driver.recorder().events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "overlap"), 0);
}

TEST(RealRuntime, MayBeReleasedByOneOfItsOwnTasks) {
  // The last reference to the runtime goes away inside a task on one of its
  // worker threads: the runtime must not try to join that thread.
  auto runtime = std::make_shared<RealRuntime>(RealRuntime::Options{.workerThreads = 2});
  auto queue = runtime->makeSerialQueue("test.release");
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  auto holder = std::make_shared<std::shared_ptr<RealRuntime>>(std::move(runtime));
  queue->async([holder, &mutex, &cv, &released] {
    holder->reset();
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  });
  holder.reset();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; }));
}

}  // namespace
}  // namespace veltrana::platform::testing
