// Reading message metadata from arbitrary bytes never crashes and fails only
// with JsonDecodingError; whatever reads writes back to JSON that reads as the
// same metadata.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/VLMessageMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrana;
  VLMessageMetadata metadata;
  try {
    metadata = VLMessageMetadata::decode(std::span<const std::uint8_t>(data, size));
  } catch (const JsonDecodingError&) {
    return 0;
  }
  if (VLMessageMetadata::decode(metadata.encodedData()) != metadata) std::abort();
  return 0;
}
