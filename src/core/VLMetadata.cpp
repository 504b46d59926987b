/*
 * Maps a metadata type to the error for its failed encoding, falling back to internalError when no
 * EncodingError case matches its raw value.
 */
#include "core/VLMetadata.h"

#include "common/EncodingError.h"
#include "common/ErrorConversion.h"

namespace veltrana {

VeltranaError encodingFailure(VLMetadataType type) noexcept {
  auto error = EncodingError::fromRawValue(rawValue(type));
  if (!error) return VeltranaError(VeltranaError::Kind::internalError);
  return wrapping(std::make_exception_ptr(*error));
}

}  // namespace veltrana
