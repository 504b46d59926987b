#include "veltrana/platform/dispatch/SimulatedRuntime.h"

#include <algorithm>
#include <stdexcept>

namespace veltrana::platform {

namespace {
// now + delay, held at the end of time instead of overflowing: a delay of
// Duration::max() means "never".
Duration later(Duration now, Duration delay) {
  return delay > Duration::max() - now ? Duration::max() : now + delay;
}
}  // namespace

class VELTRANA_NO_EXPORT SimulatedRuntime::SimClock final : public Clock {
 public:
  SimClock(const SimulatedRuntime& runtime, SystemTime start) : runtime_(runtime), start_(start) {}
  Duration uptime() const override { return runtime_.elapsed(); }
  SystemTime now() const override {
    return start_ + std::chrono::duration_cast<SystemTime::duration>(runtime_.elapsed());
  }

 private:
  const SimulatedRuntime& runtime_;
  SystemTime start_;
};

class SimulatedQueue final : public DispatchQueue, public std::enable_shared_from_this<SimulatedQueue> {
 public:
  SimulatedQueue(SimulatedRuntime& runtime, std::string label, bool serial)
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
  SimulatedRuntime& runtime_;
  std::string label_;
  bool serial_;
};

SimulatedRuntime::SimulatedRuntime(SystemTime wallClockStart)
    : clock_(std::make_unique<SimClock>(*this, wallClockStart)) {}

SimulatedRuntime::~SimulatedRuntime() = default;

const Clock& SimulatedRuntime::clock() const {
  return *clock_;
}

std::shared_ptr<DispatchQueue> SimulatedRuntime::makeSerialQueue(std::string label) {
  return std::make_shared<SimulatedQueue>(*this, std::move(label), true);
}
std::shared_ptr<DispatchQueue> SimulatedRuntime::makeConcurrentQueue(std::string label) {
  return std::make_shared<SimulatedQueue>(*this, std::move(label), false);
}
std::shared_ptr<DispatchQueue> SimulatedRuntime::makeMainQueue(std::string label) {
  return makeSerialQueue(std::move(label));
}

void SimulatedRuntime::post(const std::shared_ptr<DispatchQueue>& queue, Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  if (delay < Duration::zero()) delay = Duration::zero();
  tasks_.emplace(Key{later(now_, delay), sequence_++}, Item{queue, std::move(task)});
}

bool SimulatedRuntime::runOne(Duration until) {
  Item item;
  {
    std::lock_guard lock(mutex_);
    auto first = tasks_.begin();
    if (first == tasks_.end() || first->first.due > until) return false;
    if (first->first.due > now_) now_ = first->first.due;
    item = std::move(first->second);
    tasks_.erase(first);
  }
  CurrentQueueScope scope(item.queue.get());
  item.task();
  return true;
}

void SimulatedRuntime::runDueTasksOf(const DispatchQueue* queue) {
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

std::size_t SimulatedRuntime::runUntilIdle() {
  std::size_t count = 0;
  while (runOne(elapsed())) ++count;
  return count;
}

std::size_t SimulatedRuntime::advance(Duration duration) {
  Duration until = later(elapsed(), std::max(duration, Duration::zero()));
  std::size_t count = 0;
  while (runOne(until)) ++count;
  std::lock_guard lock(mutex_);
  if (now_ < until) now_ = until;
  return count;
}

bool SimulatedRuntime::runUntil(const std::function<bool()>& done, Duration limit) {
  Duration until = later(elapsed(), std::max(limit, Duration::zero()));
  while (!done()) {
    if (!runOne(until)) {
      {
        std::lock_guard lock(mutex_);
        if (now_ < until) now_ = until;
      }
      // Asked without the lock: the predicate may read the runtime.
      return done();
    }
  }
  return true;
}

std::size_t SimulatedRuntime::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

Duration SimulatedRuntime::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

}  // namespace veltrana::platform
