// Base-85 decoding of arbitrary text never crashes; whatever decodes encodes to
// text that decodes back to the same bytes; and any bytes survive the encoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/Base85.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrana;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base85Decoded(text); bytes && !bytes->empty()) {
    auto again = base85EncodedString(*bytes);
    if (!again || base85Decoded(*again) != *bytes) std::abort();
  }
  if (size > 0) {
    Bytes input(data, data + size);
    auto encoded = base85EncodedString(input);
    if (!encoded || encoded->size() > size + (size + 3) / 4) std::abort();
    if (encoded->find_first_of("xy") != std::string::npos) std::abort();
    if (base85Decoded(*encoded) != input) std::abort();
  }
  return 0;
}
