#pragma once

// Drives either runtime through one interface, so the same behaviour tests run
// over both: the simulated one in virtual time (never sleeping), the real one
// with short real delays and bounded waits on a condition.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltrana/platform/dispatch/RealRuntime.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"

namespace veltrana::platform::testing {

/// What tasks saw: events in the order they happened, each with the
/// runtime's uptime at that moment. Thread-safe; every change wakes waiters.
class Recorder {
 public:
  explicit Recorder(const Clock& clock) : clock_(clock) {}

  void add(std::string event) {
    auto at = clock_.uptime();
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      times_.push_back(at);
      ++version_;
    }
    changed_.notify_all();
  }
  /// Wakes waiters without recording anything.
  void poke() {
    {
      std::lock_guard lock(mutex_);
      ++version_;
    }
    changed_.notify_all();
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Duration> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  /// Waits until something changes after `seen`, or until `deadline`.
  void waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return version_ != seen; });
  }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;  // guarded by mutex_
  std::vector<Duration> times_;      // guarded by mutex_
  std::uint64_t version_ = 0;        // guarded by mutex_
};

/// The simulated runtime: time moves only when the test says so.
class SimulatedDriver {
 public:
  static constexpr bool exactTime = true;
  /// The time unit of the tests; any value works in virtual time.
  static constexpr Duration unit = std::chrono::seconds(1);

  SimulatedDriver() : runtime_(std::make_shared<SimulatedRuntime>()), recorder_(runtime_->clock()) {}

  DispatchRuntime& runtime() { return *runtime_; }
  SimulatedRuntime& simulated() { return *runtime_; }
  Recorder& recorder() { return recorder_; }

  /// Runs work until `done` holds, for at most `limit` of the runtime's time.
  bool runUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60)) {
    return runtime_->runUntil(done, limit);
  }
  /// Lets `duration` of the runtime's time pass, running what comes due.
  void runFor(Duration duration) { runtime_->advance(duration); }
  /// Runs every task already submitted to the serial `queue` for now.
  void flush(DispatchQueue&) { runtime_->runUntilIdle(); }

 private:
  std::shared_ptr<SimulatedRuntime> runtime_;
  Recorder recorder_;
};

/// The real runtime: worker threads and the system clock. It promises that
/// every task runs, none before it is due, and the order of a serial queue;
/// how late a task runs depends on the machine's load, so no test of it
/// asserts that.
class RealDriver {
 public:
  static constexpr bool exactTime = false;
  static constexpr Duration unit = std::chrono::milliseconds(100);
  /// The bound on every wait, far above what any test needs.
  static constexpr Duration bound = std::chrono::seconds(10);

  RealDriver() : runtime_(std::make_shared<RealRuntime>()), recorder_(runtime_->clock()) {}
  /// Stops the threads first: no task may run once the recorder is gone.
  ~RealDriver() { runtime_.reset(); }

  DispatchRuntime& runtime() { return *runtime_; }
  Recorder& recorder() { return recorder_; }

  /// Waits (woken by every recorded event) until `done` holds or `limit` passes.
  bool runUntil(const std::function<bool()>& done, Duration limit = bound) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    for (;;) {
      auto seen = recorder_.version();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      recorder_.waitForChange(seen, deadline);
    }
  }
  /// Lets `duration` pass: waits for a marker the runtime itself runs after it.
  void runFor(Duration duration) {
    auto marker = std::make_shared<std::atomic<bool>>(false);
    auto queue = runtime_->makeSerialQueue("test.marker");
    queue->asyncAfter(duration, [marker, this] {
      marker->store(true);
      recorder_.poke();
    });
    ASSERT_TRUE(runUntil([&] { return marker->load(); }, duration + bound));
  }
  /// Waits until every task submitted so far to the serial `queue` has run.
  void flush(DispatchQueue& queue) {
    auto marker = std::make_shared<std::atomic<bool>>(false);
    queue.async([marker, this] {
      marker->store(true);
      recorder_.poke();
    });
    ASSERT_TRUE(runUntil([&] { return marker->load(); }));
  }

 private:
  std::shared_ptr<RealRuntime> runtime_;
  Recorder recorder_;
};

}  // namespace veltrana::platform::testing
