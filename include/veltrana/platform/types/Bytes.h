#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrana/Export.h"

namespace veltrana {

/// A byte string: the design's Data.
using Bytes = std::vector<std::uint8_t>;

/// The bytes of a text, unchanged (UTF-8 in, UTF-8 out).
VELTRANA_EXPORT Bytes toBytes(std::string_view text);
VELTRANA_EXPORT std::string toString(const Bytes& bytes);

/// Lower-case hexadecimal text of bytes, and back (any case; nothing on odd
/// length or a non-hex character).
VELTRANA_EXPORT std::string toHex(const Bytes& bytes);
VELTRANA_EXPORT std::optional<Bytes> fromHex(std::string_view hex);

/// Standard base64 (RFC 4648 alphabet, with padding).
VELTRANA_EXPORT std::string base64Encode(const Bytes& bytes);
/// Nothing when the text is not canonical padded base64.
VELTRANA_EXPORT std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace veltrana
