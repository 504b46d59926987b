/*
 * Wraps a platform timer that is made lazily, adding a suspended/resumed state so that platform
 * resume and suspend calls happen only on real transitions. The tick handler reaches the user's
 * handler through a shared Handler slot that it holds weakly. The destructor cancels the timer and
 * empties that slot.
 */
#include "link/RepeatingTimer.h"

#include <utility>

namespace veltrana {

RepeatingTimer::RepeatingTimer(platform::DispatchRuntime& runtime, platform::Duration timeInterval,
                               std::shared_ptr<platform::DispatchQueue> dispatchQueue)
    : RepeatingTimer(timeInterval, std::move(dispatchQueue),
                     [&runtime](std::shared_ptr<platform::DispatchQueue> queue, platform::Duration interval,
                                platform::Task handler) {
                       return platform::makeTimer(runtime, std::move(queue), interval, std::move(handler));
                     }) {}

RepeatingTimer::RepeatingTimer(platform::Duration timeInterval,
                               std::shared_ptr<platform::DispatchQueue> dispatchQueue, TimerFactory makeTimer)
    : timeInterval_(timeInterval),
      dispatchQueue_(std::move(dispatchQueue)),
      makeTimer_(std::move(makeTimer)) {}

RepeatingTimer::~RepeatingTimer() {
  std::shared_ptr<platform::DispatchTimer> timer;
  State state;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(timer_);
    state = state_;
    state_ = State::resumed;
  }
  std::function<void()> dropped;
  {
    std::lock_guard lock(handler_->mutex);
    dropped = std::move(handler_->eventHandler);  // an empty handler from now on
    // A moved-from std::function is only valid but unspecified, so it is emptied explicitly.
    handler_->eventHandler = nullptr;
  }
  if (timer) {
    timer->cancel();
    if (state == State::suspended) timer->resume();  // never released while suspended
  }
  // `dropped` (the event handler) goes last, outside every lock.
}

RepeatingTimer::State RepeatingTimer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void RepeatingTimer::setEventHandler(std::function<void()> eventHandler) {
  std::lock_guard lock(handler_->mutex);
  // The old handler leaves with the parameter, after the lock is released.
  std::swap(handler_->eventHandler, eventHandler);
}

platform::DispatchTimer& RepeatingTimer::timerLocked() {
  if (!timer_) {
    std::weak_ptr<Handler> weak = handler_;
    timer_ = makeTimer_(dispatchQueue_, timeInterval_, [weak] {
      auto handler = weak.lock();
      if (!handler) return;
      std::function<void()> eventHandler;
      {
        std::lock_guard lock(handler->mutex);
        // Copied under the lock and run outside it, so the handler may call setEventHandler
        // without deadlock.
        eventHandler = handler->eventHandler;
      }
      if (eventHandler) eventHandler();
    });
  }
  return *timer_;
}

void RepeatingTimer::resume() {
  std::lock_guard lock(mutex_);
  // Only a real transition reaches the platform timer, keeping its resume and suspend calls
  // paired.
  if (state_ != State::suspended) return;
  state_ = State::resumed;
  timerLocked().resume();
}

void RepeatingTimer::suspend() {
  std::lock_guard lock(mutex_);
  if (state_ != State::resumed) return;
  state_ = State::suspended;
  timerLocked().suspend();
}

}  // namespace veltrana
