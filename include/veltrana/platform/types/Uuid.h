#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veltrana/Export.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

namespace platform {
class RandomSource;
}

/// A 128-bit universally unique identifier. Text form: upper-case
/// 8-4-4-4-12 hexadecimal; parsing accepts any case. Ordering and equality
/// are those of the 16 bytes in text order.
class VELTRANA_EXPORT Uuid {
 public:
  using Storage = std::array<std::uint8_t, 16>;

  /// The nil UUID (all zero).
  constexpr Uuid() = default;
  explicit constexpr Uuid(const Storage& bytes) : bytes_(bytes) {}

  /// A random version-4 UUID from the secure source, or from the given one.
  static Uuid random();
  static Uuid random(platform::RandomSource& source);

  /// Nothing unless the text is 8-4-4-4-12 hexadecimal digits.
  static std::optional<Uuid> parse(std::string_view text);
  /// Nothing unless there are exactly 16 bytes.
  static std::optional<Uuid> fromBytes(const Bytes& bytes);

  std::string toString() const;         // upper case
  std::string toLowerString() const;    // lower case
  const Storage& bytes() const { return bytes_; }
  Bytes data() const { return Bytes(bytes_.begin(), bytes_.end()); }
  bool isNil() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Storage bytes_{};
};

}  // namespace veltrana

template <>
struct VELTRANA_EXPORT std::hash<veltrana::Uuid> {
  std::size_t operator()(const veltrana::Uuid& id) const noexcept;
};
