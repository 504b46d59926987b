#pragma once

#include <compare>
#include <cstdint>
#include <string>

struct signal_protocol_address;

namespace veltrana::signal {

/// A peer's address: a name (the kit uses the upper-case text of a user id)
/// and a device id. A value type that owns its name, so the library's view of
/// it stays valid for as long as an operation needs it.
class ProtocolAddress {
 public:
  /// Throws SignalError(invalidArgument) when the name is empty, holds a zero
  /// byte (the library treats names as C text), or when the device id does not
  /// fit the library's signed 32-bit field.
  ProtocolAddress(std::string name, std::uint32_t deviceId);

  const std::string& name() const { return name_; }
  std::uint32_t deviceId() const { return deviceId_; }

  /// The library's view, pointing into this object: valid while it lives
  /// unchanged.
  signal_protocol_address native() const;

  friend bool operator==(const ProtocolAddress&, const ProtocolAddress&) = default;
  friend auto operator<=>(const ProtocolAddress&, const ProtocolAddress&) = default;

 private:
  std::string name_;
  std::uint32_t deviceId_;
};

}  // namespace veltrana::signal
