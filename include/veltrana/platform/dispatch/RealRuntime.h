#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "veltrana/Export.h"
#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform {

/// The production runtime: a pool of worker threads, one timer thread and the
/// system clocks. Serial queues run one task at a time in submission order on
/// whichever worker is free; concurrent queues hand every task to the pool.
///
/// The main queue is served in one of two ways (Options::mainQueue):
/// - `workerThreads` (default): like any serial queue, by the pool;
/// - `appDriven`: by the app's own thread, which calls runMainQueue() (or
///   runMainQueueUntil()) in its loop, as a UI run loop would.
///
/// A task that throws, other than through sync, ends the process, as an
/// uncaught exception on any thread does. Destroying the runtime stops its
/// threads; tasks still pending are dropped.
class VELTRANA_EXPORT RealRuntime final : public DispatchRuntime {
 public:
  enum class MainQueueMode { workerThreads, appDriven };
  struct Options {
    unsigned workerThreads = 0;  // 0: the number of cores, at least 4
    MainQueueMode mainQueue = MainQueueMode::workerThreads;
  };

  RealRuntime();
  explicit RealRuntime(Options options);
  ~RealRuntime() override;

  const Clock& clock() const override;
  std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) override;
  std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label) override;
  std::shared_ptr<DispatchQueue> makeMainQueue(std::string label) override;

  /// appDriven only: runs main-queue work on the calling thread for up to
  /// `timeout`, returning early once `done()` holds (checked after each task
  /// and at least every 10 ms). Answers done().
  bool runMainQueueUntil(const std::function<bool()>& done, Duration timeout);
  /// appDriven only: runs the main-queue work that is ready now.
  std::size_t runMainQueue();

 private:
  class SystemClock;
  class SerialQueue;
  class ConcurrentQueue;
  struct TimerKey {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence;
    bool operator<(const TimerKey& o) const { return due != o.due ? due < o.due : sequence < o.sequence; }
  };

  // The pool's and the timer's state live apart from the runtime so that a
  // thread can outlive it: when the last reference to the runtime is dropped
  // by a task on one of its own threads, that thread is detached instead of
  // joined, finishes its task and then leaves.
  struct PoolState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> jobs;  // guarded by mutex
    bool stopping = false;  // guarded by mutex
  };
  struct TimerState {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<TimerKey, Task> timers;  // guarded by mutex
    std::uint64_t sequence = 0;       // guarded by mutex
    bool stopping = false;            // guarded by mutex
  };

  /// Hands a job to the worker pool.
  void submitToPool(Task job);
  /// Hands a job to the app-driven main loop.
  void submitToMainLoop(Task job);
  /// Runs `job` on the timer thread's schedule after `delay`.
  void schedule(Duration delay, Task job);
  static void submit(PoolState& pool, Task job);
  static void workerLoop(std::shared_ptr<PoolState> pool);
  static void timerLoop(std::shared_ptr<TimerState> timer);

  Options options_;
  std::unique_ptr<SystemClock> clock_;
  std::shared_ptr<PoolState> pool_ = std::make_shared<PoolState>();
  std::shared_ptr<TimerState> timer_ = std::make_shared<TimerState>();

  std::mutex mainMutex_;
  std::condition_variable mainCv_;
  std::deque<Task> mainJobs_;  // guarded by mainMutex_

  std::vector<std::thread> workers_;
  std::thread timerThread_;
};

}  // namespace veltrana::platform
