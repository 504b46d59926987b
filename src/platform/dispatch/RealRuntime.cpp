#include "veltrana/platform/dispatch/RealRuntime.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/CurrentQueueScope.h"

namespace veltrana::platform {

namespace {

class SystemClock final : public Clock {
 public:
  Duration uptime() const override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start_);
  }
  SystemTime now() const override { return std::chrono::system_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The steady time `delay` from now, held at the end of time instead of
// overflowing: a delay of Duration::max() means "never".
std::chrono::steady_clock::time_point steadyAfter(Duration delay) {
  using Steady = std::chrono::steady_clock;
  const auto now = Steady::now();
  const auto step = std::chrono::duration_cast<Steady::duration>(std::max(delay, Duration::zero()));
  return step > Steady::time_point::max() - now ? Steady::time_point::max() : now + step;
}

void joinOrDetach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the runtime is being released by one of its own tasks
  } else {
    thread.join();
  }
}

}  // namespace

// The runtime's threads, queues and job lists.
class VELTRANA_NO_EXPORT RealRuntime::Impl {
 public:
  class SerialQueue;
  class ConcurrentQueue;
  struct TimerKey {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence;
    bool operator<(const TimerKey& o) const { return due != o.due ? due < o.due : sequence < o.sequence; }
  };

  // The pool's and the timer's state live apart from the runtime so that a
  // thread can outlive it: when the last reference to the runtime is dropped
  // by a task on one of its own threads, that thread is detached instead of
  // joined, finishes its task and then leaves.
  struct PoolState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> jobs;  // guarded by mutex
    bool stopping = false;  // guarded by mutex
  };
  struct TimerState {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<TimerKey, Task> timers;  // guarded by mutex
    std::uint64_t sequence = 0;       // guarded by mutex
    bool stopping = false;            // guarded by mutex
  };

  explicit Impl(Options options);
  ~Impl();

  /// Hands a job to the worker pool.
  void submitToPool(Task job) { submit(*pool_, std::move(job)); }
  /// Hands a job to the app-driven main loop.
  void submitToMainLoop(Task job);
  /// Runs `job` on the timer thread's schedule after `delay`.
  void schedule(Duration delay, Task job);
  static void submit(PoolState& pool, Task job);
  static void workerLoop(std::shared_ptr<PoolState> pool);
  static void timerLoop(std::shared_ptr<TimerState> timer);

  Options options_;
  SystemClock clock_;
  std::shared_ptr<PoolState> pool_ = std::make_shared<PoolState>();
  std::shared_ptr<TimerState> timer_ = std::make_shared<TimerState>();

  std::mutex mainMutex_;
  std::condition_variable mainCv_;
  std::deque<Task> mainJobs_;  // guarded by mainMutex_

  std::vector<std::thread> workers_;
  std::thread timerThread_;
};

// A serial queue: its tasks wait in `pending_`; at most one drain job for the
// queue is with the executor at any time, and it runs the tasks one by one.
class RealRuntime::Impl::SerialQueue final : public DispatchQueue,
                                             public std::enable_shared_from_this<SerialQueue> {
 public:
  using Executor = std::function<void(Task)>;
  SerialQueue(Impl& runtime, std::string label, Executor executor)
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

  Impl& runtime_;
  std::string label_;
  Executor executor_;
  std::mutex mutex_;
  std::deque<Task> pending_;  // guarded by mutex_
  bool draining_ = false;     // guarded by mutex_
};

class RealRuntime::Impl::ConcurrentQueue final : public DispatchQueue,
                                                 public std::enable_shared_from_this<ConcurrentQueue> {
 public:
  ConcurrentQueue(Impl& runtime, std::string label) : runtime_(runtime), label_(std::move(label)) {}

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
  Impl& runtime_;
  std::string label_;
};

RealRuntime::Impl::Impl(Options options) : options_(options) {
  unsigned n = options_.workerThreads;
  if (n == 0) n = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([pool = pool_] { workerLoop(pool); });
  timerThread_ = std::thread([timer = timer_] { timerLoop(timer); });
}

RealRuntime::Impl::~Impl() {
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

RealRuntime::RealRuntime() : RealRuntime(Options{}) {}

RealRuntime::RealRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {}

RealRuntime::~RealRuntime() = default;

const Clock& RealRuntime::clock() const {
  return impl_->clock_;
}

std::shared_ptr<DispatchQueue> RealRuntime::makeSerialQueue(std::string label) {
  // The executor holds the pool, not the runtime: a drain may go on after
  // the runtime was released by one of its own tasks.
  return std::make_shared<Impl::SerialQueue>(
      *impl_, std::move(label), [pool = impl_->pool_](Task job) { Impl::submit(*pool, std::move(job)); });
}

std::shared_ptr<DispatchQueue> RealRuntime::makeConcurrentQueue(std::string label) {
  return std::make_shared<Impl::ConcurrentQueue>(*impl_, std::move(label));
}

std::shared_ptr<DispatchQueue> RealRuntime::makeMainQueue(std::string label) {
  if (impl_->options_.mainQueue == MainQueueMode::workerThreads) return makeSerialQueue(std::move(label));
  return std::make_shared<Impl::SerialQueue>(
      *impl_, std::move(label), [impl = impl_.get()](Task job) { impl->submitToMainLoop(std::move(job)); });
}

void RealRuntime::Impl::submit(PoolState& pool, Task job) {
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) return;
    pool.jobs.push_back(std::move(job));
  }
  pool.cv.notify_one();
}

void RealRuntime::Impl::submitToMainLoop(Task job) {
  {
    std::lock_guard lock(mainMutex_);
    mainJobs_.push_back(std::move(job));
  }
  mainCv_.notify_all();
}

void RealRuntime::Impl::schedule(Duration delay, Task job) {
  auto due = steadyAfter(delay);
  {
    std::lock_guard lock(timer_->mutex);
    if (timer_->stopping) return;
    timer_->timers.emplace(TimerKey{due, timer_->sequence++}, std::move(job));
  }
  timer_->cv.notify_all();
}

void RealRuntime::Impl::workerLoop(std::shared_ptr<PoolState> pool) {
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

void RealRuntime::Impl::timerLoop(std::shared_ptr<TimerState> timer) {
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
      std::lock_guard lock(impl_->mainMutex_);
      if (impl_->mainJobs_.empty()) return count;
      job = std::move(impl_->mainJobs_.front());
      impl_->mainJobs_.pop_front();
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
      std::unique_lock lock(impl_->mainMutex_);
      if (impl_->mainJobs_.empty()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return done();
        impl_->mainCv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
        continue;
      }
      job = std::move(impl_->mainJobs_.front());
      impl_->mainJobs_.pop_front();
    }
    job();
  }
  return true;
}

}  // namespace veltrana::platform
