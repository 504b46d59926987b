#include "veltrana/platform/dispatch/Dispatch.h"

#include <algorithm>
#include <stdexcept>

#include "platform/dispatch/CurrentQueueScope.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/SaturatingTime.h"

namespace veltrana::platform {

namespace {
thread_local std::vector<const DispatchQueue*> tCurrentQueues;
}

CurrentQueueScope::CurrentQueueScope(const DispatchQueue* queue) : count_(1) {
  tCurrentQueues.push_back(queue);
}
CurrentQueueScope::CurrentQueueScope(const std::vector<const DispatchQueue*>& queues)
    : count_(queues.size()) {
  tCurrentQueues.insert(tCurrentQueues.end(), queues.begin(), queues.end());
}
CurrentQueueScope::~CurrentQueueScope() {
  tCurrentQueues.resize(tCurrentQueues.size() - count_);
}

std::vector<const DispatchQueue*> CurrentQueueScope::current() {
  return tCurrentQueues;
}

bool DispatchQueue::isCurrent() const {
  return std::find(tCurrentQueues.begin(), tCurrentQueues.end(), this) != tCurrentQueues.end();
}

void DispatchGroup::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

bool DispatchGroup::leave() {
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> ready;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return false;
    if (--count_ == 0) ready.swap(waiting_);
  }
  for (auto& [queue, task] : ready) queue->async(std::move(task));
  return true;
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, Task task) {
  if (!queue) throw std::invalid_argument("DispatchGroup::notify needs a queue");
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      waiting_.emplace_back(std::move(queue), std::move(task));
      return;
    }
  }
  queue->async(std::move(task));
}

int DispatchGroup::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

namespace {

// A timer built on asyncAfter: each armed deadline carries the generation it
// was armed in, so suspend and cancel simply move the generation on.
class GridTimer final : public DispatchTimer, public std::enable_shared_from_this<GridTimer> {
 public:
  GridTimer(const Clock& clock, std::shared_ptr<DispatchQueue> queue, Duration interval, Task handler)
      : clock_(clock),
        queue_(std::move(queue)),
        interval_(interval > Duration::zero() ? interval : Duration(1)),
        handler_(std::make_shared<Task>(std::move(handler))) {}

  ~GridTimer() override { cancel(); }

  void resume() override {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !suspended_) return;
    suspended_ = false;
    if (!started_) {
      started_ = true;
      next_ = saturatingAdd(clock_.uptime(), interval_);
    }
    armLocked();
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    if (cancelled_ || suspended_) return;
    suspended_ = true;
    ++generation_;
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    ++generation_;
  }

  bool isSuspended() const override {
    std::lock_guard lock(mutex_);
    return suspended_;
  }
  bool isCancelled() const override {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  void armLocked() {
    auto delay = std::max(Duration::zero(), next_ - clock_.uptime());
    std::weak_ptr<GridTimer> weak = shared_from_this();
    auto generation = generation_;
    queue_->asyncAfter(delay, [weak, generation] {
      if (auto self = weak.lock()) self->fire(generation);
    });
  }

  void fire(std::uint64_t generation) {
    std::shared_ptr<Task> handler;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_ || cancelled_ || suspended_) return;
      auto now = clock_.uptime();
      if (now < next_) {  // woken before the deadline: never fire early
        armLocked();
        return;
      }
      // Strict grid: the next deadline is the first grid point after now,
      // found in one step however many were missed.
      const Duration missed = now - next_;
      next_ = saturatingAdd(next_ + (missed - missed % interval_), interval_);
      handler = handler_;
    }
    // Arm the next deadline only after the handler, so it never overlaps
    // itself; a suspend, resume or cancel made meanwhile moved the generation
    // on and has armed (or not) by itself.
    auto rearm = [&] {
      std::lock_guard lock(mutex_);
      if (generation == generation_ && !cancelled_ && !suspended_) armLocked();
    };
    try {
      (*handler)();
    } catch (...) {
      rearm();
      throw;
    }
    rearm();
  }

  const Clock& clock_;
  std::shared_ptr<DispatchQueue> queue_;
  const Duration interval_;
  std::shared_ptr<Task> handler_;
  mutable std::mutex mutex_;
  bool suspended_ = true;         // guarded by mutex_
  bool cancelled_ = false;        // guarded by mutex_
  bool started_ = false;          // guarded by mutex_
  Duration next_{};               // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<DispatchTimer> makeTimer(DispatchRuntime& runtime, std::shared_ptr<DispatchQueue> queue,
                                         Duration interval, Task handler) {
  return std::make_shared<GridTimer>(runtime.clock(), std::move(queue), interval, std::move(handler));
}

}  // namespace veltrana::platform
