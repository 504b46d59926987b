// Base64 decoding of arbitrary text never crashes, and what decodes encodes back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veltrana/platform/types/Bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = veltrana::base64Decode(text)) {
    if (veltrana::base64Encode(*bytes) != text) std::abort();
  }
  return 0;
}
