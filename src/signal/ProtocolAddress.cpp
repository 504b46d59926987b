/*
 * Validates a peer address when it is built and turns it into the library's address struct on
 * request. The struct borrows the name from this object.
 */
#include "signal/ProtocolAddress.h"

#include <limits>

#include <signal_protocol.h>

#include "signal/SignalError.h"

namespace veltrana::signal {

ProtocolAddress::ProtocolAddress(std::string name, std::uint32_t deviceId)
    : name_(std::move(name)), deviceId_(deviceId) {
  // Rejects an empty name before the zero-byte and device-id checks.
  if (name_.empty()) throw SignalError(SignalError::Kind::invalidArgument, "protocol address: empty name");
  if (name_.find('\0') != std::string::npos) {
    throw SignalError(SignalError::Kind::invalidArgument, "protocol address: name holds a zero byte");
  }
  // The same bound as for a pre-key bundle's device id: the value must fit a signed 32-bit int, so
  // the cast in native() stays non-negative.
  if (deviceId_ > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw SignalError(SignalError::Kind::invalidArgument, "protocol address: device id out of range");
  }
}

signal_protocol_address ProtocolAddress::native() const {
  // Passes the name's pointer together with its size, so the library gets the length directly and
  // not only the terminator.
  return signal_protocol_address{name_.c_str(), name_.size(), static_cast<std::int32_t>(deviceId_)};
}

}  // namespace veltrana::signal
