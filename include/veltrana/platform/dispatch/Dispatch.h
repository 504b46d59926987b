#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltrana/Export.h"

namespace veltrana::platform {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;
using Task = std::function<void()>;

/// Seconds as a Duration: seconds(0.5).
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

/// Time as the kit sees it. `uptime` is monotonic and drives every delay;
/// `now` is the wall clock (the design's Date()). Thread-safe.
class VELTRANA_EXPORT Clock {
 public:
  virtual ~Clock() = default;
  virtual Duration uptime() const = 0;
  virtual SystemTime now() const = 0;
};

/// A queue of tasks in the style of Dispatch. A serial queue runs one task at a
/// time in submission order; a concurrent queue may run several at once.
/// Every operation is thread-safe.
class VELTRANA_EXPORT DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;

  virtual const std::string& label() const = 0;
  virtual bool isSerial() const = 0;

  /// Submits a task to run as soon as the queue can.
  virtual void async(Task task) = 0;
  /// Submits a task to run once `delay` has passed on the runtime's clock.
  /// Tasks due at the same time run in submission order; a delay of zero or
  /// less is the same as async, and Duration::max() never comes due.
  virtual void asyncAfter(Duration delay, Task task) = 0;
  /// Runs the task on this queue and waits for it. On a serial queue the task
  /// runs after the tasks submitted before it. Calling it for a serial queue
  /// from a task of that same queue (also through nested syncs) would
  /// deadlock: it throws std::logic_error instead. An exception thrown by the
  /// task reaches the caller.
  virtual void sync(Task task) = 0;

  /// True while the calling thread runs a task of this queue (also inside a
  /// nested sync onto another queue).
  bool isCurrent() const;
};

/// Marks the calling thread as running a task of `queue` for its lifetime.
/// Runtimes use it around every task; nothing else needs it.
class VELTRANA_EXPORT CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const DispatchQueue* queue);
  /// Marks every queue of `queues` at once: a runtime that runs a sync task on
  /// another thread hands it the caller's queues, so the deadlock guard and
  /// isCurrent see through the thread switch.
  explicit CurrentQueueScope(const std::vector<const DispatchQueue*>& queues);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  /// The queues whose tasks the calling thread is running, innermost last.
  static std::vector<const DispatchQueue*> current();

 private:
  std::size_t count_;
};

/// A dispatch group: a count of outstanding work and the blocks waiting for
/// it to reach zero. Thread-safe.
class VELTRANA_EXPORT DispatchGroup {
 public:
  void enter();
  /// Lowers the count. A leave without a matching enter is a programming
  /// error: it changes nothing and answers false.
  bool leave();
  /// Submits `task` to `queue` at once when the count is 0; otherwise when
  /// the count next reaches 0.
  /// Throws std::invalid_argument for a null queue.
  void notify(std::shared_ptr<DispatchQueue> queue, Task task);
  int count() const;

 private:
  mutable std::mutex mutex_;
  int count_ = 0;                                                         // guarded by mutex_
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> waiting_;  // guarded by mutex_
};

/// A strict repeating timer: leeway 0, first deadline one interval after the
/// first resume, then every interval on the same grid. It is made suspended.
/// A deadline passed while suspended fires once at resume (missed ones are
/// coalesced), then the grid goes on; so do deadlines passed while the handler
/// was still running. Thread-safe; the handler runs on the timer's queue and
/// never overlaps itself, even on a concurrent queue. Cancelling is final;
/// destroying the timer cancels it.
class VELTRANA_EXPORT DispatchTimer {
 public:
  virtual ~DispatchTimer() = default;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isSuspended() const = 0;
  virtual bool isCancelled() const = 0;
};

/// Runs queues: real threads and the system clock, or one thread in virtual
/// time. Queues and timers made by a runtime must not outlive it.
class VELTRANA_EXPORT DispatchRuntime {
 public:
  virtual ~DispatchRuntime() = default;
  virtual const Clock& clock() const = 0;
  virtual std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) = 0;
  virtual std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label) = 0;
  /// The queue that plays the main queue of one device. A serial queue; the
  /// real runtime may let the app serve it (see RealRuntime).
  virtual std::shared_ptr<DispatchQueue> makeMainQueue(std::string label) = 0;
  /// A repeating timer whose handler runs on `queue` (see DispatchTimer).
  std::shared_ptr<DispatchTimer> makeTimer(std::shared_ptr<DispatchQueue> queue, Duration interval,
                                           Task handler);
};

}  // namespace veltrana::platform
