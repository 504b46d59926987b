#pragma once

#include <concepts>

#include "common/Json.h"
#include "core/VLMetadataType.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {

/// A message the link carries as the metadata part of a transaction: the
/// message metadata and the handshake messages. Such a value has the fields
/// `metadataType` and `messageID` and a JSON form given by `toJson(value)`.
template <class T>
concept VLMetadata = requires(const T& value) {
  { value.metadataType } -> std::convertible_to<VLMetadataType>;
  { value.messageID } -> std::convertible_to<Uuid>;
  { toJson(value) } -> std::convertible_to<Json>;
};

/// The error a failed encoding of a `type` message turns into:
/// VeltranaError::encodingError with the code of the matching EncodingError.
VeltranaError encodingFailure(VLMetadataType type) noexcept;

/// The JSON bytes of any VLMetadata value, written by a fresh encoder on every
/// call. Whatever the encoder throws is dropped and encodingFailure(type) is
/// thrown instead. Every VLMetadata type's encodedData() is this.
template <VLMetadata T>
Bytes defaultEncodedData(const T& value) {
  try {
    return dumpJsonBytes(toJson(value));
  } catch (...) {
    throw encodingFailure(value.metadataType);
  }
}

}  // namespace veltrana
