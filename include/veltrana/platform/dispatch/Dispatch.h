#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

/// Runs queues: real threads and the system clock, or one thread in virtual
/// time. Queues made by a runtime must not outlive it.
class VELTRANA_EXPORT DispatchRuntime {
 public:
  virtual ~DispatchRuntime() = default;
  virtual const Clock& clock() const = 0;
  virtual std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) = 0;
  virtual std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label) = 0;
  /// The queue that plays the main queue of one device. A serial queue; the
  /// real runtime may let the app serve it (see RealRuntime).
  virtual std::shared_ptr<DispatchQueue> makeMainQueue(std::string label) = 0;
};

}  // namespace veltrana::platform
