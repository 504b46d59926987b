#include "core/VLMetadata.h"

#include "common/EncodingError.h"

namespace veltrana {

VeltranaError encodingFailure(VLMetadataType type) noexcept {
  auto error = EncodingError::fromRawValue(rawValue(type));
  if (!error) return VeltranaError(VeltranaError::Kind::internalError);
  return VeltranaError::wrapping(std::make_exception_ptr(*error));
}

}  // namespace veltrana
