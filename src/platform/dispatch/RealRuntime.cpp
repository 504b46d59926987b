#include "veltrana/platform/dispatch/RealRuntime.h"

#include <future>
#include <stdexcept>

namespace veltrana::platform {

class VELTRANA_NO_EXPORT RealRuntime::SystemClock final : public Clock {
 public:
  Duration uptime() const override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start_);
  }
  SystemTime now() const override { return std::chrono::system_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

namespace {

// The steady time `delay` from now, held at the end of time instead of
// overflowing: a delay of Duration::max() means "never".
std::chrono::steady_clock::time_point steadyAfter(Duration delay) {
  using Steady = std::chrono::steady_clock;
  const auto now = Steady::now();
  const auto step = std::chrono::duration_cast<Steady::duration>(std::max(delay, Duration::zero()));
  return step > Steady::time_point::max() - now ? Steady::time_point::max() : now + step;
}

}  // namespace

// A serial queue: its tasks wait in `pending_`; at most one drain job for the
// queue is with the executor at any time, and it runs the tasks one by one.
class VELTRANA_NO_EXPORT RealRuntime::SerialQueue final : public DispatchQueue,
                                                          public std::enable_shared_from_this<SerialQueue> {
 public:
  using Executor = std::function<void(Task)>;
  SerialQueue(RealRuntime& runtime, std::string label, Executor executor)
      : runtime_(runtime), label_(std::move(label)), executor_(std::move(executor)) {}

  const std::string& label() const override { return label_; }
  bool isSerial() const override { return true; }

  void async(Task task) override {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(task));
      if (!draining_) draining_ = start = true;
    }
    if (start) {
      auto self = shared_from_this();
      executor_([self] { self->drain(); });
    }
  }

  void asyncAfter(Duration delay, Task task) override {
    if (delay <= Duration::zero()) return async(std::move(task));
    auto self = shared_from_this();
    runtime_.schedule(delay, [self, task = std::move(task)]() mutable { self->async(std::move(task)); });
  }

  void sync(Task task) override {
    if (isCurrent())
      throw std::logic_error("sync onto the current serial queue \"" + label_ + "\" would deadlock");
    // The task runs on a worker, but on behalf of the caller: it inherits the
    // caller's queues, so a sync back onto one of them throws instead of
    // deadlocking.
    auto callers = CurrentQueueScope::current();
    std::promise<void> done;
    auto future = done.get_future();
    async([&] {
      CurrentQueueScope inherited(callers);
      try {
        task();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    future.get();
  }

 private:
  void drain() {
    // Run a bounded batch, then yield the worker so other queues get a turn.
    for (int i = 0; i < 64; ++i) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
          draining_ = false;
          return;
        }
        task = std::move(pending_.front());
        pending_.pop_front();
      }
      CurrentQueueScope scope(this);
      task();
    }
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        draining_ = false;
        return;
      }
    }
    auto self = shared_from_this();
    executor_([self] { self->drain(); });
  }

  RealRuntime& runtime_;
  std::string label_;
  Executor executor_;
  std::mutex mutex_;
  std::deque<Task> pending_;  // guarded by mutex_
  bool draining_ = false;     // guarded by mutex_
};

class VELTRANA_NO_EXPORT RealRuntime::ConcurrentQueue final
    : public DispatchQueue,
      public std::enable_shared_from_this<ConcurrentQueue> {
 public:
  ConcurrentQueue(RealRuntime& runtime, std::string label)
      : runtime_(runtime), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  bool isSerial() const override { return false; }

  void async(Task task) override {
    auto self = shared_from_this();
    runtime_.submitToPool([self, task = std::move(task)] {
      CurrentQueueScope scope(self.get());
      task();
    });
  }
  void asyncAfter(Duration delay, Task task) override {
    if (delay <= Duration::zero()) return async(std::move(task));
    auto self = shared_from_this();
    runtime_.schedule(delay, [self, task = std::move(task)]() mutable { self->async(std::move(task)); });
  }
  void sync(Task task) override {
    CurrentQueueScope scope(this);
    task();
  }

 private:
  RealRuntime& runtime_;
  std::string label_;
};

RealRuntime::RealRuntime() : RealRuntime(Options{}) {}

RealRuntime::RealRuntime(Options options) : options_(options), clock_(std::make_unique<SystemClock>()) {
  unsigned n = options_.workerThreads;
  if (n == 0) n = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([pool = pool_] { workerLoop(pool); });
  timerThread_ = std::thread([timer = timer_] { timerLoop(timer); });
}

namespace {
void joinOrDetach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the runtime is being released by one of its own tasks
  } else {
    thread.join();
  }
}
}  // namespace

RealRuntime::~RealRuntime() {
  std::map<TimerKey, Task> timers;
  {
    std::lock_guard lock(timer_->mutex);
    timer_->stopping = true;
    timers.swap(timer_->timers);
  }
  timer_->cv.notify_all();
  joinOrDetach(timerThread_);
  std::deque<Task> jobs;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
    jobs.swap(pool_->jobs);
  }
  pool_->cv.notify_all();
  for (auto& t : workers_) joinOrDetach(t);
  // Pending jobs hold queues, which refer to this runtime: drop them before it goes.
  jobs.clear();
  timers.clear();
  std::lock_guard lock(mainMutex_);
  mainJobs_.clear();
}

const Clock& RealRuntime::clock() const {
  return *clock_;
}

std::shared_ptr<DispatchQueue> RealRuntime::makeSerialQueue(std::string label) {
  // The executor holds the pool, not the runtime: a drain may go on after
  // the runtime was released by one of its own tasks.
  return std::make_shared<SerialQueue>(*this, std::move(label),
                                           [pool = pool_](Task job) { submit(*pool, std::move(job)); });
}

std::shared_ptr<DispatchQueue> RealRuntime::makeConcurrentQueue(std::string label) {
  return std::make_shared<ConcurrentQueue>(*this, std::move(label));
}

std::shared_ptr<DispatchQueue> RealRuntime::makeMainQueue(std::string label) {
  if (options_.mainQueue == MainQueueMode::workerThreads) return makeSerialQueue(std::move(label));
  return std::make_shared<SerialQueue>(*this, std::move(label),
                                           [this](Task job) { submitToMainLoop(std::move(job)); });
}

void RealRuntime::submitToPool(Task job) { submit(*pool_, std::move(job)); }

void RealRuntime::submit(PoolState& pool, Task job) {
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) return;
    pool.jobs.push_back(std::move(job));
  }
  pool.cv.notify_one();
}

void RealRuntime::submitToMainLoop(Task job) {
  {
    std::lock_guard lock(mainMutex_);
    mainJobs_.push_back(std::move(job));
  }
  mainCv_.notify_all();
}

void RealRuntime::schedule(Duration delay, Task job) {
  auto due = steadyAfter(delay);
  {
    std::lock_guard lock(timer_->mutex);
    if (timer_->stopping) return;
    timer_->timers.emplace(TimerKey{due, timer_->sequence++}, std::move(job));
  }
  timer_->cv.notify_all();
}

void RealRuntime::workerLoop(std::shared_ptr<PoolState> pool) {
  for (;;) {
    Task job;
    {
      std::unique_lock lock(pool->mutex);
      pool->cv.wait(lock, [&] { return pool->stopping || !pool->jobs.empty(); });
      if (pool->stopping) return;
      job = std::move(pool->jobs.front());
      pool->jobs.pop_front();
    }
    job();
  }
}

void RealRuntime::timerLoop(std::shared_ptr<TimerState> timer) {
  std::unique_lock lock(timer->mutex);
  for (;;) {
    if (timer->stopping) return;
    if (timer->timers.empty()) {
      timer->cv.wait(lock);
      continue;
    }
    auto first = timer->timers.begin();
    if (first->first.due > std::chrono::steady_clock::now()) {
      timer->cv.wait_until(lock, first->first.due);
      continue;
    }
    Task job = std::move(first->second);
    timer->timers.erase(first);
    lock.unlock();
    job();  // only hands the task to its queue
    job = nullptr;
    lock.lock();
  }
}

std::size_t RealRuntime::runMainQueue() {
  std::size_t count = 0;
  for (;;) {
    Task job;
    {
      std::lock_guard lock(mainMutex_);
      if (mainJobs_.empty()) return count;
      job = std::move(mainJobs_.front());
      mainJobs_.pop_front();
    }
    job();
    ++count;
  }
}

bool RealRuntime::runMainQueueUntil(const std::function<bool()>& done, Duration timeout) {
  auto deadline = steadyAfter(timeout);
  while (!done()) {
    Task job;
    {
      std::unique_lock lock(mainMutex_);
      if (mainJobs_.empty()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return done();
        mainCv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
        continue;
      }
      job = std::move(mainJobs_.front());
      mainJobs_.pop_front();
    }
    job();
  }
  return true;
}

}  // namespace veltrana::platform
