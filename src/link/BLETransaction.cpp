#include "link/BLETransaction.h"

#include <algorithm>

#include "core/LinkFraming.h"
#include "link/BLEError.h"
#include "link/BLEPeer.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"

namespace veltrana {

namespace {

std::optional<Bytes> checkedPayload(std::optional<Bytes> payload) {
  if (payload && payload->size() > BLETransaction::kMaximumPayloadLength) {
    throw BLEError(BLEError::payloadDataSizeExceeded);
  }
  return payload;
}

}  // namespace

BLETransaction::BLETransaction(const Uuid& transactionID, const BLEPeer& blePeer, Bytes metadata,
                               std::optional<Bytes> payload)
    : BLETransaction(transactionID, std::move(metadata), std::move(payload), chunkSize(blePeer)) {}

BLETransaction::BLETransaction(const Uuid& transactionID, Bytes metadata, std::optional<Bytes> payload,
                               std::size_t chunkSize)
    : transactionID_(transactionID),
      metadata_(std::move(metadata)),
      payload_(checkedPayload(std::move(payload))),
      chunkSize_(chunkSize),
      dataPartitioner_(metadata_, payload_, chunkSize) {}

std::size_t BLETransaction::chunkSize(const BLEPeer& of) {
  const BLEConnectionType& type = of.connectionType();
  std::size_t size;
  if (const auto* peripheral = type.peripheral()) {
    size = peripheral->peripheral->maximumWriteValueLength(platform::bluetooth::WriteType::withResponse);
  } else {
    size = type.central()->central->maximumUpdateValueLength();
  }
  // No chunk is larger than one long write (512 bytes), in either direction: a
  // read answer carries at most one attribute value, so a longer chunk would fail
  // the central's read and stop the read flow, and both directions then frame
  // the same messages.
  return std::min(size, kLargestLinkChunkSize);
}

}  // namespace veltrana
