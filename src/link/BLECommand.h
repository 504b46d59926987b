#pragma once

// Link control on the transfer characteristic: a command is a value of
// exactly one byte, and only a peripheral sends commands, always as a
// notification to one central. The only other values on the link are the
// chunks of transactions (BLETransaction.h), whose first chunk starts with the
// byte of `messageHeader`; a chunk travels as a written value or a read
// answer, never as a notification, so a chunk may be any single byte. Pure
// functions and plain values: safe on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace veltrana {

namespace platform::bluetooth {
class Central;
}

/// The command bytes of the link. Raw values are the case's position plus one.
enum class BLECommand : std::uint8_t {
  /// The first byte of the first chunk of a transaction; never sent alone.
  messageHeader = 0x01,
  /// Defined but never sent; ignored when received.
  noMoreData = 0x02,
  /// Peripheral to central, as a notification: read the next chunk.
  readRequest = 0x03,
  /// Peripheral to central, as a notification: drop the link to this peer.
  closeConnection = 0x04,
};

/// The case with this raw value; nothing outside 1 to 4.
std::optional<BLECommand> makeBLECommand(std::uint8_t rawValue);

/// Classifies a received characteristic value: `messageHeader` for a value of
/// at least two bytes beginning 0x01; `noMoreData`, `readRequest` or
/// `closeConnection` for the single byte 0x02, 0x03 or 0x04; nothing for
/// every other value (the empty value, a single 0x01, a longer value beginning
/// 0x02 to 0x04, any other first byte). Only a central classifies, and only
/// the notifications it hears: it acts on the last three and takes everything
/// else, `messageHeader` included, as a chunk.
std::optional<BLECommand> classifyBLECommand(std::span<const std::uint8_t> value);

/// A command notification still waiting to be sent to one central.
struct BLECentralCommand {
  BLECommand command;
  std::shared_ptr<platform::bluetooth::Central> central;
};

}  // namespace veltrana
