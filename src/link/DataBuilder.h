#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// The reassembly state of one incoming message: the counts M and P from the
/// header of its first chunk and the chunks received so far. Counts chunks,
/// not bytes: each received value is one chunk, whatever its length and first
/// byte. Holds at most M metadata and P payload chunks.
///
/// Not thread-safe: used under the serialisation of the transfer state.
class DataBuilder {
 public:
  /// The header bytes at the front of the first chunk: 0x01, M, P.
  static constexpr std::size_t controlBytesCount = 3;

  /// The builder of a message whose first chunk is `data`; nothing when the
  /// value cannot be a first chunk: shorter than 4 bytes (a first chunk
  /// carries at least one metadata byte), byte 0 other than 0x01, or M of 0
  /// (such a message could never complete).
  static std::optional<DataBuilder> make(std::span<const std::uint8_t> data);

  /// Takes the next chunk as metadata while fewer than M are held, else as
  /// payload while fewer than P are held; answers whether it was taken.
  bool append(std::span<const std::uint8_t> chunk);

  /// Exactly M metadata and P payload chunks are held.
  bool isComplete() const;

  int totalExpectedMetadataChunks() const { return totalExpectedMetadataChunks_; }
  int totalExpectedPayloadChunks() const { return totalExpectedPayloadChunks_; }
  /// The first element is the first chunk without its header.
  const std::vector<Bytes>& metadataChunks() const { return metadataChunks_; }
  const std::vector<Bytes>& payloadChunks() const { return payloadChunks_; }

 private:
  DataBuilder() = default;

  int totalExpectedMetadataChunks_ = 0;
  int totalExpectedPayloadChunks_ = 0;
  std::vector<Bytes> metadataChunks_;
  std::vector<Bytes> payloadChunks_;
};

}  // namespace veltrana
