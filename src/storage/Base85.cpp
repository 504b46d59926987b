#include "storage/Base85.h"

#include <cstring>

namespace veltrana {
namespace {

constexpr std::uint8_t kFirstDigit = '#';  // digit 0
constexpr std::uint8_t kPadDigit = 'x';    // digit 85, only read by the decoder
constexpr char kZeroGroup = 'z';           // five zero digits

/// The two digit characters of every value below 85^2, most significant first.
struct DigitPairs {
  std::array<std::array<char, 2>, 85 * 85> text{};
  constexpr DigitPairs() {
    for (std::size_t v = 0; v < text.size(); ++v)
      text[v] = {static_cast<char>(kFirstDigit + v / 85), static_cast<char>(kFirstDigit + v % 85)};
  }
};
constexpr DigitPairs kDigitPairs;

/// The five digit characters of a group: the first, then two pairs from the table.
inline void writeGroup(std::uint32_t value, char* out) {
  const std::uint32_t high = value / (85 * 85);  // below 85^3
  const std::uint32_t low = value % (85 * 85);
  out[0] = static_cast<char>(kFirstDigit + high / (85 * 85));
  std::memcpy(out + 1, kDigitPairs.text[high % (85 * 85)].data(), 2);
  std::memcpy(out + 3, kDigitPairs.text[low].data(), 2);
}

}  // namespace

std::size_t base85Encode(std::span<const std::uint8_t> bytes, char* const begin) {
  const std::size_t n = bytes.size();
  const std::size_t padding = (4 - n % 4) % 4;
  const std::size_t fullGroups = n / 4;
  char* out = begin;
  const std::uint8_t* in = bytes.data();
  for (std::size_t g = 0; g < fullGroups; ++g, in += 4) {
    const std::uint32_t value = std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 |
                                std::uint32_t{in[2]} << 8 | std::uint32_t{in[3]};
    if (value == 0) {
      *out++ = kZeroGroup;  // only a full run of five zero digits becomes "z"
      continue;
    }
    writeGroup(value, out);
    out += 5;
  }
  if (padding > 0) {
    // The short last group, padded with zero bytes; it keeps 5 - padding digits.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | (i < 4 - padding ? in[i] : 0u);
    char digits[5];
    writeGroup(value, digits);
    std::memcpy(out, digits, 5 - padding);
    out += 5 - padding;
  }
  return static_cast<std::size_t>(out - begin);
}

std::optional<std::string> base85EncodedString(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::string text(base85MaxLength(bytes.size()), '\0');
  text.resize(base85Encode(bytes, text.data()));
  return text;
}

std::optional<Bytes> base85Decoded(std::string_view text) {
  // The digits after expanding every "z" into five zero digits.
  std::size_t count = text.size();
  for (char c : text) count += c == kZeroGroup ? 4 : 0;
  if (count == 0) return std::nullopt;
  const std::size_t padding = (5 - count % 5) % 5;

  Bytes out((count + padding) / 5 * 4);
  std::uint8_t* next = out.data();
  auto write = [&](std::uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) *next++ = static_cast<std::uint8_t>(value >> shift);
  };
  std::uint64_t value = 0;
  std::size_t inRun = 0;
  auto push = [&](std::uint8_t digit) {
    // Refuse as soon as the run's value passes 2^32 - 1.
    value = value * 85;
    if (value > 0xFFFFFFFFu) return false;
    value += digit;
    if (value > 0xFFFFFFFFu) return false;
    if (++inRun == 5) {
      write(value);
      value = 0;
      inRun = 0;
    }
    return true;
  };
  auto isDigit = [](std::uint8_t byte) { return byte >= kFirstDigit && byte <= kPadDigit; };
  const auto* at = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = at + text.size();
  while (at < end) {
    // A whole group of five digits at once. Its value only grows digit by
    // digit, so checking it at the end refuses exactly what the digit-wise
    // check refuses.
    if (inRun == 0 && end - at >= 5 && isDigit(at[0]) && isDigit(at[1]) && isDigit(at[2]) && isDigit(at[3]) &&
        isDigit(at[4])) {
      std::uint64_t group = 0;
      for (int i = 0; i < 5; ++i) group = group * 85 + (at[i] - kFirstDigit);
      if (group > 0xFFFFFFFFu) return std::nullopt;
      write(group);
      at += 5;
      continue;
    }
    const std::uint8_t byte = *at++;
    if (byte == kZeroGroup) {
      for (int i = 0; i < 5; ++i)
        if (!push(0)) return std::nullopt;
      continue;
    }
    if (!isDigit(byte)) return std::nullopt;
    if (!push(static_cast<std::uint8_t>(byte - kFirstDigit))) return std::nullopt;
  }
  for (std::size_t i = 0; i < padding; ++i)
    if (!push(kPadDigit - kFirstDigit)) return std::nullopt;
  out.resize(static_cast<std::size_t>(next - out.data()) - padding);
  return out;
}

}  // namespace veltrana
