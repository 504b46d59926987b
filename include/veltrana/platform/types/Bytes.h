#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrana {

/// A byte string: the design's Data.
using Bytes = std::vector<std::uint8_t>;

/// The bytes of a text, unchanged (UTF-8 in, UTF-8 out).
Bytes toBytes(std::string_view text);
std::string toString(const Bytes& bytes);

/// Lower-case hexadecimal text of bytes, and back (any case; nothing on odd
/// length or a non-hex character).
std::string toHex(const Bytes& bytes);
std::optional<Bytes> fromHex(std::string_view hex);

/// Standard base64 (RFC 4648 alphabet, with padding).
std::string base64Encode(const Bytes& bytes);
/// Nothing when the text is not canonical padded base64.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace veltrana
