#pragma once

#include <memory>

#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform {

/// A strict repeating timer: leeway 0, first deadline one interval after the
/// first resume, then every interval on the same grid. It is made suspended.
/// A deadline passed while suspended fires once at resume (missed ones are
/// coalesced), then the grid goes on; so do deadlines passed while the handler
/// was still running. A deadline past the end of the clock never comes.
/// Thread-safe; the handler runs on the timer's queue and never overlaps
/// itself, even on a concurrent queue. Cancelling is final; destroying the
/// timer cancels it.
class DispatchTimer {
 public:
  virtual ~DispatchTimer() = default;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isSuspended() const = 0;
  virtual bool isCancelled() const = 0;
};

/// A repeating timer on `runtime`'s clock whose handler runs on `queue` (see
/// DispatchTimer). It must not outlive the runtime.
std::shared_ptr<DispatchTimer> makeTimer(DispatchRuntime& runtime, std::shared_ptr<DispatchQueue> queue,
                                         Duration interval, Task handler);

}  // namespace veltrana::platform
