/*
 * Bridges Ref to the library's reference counting by casting objects to signal_type_base, and
 * copies bytes into new library buffers.
 */
#include "signal/detail/Native.h"

#include "signal/detail/Ref.h"

namespace veltrana::signal::detail {

void retainObject(void* object) {
  signal_type_ref(static_cast<signal_type_base*>(object));
}

void releaseObject(void* object) {
  signal_type_unref(static_cast<signal_type_base*>(object));
}

signal_buffer* newBuffer(std::span<const std::uint8_t> bytes) {
  signal_buffer* buffer = signal_buffer_create(bytes.data(), bytes.size());
  // A failed allocation becomes an internalError exception, so callers never get a null buffer
  // back.
  if (buffer == nullptr) throw SignalError(SignalError::Kind::internalError, "out of memory");
  return buffer;
}

}  // namespace veltrana::signal::detail
