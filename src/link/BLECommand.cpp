/*
 * Maps raw bytes to link commands: makeBLECommand checks the range, and classifyBLECommand tells a
 * multi-byte message start from a one-byte command.
 */
#include "link/BLECommand.h"

namespace veltrana {

std::optional<BLECommand> makeBLECommand(std::uint8_t rawValue) {
  if (rawValue < 0x01 || rawValue > 0x04) return std::nullopt;
  return static_cast<BLECommand>(rawValue);
}

std::optional<BLECommand> classifyBLECommand(std::span<const std::uint8_t> value) {
  if (value.empty()) return std::nullopt;
  const std::uint8_t first = value.front();
  if (first == static_cast<std::uint8_t>(BLECommand::messageHeader)) {
    // A lone 0x01 is no command and too short to be a first chunk, so it gets nothing.
    return value.size() >= 2 ? std::optional(BLECommand::messageHeader) : std::nullopt;
  }
  // Only one-byte values are commands; 0x02 to 0x04 followed by more bytes gets nothing.
  if (first >= 0x02 && first <= 0x04 && value.size() == 1) return makeBLECommand(first);
  return std::nullopt;
}

}  // namespace veltrana
