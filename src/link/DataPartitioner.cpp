/*
 * Cuts an outgoing message into the chunks it is sent as. The constructor checks the sizes, puts
 * the 0x01, M, P header in front of the metadata, and cuts header and metadata and then the
 * payload through cutInto. nextChunk() then hands the chunks out in order by advancing
 * currentIndex_.
 */
#include "link/DataPartitioner.h"

#include <algorithm>
#include <stdexcept>

#include "link/BLEError.h"

namespace veltrana {

namespace {

std::size_t chunksCount(std::size_t length, std::size_t chunkSize) {
  // Ceiling division: a length of 10 at chunk size 4 gives 3.
  return (length + chunkSize - 1) / chunkSize;
}

// Appends the chunks of `data` to `out`. A part of two or more chunks never
// ends in a chunk of one byte: the chunk before it then gives up its last byte.
void cutInto(std::span<const std::uint8_t> data, std::size_t chunkSize, std::vector<Bytes>& out) {
  std::vector<Bytes> parts = DataPartitioner::chunks(data, chunkSize);
  // Example with 9 bytes at size 4: chunks of 4, 4 and 1 become 4, 3 and 2, and the chunk count
  // stays the same.
  if (parts.size() >= 2 && parts.back().size() == 1) {
    Bytes& before = parts[parts.size() - 2];
    parts.back().insert(parts.back().begin(), before.back());
    before.pop_back();
  }
  for (Bytes& part : parts) out.push_back(std::move(part));
}

}  // namespace

DataPartitioner::DataPartitioner(const Bytes& metadata, const std::optional<Bytes>& payload,
                                 std::size_t chunkSize) {
  if (metadata.empty()) throw std::invalid_argument("DataPartitioner: the metadata must not be empty");
  if (chunkSize < kMinimumChunkSize) throw BLEError(BLEError::payloadDataSizeExceeded);
  const std::size_t payloadLength = payload ? payload->size() : 0;
  // M also covers the 3 header bytes: 5 metadata bytes at size 4 need 2 chunks.
  const std::size_t m = chunksCount(kControlBytesCount + metadata.size(), chunkSize);
  const std::size_t p = chunksCount(payloadLength, chunkSize);
  // Checked before anything is cut, so M and P are bounded by kMaximumChunksPerPart before the
  // byte casts below.
  if (m > kMaximumChunksPerPart || p > kMaximumChunksPerPart)
    throw BLEError(BLEError::payloadDataSizeExceeded);

  Bytes head;
  head.reserve(kControlBytesCount + metadata.size());
  head.push_back(0x01);
  head.push_back(static_cast<std::uint8_t>(m));
  head.push_back(static_cast<std::uint8_t>(p));
  head.insert(head.end(), metadata.begin(), metadata.end());

  dataChunks_.reserve(m + p);
  cutInto(head, chunkSize, dataChunks_);
  // Recorded before the payload is appended, so payloadChunksCount() is the remainder.
  metadataChunksCount_ = dataChunks_.size();
  if (payload) cutInto(*payload, chunkSize, dataChunks_);

  // A first chunk carries at least one metadata byte.
  if (dataChunks_.front().size() < kMinimumChunkSize) throw BLEError(BLEError::payloadDataSizeExceeded);
}

std::vector<Bytes> DataPartitioner::chunks(std::span<const std::uint8_t> data, std::size_t chunkSize) {
  std::vector<Bytes> result;
  result.reserve(chunksCount(data.size(), chunkSize));
  for (std::size_t offset = 0; offset < data.size(); offset += chunkSize) {
    const std::size_t length = std::min(chunkSize, data.size() - offset);
    result.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  return result;
}

const Bytes* DataPartitioner::nextChunk() {
  if (!hasMoreChunks()) return nullptr;
  // Post-increment: answers the current chunk, then moves on.
  return &dataChunks_[currentIndex_++];
}

}  // namespace veltrana
