#pragma once

#include <cstddef>

namespace veltrana {

// What the link's framing can carry, so that a message no link could ever
// frame is refused before it is stored or handed to any link.
//
// A transaction goes on the link as chunks of the connection's chunk size S:
// first the 3 header bytes (0x01, M, P) and the metadata, cut into M chunks,
// then the payload, cut into P chunks starting on a fresh chunk. M and P each
// travel in one unsigned byte of the header, so a payload takes at most 255
// chunks, and the header and metadata take nothing from them. S is the
// largest value one write with response (central to peripheral) or one read
// (peripheral to central) carries on the connection, and neither carries
// more than the largest attribute value of the ATT bearer, 512 bytes. Hence
// no link can frame a payload of more than 255 x 512 = 130,560 bytes,
// whatever its connection; a link whose own chunk size is smaller refuses
// smaller payloads too, when it builds the transaction.

/// The most payload chunks one transaction can declare (one header byte).
inline constexpr std::size_t kMaximumLinkPayloadChunks = 255;
/// The largest chunk any link uses, in bytes (one write with response).
inline constexpr std::size_t kLargestLinkChunkSize = 512;
/// The largest payload any link can frame, in bytes (130,560).
inline constexpr std::size_t kLargestFramablePayloadLength =
    kMaximumLinkPayloadChunks * kLargestLinkChunkSize;

}  // namespace veltrana
