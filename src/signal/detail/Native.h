#pragma once

// Helpers for this layer's calls into libsignal-protocol-c: ownership of the
// library's reference-counted objects and buffers, and error checks.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <signal_protocol.h>

#include "veltrana/platform/types/Bytes.h"
#include "signal/SignalError.h"

namespace veltrana::signal::detail {

/// Throws the SignalError for `result` when it is an error code.
inline int check(int result, std::string_view operation) {
  if (result < 0) throw SignalError::fromLibraryCode(result, operation);
  return result;
}

/// A library buffer, freed (zeroed first) when the owner goes.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(signal_buffer* buffer) : buffer_(buffer) {}
  Buffer(Buffer&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    std::swap(buffer_, other.buffer_);
    return *this;
  }
  ~Buffer() {
    if (buffer_ != nullptr) signal_buffer_bzero_free(buffer_);
  }

  signal_buffer** out() { return &buffer_; }
  signal_buffer* get() const { return buffer_; }
  signal_buffer* release() { return std::exchange(buffer_, nullptr); }
  const std::uint8_t* data() const { return buffer_ ? signal_buffer_const_data(buffer_) : nullptr; }
  std::size_t size() const { return buffer_ ? signal_buffer_len(buffer_) : 0; }
  Bytes bytes() const { return buffer_ ? Bytes(data(), data() + size()) : Bytes(); }

 private:
  signal_buffer* buffer_ = nullptr;
};

/// A library buffer holding a copy of `bytes`; throws internalError when out
/// of memory.
signal_buffer* newBuffer(std::span<const std::uint8_t> bytes);

/// A copy of a buffer's content (empty for a null buffer).
inline Bytes copyOf(const signal_buffer* buffer) {
  if (buffer == nullptr) return {};
  const std::uint8_t* data = signal_buffer_const_data(buffer);
  return Bytes(data, data + signal_buffer_len(buffer));
}

}  // namespace veltrana::signal::detail
