/*
 * Assembles one incoming message. make lets DataBuilder judge the first chunk and wraps the
 * accepted builder, and later chunks go through append. metadata and payload join the builder's
 * stored chunks, but only once it reports complete.
 */
#include "link/BLEIncomingPacket.h"

#include <vector>

namespace veltrana {

namespace {

// Sums the chunk sizes first so the result is allocated once; an empty list gives empty bytes.
Bytes joined(const std::vector<Bytes>& chunks) {
  std::size_t length = 0;
  for (const Bytes& chunk : chunks) length += chunk.size();
  Bytes result;
  result.reserve(length);
  for (const Bytes& chunk : chunks) result.insert(result.end(), chunk.begin(), chunk.end());
  return result;
}

}  // namespace

std::shared_ptr<BLEIncomingPacket> BLEIncomingPacket::make(const std::shared_ptr<BLEPeer>& blePeer,
                                                           std::span<const std::uint8_t> data,
                                                           const Uuid& transactionID) {
  auto builder = DataBuilder::make(data);
  if (!builder) return nullptr;
  // Built with new because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<BLEIncomingPacket>(
      new BLEIncomingPacket(blePeer, transactionID, std::move(*builder)));
}

std::optional<Bytes> BLEIncomingPacket::metadata() const {
  if (!isComplete()) return std::nullopt;
  return joined(dataBuilder_.metadataChunks());
}

std::optional<Bytes> BLEIncomingPacket::payload() const {
  // A complete packet expecting zero payload chunks answers nothing rather than empty bytes.
  if (!isComplete() || dataBuilder_.totalExpectedPayloadChunks() == 0) return std::nullopt;
  return joined(dataBuilder_.payloadChunks());
}

}  // namespace veltrana
