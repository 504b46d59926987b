#pragma once

#include <cstdint>

namespace veltrana::platform {

/// The C library's uniform random number: [0, upperBound) from the secure
/// source, without modulo bias; 0 when upperBound < 2.
std::uint32_t arc4randomUniform(std::uint32_t upperBound);

}  // namespace veltrana::platform
