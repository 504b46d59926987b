#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/LinkFraming.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// The chunks of one outgoing transaction, cut and copied once when it is
/// made, exactly as they go on the link, and handed out one by one.
///
/// Wire format with chunk size S: the three bytes 0x01, M, P followed by the
/// metadata, cut into M chunks of S bytes; then the payload (none when absent
/// or empty), cut into P chunks of S bytes, starting on a fresh chunk. Only
/// the last chunk of each part is shorter, with one exception: when a part of
/// two or more chunks would end in a chunk of one byte, the chunk before it
/// gives up its last byte and the part ends in chunks of S - 1 and 2 bytes.
/// The receiver counts chunks, not bytes, so it needs nothing to follow this;
/// the rule keeps such parts byte for byte as earlier releases of the link
/// sent them, whose receivers took any single byte 0x02 to 0x04 for a
/// command. Receivers now never take a chunk for a command (commands are
/// notified, chunks written or read), so a payload of one byte, whatever its
/// value, goes as one chunk of that byte.
///
/// Not thread-safe: used under the serialisation of the transfer state.
class DataPartitioner {
 public:
  /// The header in front of the metadata: 0x01, M, P.
  static constexpr std::size_t kControlBytesCount = 3;
  /// M and P are one unsigned byte each.
  static constexpr std::size_t kMaximumChunksPerPart = kMaximumLinkPayloadChunks;
  /// The smallest chunk size that can carry a first chunk.
  static constexpr std::size_t kMinimumChunkSize = 4;

  /// Cuts the transaction. Throws BLEError::payloadDataSizeExceeded, cutting
  /// nothing, when the chunk size is below kMinimumChunkSize, when either part
  /// needs more than 255 chunks, or when a chunk size of 4 would leave a first
  /// chunk below 4 bytes. Throws std::invalid_argument for empty metadata,
  /// which no receiver could take as a first chunk.
  DataPartitioner(const Bytes& metadata, const std::optional<Bytes>& payload, std::size_t chunkSize);

  /// Cuts bytes into consecutive slices of at most `chunkSize` bytes (the
  /// last one may be shorter), each copied into a byte string of its own;
  /// empty input gives no slice. `chunkSize` must not be 0.
  static std::vector<Bytes> chunks(std::span<const std::uint8_t> data, std::size_t chunkSize);

  /// The next chunk, valid as long as the partitioner lives, moving on by one;
  /// null, changing nothing, once every chunk has been handed out.
  const Bytes* nextChunk();
  bool hasMoreChunks() const { return currentIndex_ < dataChunks_.size(); }

  /// The M metadata chunks, then the P payload chunks.
  const std::vector<Bytes>& dataChunks() const { return dataChunks_; }
  /// The index of the next chunk to hand out.
  std::size_t currentIndex() const { return currentIndex_; }
  std::size_t metadataChunksCount() const { return metadataChunksCount_; }
  std::size_t payloadChunksCount() const { return dataChunks_.size() - metadataChunksCount_; }

 private:
  std::vector<Bytes> dataChunks_;
  std::size_t metadataChunksCount_ = 0;
  std::size_t currentIndex_ = 0;
};

}  // namespace veltrana
