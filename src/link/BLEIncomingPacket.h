#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "link/DataBuilder.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEPeer;

/// One message being received from one peer: opened by a valid first chunk,
/// growing by one chunk per received value until complete. Holds its peer
/// weakly. `transactionID` is local (it never travels) and identifies the
/// packet; two packets are equal when their ids are.
///
/// Not thread-safe: used under the serialisation of the transfer state.
class BLEIncomingPacket {
 public:
  /// The packet that `data` opens, or null when `data` cannot be a first
  /// chunk (DataBuilder::make).
  static std::shared_ptr<BLEIncomingPacket> make(const std::shared_ptr<BLEPeer>& blePeer,
                                                 std::span<const std::uint8_t> data,
                                                 const Uuid& transactionID);

  /// The sending peer, while it lives.
  std::shared_ptr<BLEPeer> blePeer() const { return blePeer_.lock(); }
  const Uuid& transactionID() const { return transactionID_; }
  const DataBuilder& dataBuilder() const { return dataBuilder_; }

  /// Passes the chunk to the builder; whether it was taken.
  bool append(std::span<const std::uint8_t> chunk) { return dataBuilder_.append(chunk); }
  bool isComplete() const { return dataBuilder_.isComplete(); }
  /// When complete, the metadata chunks joined in order (header excluded).
  std::optional<Bytes> metadata() const;
  /// When complete and P > 0, the payload chunks joined in order; otherwise
  /// nothing (a complete packet without payload chunks has no payload).
  std::optional<Bytes> payload() const;

  friend bool operator==(const BLEIncomingPacket& a, const BLEIncomingPacket& b) {
    return a.transactionID_ == b.transactionID_;
  }

 private:
  BLEIncomingPacket(std::weak_ptr<BLEPeer> blePeer, const Uuid& transactionID, DataBuilder dataBuilder)
      : blePeer_(std::move(blePeer)), transactionID_(transactionID), dataBuilder_(std::move(dataBuilder)) {}

  std::weak_ptr<BLEPeer> blePeer_;
  Uuid transactionID_;
  DataBuilder dataBuilder_;
};

}  // namespace veltrana
