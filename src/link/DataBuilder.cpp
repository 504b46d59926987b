/*
 * Reassembles one incoming message: make() reads M and P from the first chunk's header, append()
 * fills M metadata slots then P payload slots, and isComplete() reports when both are full.
 */
#include "link/DataBuilder.h"

namespace veltrana {

std::optional<DataBuilder> DataBuilder::make(std::span<const std::uint8_t> data) {
  // P, data[2], may be 0: the bytes 01 01 00 plus one byte make a builder that is complete at
  // once.
  if (data.size() < controlBytesCount + 1 || data[0] != 0x01 || data[1] == 0) return std::nullopt;
  DataBuilder builder;
  builder.totalExpectedMetadataChunks_ = data[1];
  builder.totalExpectedPayloadChunks_ = data[2];
  builder.metadataChunks_.emplace_back(data.begin() + controlBytesCount, data.end());
  return builder;
}

bool DataBuilder::append(std::span<const std::uint8_t> chunk) {
  if (metadataChunks_.size() < static_cast<std::size_t>(totalExpectedMetadataChunks_)) {
    metadataChunks_.emplace_back(chunk.begin(), chunk.end());
    return true;
  }
  if (payloadChunks_.size() < static_cast<std::size_t>(totalExpectedPayloadChunks_)) {
    payloadChunks_.emplace_back(chunk.begin(), chunk.end());
    return true;
  }
  // Both parts are full, so the chunk is not taken.
  return false;
}

bool DataBuilder::isComplete() const {
  return metadataChunks_.size() == static_cast<std::size_t>(totalExpectedMetadataChunks_) &&
         payloadChunks_.size() == static_cast<std::size_t>(totalExpectedPayloadChunks_);
}

}  // namespace veltrana
