#pragma once

#include <cstdint>
#include <span>

namespace veltrana::platform {

/// Read-only bytes for the crypto primitives: a Bytes, an array, or a pointer
/// and a length all convert to it.
using ByteView = std::span<const std::uint8_t>;

}  // namespace veltrana::platform
