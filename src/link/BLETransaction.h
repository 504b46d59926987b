#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "link/DataPartitioner.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEPeer;

/// One outgoing message to one peer, cut into chunks when it is made (see
/// DataPartitioner for the wire format). The peer is not kept: the transfer
/// engine pairs transactions with peers. Equal when the ids are equal.
///
/// Not thread-safe: the partitioner moves on as chunks are handed out, under
/// the serialisation of the transfer state.
class BLETransaction {
 public:
  /// The largest payload a transaction takes, in bytes (140 KiB).
  static constexpr std::size_t kMaximumPayloadLength = 140 * 1024;

  /// A transaction toward `blePeer`, with the chunk size of its connection
  /// (chunkSize(of:)). Throws BLEError::payloadDataSizeExceeded for a payload
  /// over kMaximumPayloadLength (tested first), and whatever the partitioner
  /// refuses.
  BLETransaction(const Uuid& transactionID, const BLEPeer& blePeer, Bytes metadata,
                 std::optional<Bytes> payload);
  /// The same with a given chunk size.
  BLETransaction(const Uuid& transactionID, Bytes metadata, std::optional<Bytes> payload,
                 std::size_t chunkSize);

  BLETransaction(const BLETransaction&) = delete;
  BLETransaction& operator=(const BLETransaction&) = delete;

  /// The chunk size toward a peer: toward a peripheral (this device writes)
  /// its longest write with response; toward a central (this device is read)
  /// its longest notification or read answer; never more than
  /// kLargestLinkChunkSize (512 bytes, the longest attribute value).
  static std::size_t chunkSize(const BLEPeer& of);

  const Uuid& transactionID() const { return transactionID_; }
  const Bytes& metadata() const { return metadata_; }
  const std::optional<Bytes>& payload() const { return payload_; }
  std::size_t chunkSize() const { return chunkSize_; }
  DataPartitioner& dataPartitioner() { return dataPartitioner_; }
  const DataPartitioner& dataPartitioner() const { return dataPartitioner_; }

  /// The id's upper-case text.
  std::string debugDescription() const { return transactionID_.toString(); }

  friend bool operator==(const BLETransaction& a, const BLETransaction& b) {
    return a.transactionID_ == b.transactionID_;
  }

 private:
  Uuid transactionID_;
  Bytes metadata_;
  std::optional<Bytes> payload_;
  std::size_t chunkSize_;
  DataPartitioner dataPartitioner_;
};

}  // namespace veltrana
