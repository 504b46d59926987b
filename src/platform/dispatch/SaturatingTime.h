#pragma once

#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform {

/// `t + d` for a non-negative `d`, held at Duration::max() instead of
/// overflowing: a deadline there is the end of time, which never comes.
inline Duration saturatingAdd(Duration t, Duration d) {
  return d > Duration::max() - t ? Duration::max() : t + d;
}

}  // namespace veltrana::platform
