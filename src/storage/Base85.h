#pragma once

// The kit's base-85 text form of bytes, used for keychain account names and
// values, pre-key bundle text and the advertising string. Every device must
// produce and accept exactly the same text:
// - four bytes, read big-endian, become five digits 0 to 84, most significant
//   first, each written as the character 0x23 + digit ("#" to "w");
// - a group of five zero digits is written "z";
// - a short last group is padded with zero bytes and the surplus digits cut
//   off; the decoder pads a short last run with "x" (digit 85) and cuts the
//   surplus bytes.
// Pure functions: safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// The five digits of one four-byte group (its big-endian value), most
/// significant first.
inline std::array<std::uint8_t, 5> base85Digits(std::uint32_t group) {
  // Two independent halves (group = high * 85^2 + low) keep the divisions short.
  const std::uint32_t high = group / 7225;
  const std::uint32_t low = group % 7225;
  return {static_cast<std::uint8_t>(high / 7225), static_cast<std::uint8_t>(high / 85 % 85),
          static_cast<std::uint8_t>(high % 85), static_cast<std::uint8_t>(low / 85),
          static_cast<std::uint8_t>(low % 85)};
}

/// The most characters the text of `n` bytes can have: n + ceil(n / 4).
constexpr std::size_t base85MaxLength(std::size_t n) { return n + (n + 3) / 4; }

/// Writes the text of `bytes` to `out`, which has room for
/// base85MaxLength(bytes.size()) characters, and answers how many it wrote
/// (0 for empty input). The same text as base85EncodedString().
std::size_t base85Encode(std::span<const std::uint8_t> bytes, char* out);

/// The text of `bytes`: n + ceil(n / 4) characters for n bytes, less four for
/// each all-zero group written "z". Nothing for empty input.
std::optional<std::string> base85EncodedString(std::span<const std::uint8_t> bytes);

/// The bytes of base-85 text, possibly none. Nothing when the text is empty,
/// holds a character outside "#" to "x" other than "z", or has a run of five
/// digits whose value does not fit in 32 bits.
std::optional<Bytes> base85Decoded(std::string_view text);

}  // namespace veltrana
