#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchTimer.h"

namespace veltrana {

/// A repeating timer on a dispatch queue that can be suspended and resumed:
/// the first tick comes `timeInterval` after the first resume, then one every
/// `timeInterval` on a strict grid (no leeway). A new timer has no handler and
/// is suspended.
///
/// The underlying platform timer is made on first use (resume or suspend). Its
/// handler holds this object weakly: once the object is destroyed no tick
/// reaches the event handler. Destruction clears the handler, cancels the
/// platform timer and, when it is suspended, resumes it, so that it is never
/// released while suspended.
///
/// Thread-safe: one lock guards the state, never held while the handler runs.
class RepeatingTimer {
 public:
  enum class State { suspended = 0, resumed = 1 };
  /// Makes the platform timer (a strict timer of the runtime by default;
  /// tests pass their own to watch it).
  using TimerFactory = std::function<std::shared_ptr<platform::DispatchTimer>(
      std::shared_ptr<platform::DispatchQueue> queue, platform::Duration interval, platform::Task handler)>;

  RepeatingTimer(platform::DispatchRuntime& runtime, platform::Duration timeInterval,
                 std::shared_ptr<platform::DispatchQueue> dispatchQueue);
  RepeatingTimer(platform::Duration timeInterval, std::shared_ptr<platform::DispatchQueue> dispatchQueue,
                 TimerFactory makeTimer);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  platform::Duration timeInterval() const { return timeInterval_; }
  State state() const;

  /// Called on each tick, on the timer's queue.
  void setEventHandler(std::function<void()> eventHandler);

  /// Resumes the timer when it is suspended; otherwise nothing.
  void resume();
  /// Suspends the timer when it is resumed; otherwise nothing.
  void suspend();

 private:
  // The handler slot the platform timer's handler reaches weakly.
  struct Handler {
    std::mutex mutex;
    std::function<void()> eventHandler;  // guarded by mutex
  };

  /// The platform timer, made on first use. Under mutex_.
  platform::DispatchTimer& timerLocked();

  const platform::Duration timeInterval_;
  const std::shared_ptr<platform::DispatchQueue> dispatchQueue_;
  const TimerFactory makeTimer_;
  const std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();

  mutable std::mutex mutex_;
  std::shared_ptr<platform::DispatchTimer> timer_;  // guarded by mutex_
  State state_ = State::suspended;                  // guarded by mutex_
};

}  // namespace veltrana
