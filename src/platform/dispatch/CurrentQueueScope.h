#pragma once

#include <cstddef>
#include <vector>

#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform {

/// Marks the calling thread as running a task of `queue` for its lifetime.
/// The runtimes put one around every task; DispatchQueue::isCurrent and the
/// deadlock guard of sync read it. Nothing outside the runtimes needs it.
class CurrentQueueScope {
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

}  // namespace veltrana::platform
