#pragma once

#include <cstddef>
#include <functional>
#include <memory>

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
  RealRuntime(const RealRuntime&) = delete;
  RealRuntime& operator=(const RealRuntime&) = delete;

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
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrana::platform
