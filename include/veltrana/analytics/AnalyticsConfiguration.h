#pragma once

#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::analytics {

/// Fixes the day under which an Analytics instance counts every event: the
/// calendar day of `date`. Immutable.
class AnalyticsConfiguration {
 public:
  explicit AnalyticsConfiguration(platform::SystemTime date) : date_(date) {}
  platform::SystemTime date() const { return date_; }

 private:
  const platform::SystemTime date_;
};

}  // namespace veltrana::analytics
