#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana::platform::bluetooth {

/// The identifier of a GATT service, characteristic or advertised service.
///
/// Every identifier is held in its full 128-bit form. The short 16-bit and
/// 32-bit forms are aliases of the Bluetooth base UUID
/// 0000XXXX-0000-1000-8000-00805F9B34FB, so `from16Bit(0x180D)` and the parse
/// of "0000180D-0000-1000-8000-00805F9B34FB" are the same identifier.
/// Text form: the short form for an alias ("180D", "1234ABCD"), otherwise the
/// upper-case 8-4-4-4-12 text. A plain value; thread-compatible.
class BluetoothUuid {
 public:
  /// The nil identifier (all zero, not an alias).
  BluetoothUuid() = default;
  explicit BluetoothUuid(const Uuid& uuid) : value_(uuid) {}

  static BluetoothUuid from16Bit(std::uint16_t value);
  static BluetoothUuid from32Bit(std::uint32_t value);
  /// Accepts 4 or 8 hexadecimal digits (a short form) or 8-4-4-4-12 text, in
  /// any case; nothing otherwise.
  static std::optional<BluetoothUuid> parse(std::string_view text);
  /// Accepts 2, 4 or 16 bytes, big-endian; nothing otherwise.
  static std::optional<BluetoothUuid> fromData(const Bytes& data);

  /// The 16-bit value when this is a 16-bit alias of the base UUID.
  std::optional<std::uint16_t> shortValue() const;
  bool is16Bit() const { return shortValue().has_value(); }

  /// The full 128-bit form.
  const Uuid& uuid() const { return value_; }
  /// The shortest form's bytes, big-endian: 2, 4 or 16 of them.
  Bytes data() const;
  std::string toString() const;

  friend auto operator<=>(const BluetoothUuid&, const BluetoothUuid&) = default;
  friend bool operator==(const BluetoothUuid&, const BluetoothUuid&) = default;

 private:
  std::optional<std::uint32_t> aliasValue() const;
  Uuid value_;
};

}  // namespace veltrana::platform::bluetooth

template <>
struct std::hash<veltrana::platform::bluetooth::BluetoothUuid> {
  std::size_t operator()(const veltrana::platform::bluetooth::BluetoothUuid& id) const noexcept {
    return std::hash<veltrana::Uuid>()(id.uuid());
  }
};
