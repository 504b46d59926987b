#include "veltrana/platform/dispatch/SimulatedRuntime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/dispatch/CurrentQueueScope.h"
#include "platform/dispatch/SaturatingTime.h"

namespace veltrana::platform {

namespace {
// The due time of a task that never comes due, and the end of a drive that
// never runs out. The clock never gets there: at it, every task submitted,
// even for now, would be due "never".
constexpr Duration never = Duration::max();
}  // namespace

// The virtual clock and the tasks in due order.
class VELTRANA_NO_EXPORT SimulatedRuntime::Impl {
 public:
  class Queue;
  class SimClock final : public Clock {
   public:
    SimClock(const Impl& runtime, SystemTime start) : runtime_(runtime), start_(start) {}
    Duration uptime() const override { return runtime_.elapsed(); }
    SystemTime now() const override {
      // Held at the wall clock's end: the virtual clock may reach further.
      const auto elapsed = std::chrono::duration_cast<SystemTime::duration>(runtime_.elapsed());
      if (start_.time_since_epoch() >= SystemTime::duration::zero() && elapsed > SystemTime::max() - start_)
        return SystemTime::max();
      return start_ + elapsed;
    }

   private:
    const Impl& runtime_;
    SystemTime start_;
  };
  struct Key {
    Duration due;
    std::uint64_t sequence;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : sequence < o.sequence; }
  };
  struct Item {
    std::shared_ptr<DispatchQueue> queue;  // kept alive while a task is pending
    Task task;
  };

  explicit Impl(SystemTime wallClockStart) : clock_(*this, wallClockStart) {}

  void post(const std::shared_ptr<DispatchQueue>& queue, Duration delay, Task task);
  /// Runs the first task if it is due at or before `until`; a task due
  /// "never" is never run.
  bool runOne(Duration until);
  /// Runs, in order, the tasks of `queue` due now and submitted so far.
  void runDueTasksOf(const DispatchQueue* queue);
  /// Moves the clock to `until` unless it is there already.
  void moveTo(Duration until);
  Duration elapsed() const;

  SimClock clock_;
  mutable std::mutex mutex_;
  std::map<Key, Item> tasks_;   // guarded by mutex_
  std::uint64_t sequence_ = 0;  // guarded by mutex_
  Duration now_{};              // guarded by mutex_
};

// A queue of the runtime, serial or concurrent: its tasks wait in the runtime's
// one list, so every queue's tasks run in due order.
class SimulatedRuntime::Impl::Queue final : public DispatchQueue, public std::enable_shared_from_this<Queue> {
 public:
  Queue(Impl& runtime, std::string label, bool serial)
      : runtime_(runtime), label_(std::move(label)), serial_(serial) {}

  const std::string& label() const override { return label_; }
  bool isSerial() const override { return serial_; }
  void async(Task task) override { runtime_.post(shared_from_this(), Duration::zero(), std::move(task)); }
  void asyncAfter(Duration delay, Task task) override {
    runtime_.post(shared_from_this(), delay, std::move(task));
  }
  void sync(Task task) override {
    if (serial_ && isCurrent())
      throw std::logic_error("sync onto the current serial queue \"" + label_ + "\" would deadlock");
    if (serial_) runtime_.runDueTasksOf(this);
    CurrentQueueScope scope(this);
    task();
  }

 private:
  Impl& runtime_;
  std::string label_;
  bool serial_;
};

SimulatedRuntime::SimulatedRuntime(SystemTime wallClockStart)
    : impl_(std::make_unique<Impl>(wallClockStart)) {}

SimulatedRuntime::~SimulatedRuntime() = default;

const Clock& SimulatedRuntime::clock() const {
  return impl_->clock_;
}

std::shared_ptr<DispatchQueue> SimulatedRuntime::makeSerialQueue(std::string label) {
  return std::make_shared<Impl::Queue>(*impl_, std::move(label), true);
}
std::shared_ptr<DispatchQueue> SimulatedRuntime::makeConcurrentQueue(std::string label) {
  return std::make_shared<Impl::Queue>(*impl_, std::move(label), false);
}
std::shared_ptr<DispatchQueue> SimulatedRuntime::makeMainQueue(std::string label) {
  return makeSerialQueue(std::move(label));
}

void SimulatedRuntime::Impl::post(const std::shared_ptr<DispatchQueue>& queue, Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  if (delay < Duration::zero()) delay = Duration::zero();
  tasks_.emplace(Key{saturatingAdd(now_, delay), sequence_++}, Item{queue, std::move(task)});
}

bool SimulatedRuntime::Impl::runOne(Duration until) {
  Item item;
  {
    std::lock_guard lock(mutex_);
    auto first = tasks_.begin();
    if (first == tasks_.end() || first->first.due > until || first->first.due == never) return false;
    if (first->first.due > now_) now_ = first->first.due;
    item = std::move(first->second);
    tasks_.erase(first);
  }
  CurrentQueueScope scope(item.queue.get());
  item.task();
  return true;
}

void SimulatedRuntime::Impl::runDueTasksOf(const DispatchQueue* queue) {
  std::uint64_t submittedBefore;
  {
    std::lock_guard lock(mutex_);
    submittedBefore = sequence_;
  }
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      auto it = tasks_.begin();
      while (it != tasks_.end() && it->first.due <= now_ &&
             (it->second.queue.get() != queue || it->first.sequence >= submittedBefore))
        ++it;
      if (it == tasks_.end() || it->first.due > now_) return;
      item = std::move(it->second);
      tasks_.erase(it);
    }
    CurrentQueueScope scope(queue);
    item.task();
  }
}

void SimulatedRuntime::Impl::moveTo(Duration until) {
  std::lock_guard lock(mutex_);
  if (now_ < until) now_ = until;
}

Duration SimulatedRuntime::Impl::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t SimulatedRuntime::runUntilIdle() {
  std::size_t count = 0;
  while (impl_->runOne(elapsed())) ++count;
  return count;
}

std::size_t SimulatedRuntime::advance(Duration duration) {
  Duration until = saturatingAdd(elapsed(), std::max(duration, Duration::zero()));
  std::size_t count = 0;
  while (impl_->runOne(until)) ++count;
  if (until != never) impl_->moveTo(until);
  return count;
}

bool SimulatedRuntime::runUntil(const std::function<bool()>& done, Duration limit) {
  Duration until = saturatingAdd(elapsed(), std::max(limit, Duration::zero()));
  while (!done()) {
    if (!impl_->runOne(until)) {
      if (until != never) impl_->moveTo(until);
      // Asked without the lock: the predicate may read the runtime.
      return done();
    }
  }
  return true;
}

std::size_t SimulatedRuntime::pendingTasks() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->tasks_.size();
}

Duration SimulatedRuntime::elapsed() const {
  return impl_->elapsed();
}

}  // namespace veltrana::platform
