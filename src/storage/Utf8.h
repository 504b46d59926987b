#pragma once

#include <cstdint>
#include <span>

namespace veltrana {

/// Whether `bytes` are well-formed UTF-8: no overlong forms, no surrogates,
/// nothing above U+10FFFF, no truncated sequence.
bool isValidUtf8(std::span<const std::uint8_t> bytes);

}  // namespace veltrana
