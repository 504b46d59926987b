#pragma once

#include <cstdint>
#include <span>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana::signal {

namespace detail {
class StoreBridge;
}

class Context;

/// The state of the sessions with one peer device (the current one and the
/// archived ones), in the library's serialised form (protobuf). A value that
/// the session store keeps; only the library changes its content.
class SessionRecord {
 public:
  /// Throws SignalError (protobufError or invalidKey) when `bytes` is not a
  /// session record.
  static SessionRecord deserialize(Context& context, std::span<const std::uint8_t> bytes);

  const Bytes& serialize() const { return bytes_; }

 private:
  friend class detail::StoreBridge;
  // Bytes the library wrote itself, taken without parsing them again.
  explicit SessionRecord(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace veltrana::signal
