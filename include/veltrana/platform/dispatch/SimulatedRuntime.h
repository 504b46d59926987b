#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "veltrana/Export.h"
#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform {

/// A deterministic runtime in virtual time. Tasks run on the thread that
/// drives the runtime, one at a time, in order of due time and then of
/// submission; nothing ever sleeps. Several environments (devices) may share
/// one runtime, each with its own queues.
///
/// Submitting is thread-safe; driving (runUntilIdle, advance, runUntil) must
/// be done from one thread at a time. `sync` runs on the caller's thread (no
/// other task can be running then): for a serial queue it first runs that
/// queue's tasks already due and submitted before it, as a real serial queue
/// would, then the task itself.
///
/// Virtual time ends just before Duration::max(): a task whose due time would
/// fall at or past that end never comes due, whatever the driver asks. A
/// limit or duration that reaches the end (Duration::max() itself, say) never
/// runs out: driving with it runs every task that will ever come due (a
/// repeating timer keeps it going) and leaves the clock at the due time of
/// the last task it ran, or where it was if it ran none; tasks submitted
/// after it still come due as usual.
class VELTRANA_EXPORT SimulatedRuntime final : public DispatchRuntime {
 public:
  /// `wallClockStart` is what `clock().now()` answers at virtual time 0.
  explicit SimulatedRuntime(SystemTime wallClockStart = SystemTime(std::chrono::seconds(1710000000)));
  ~SimulatedRuntime() override;
  SimulatedRuntime(const SimulatedRuntime&) = delete;
  SimulatedRuntime& operator=(const SimulatedRuntime&) = delete;

  const Clock& clock() const override;
  std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) override;
  std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label) override;
  std::shared_ptr<DispatchQueue> makeMainQueue(std::string label) override;

  /// Runs every task due now, including those they submit for now; virtual
  /// time does not move. Returns the number of tasks run.
  std::size_t runUntilIdle();
  /// Moves virtual time forward by `duration`, running every task that comes
  /// due on the way at its due time. Ends with the clock at now + duration
  /// (see above for a duration that reaches the end of time).
  std::size_t advance(Duration duration);
  /// Runs tasks in due order until `done()` holds (checked before each
  /// task) or until virtual time would pass now + `limit`, where the clock
  /// then stands (see above for a limit that reaches the end of time).
  /// Answers done().
  bool runUntil(const std::function<bool()>& done, Duration limit);

  /// Tasks submitted and not yet run (delayed ones included).
  std::size_t pendingTasks() const;
  Duration elapsed() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrana::platform
