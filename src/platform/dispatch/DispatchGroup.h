#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform {

/// A dispatch group: a count of outstanding work and the blocks waiting for
/// it to reach zero. Thread-safe.
class DispatchGroup {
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

}  // namespace veltrana::platform
