/*
 * Converts between the full 128-bit identifier a BluetoothUuid always stores and its short 16- and
 * 32-bit forms. A short value is widened by writing it big-endian into the first four bytes ahead
 * of the shared base tail, and an identifier counts as an alias exactly when its last twelve bytes
 * equal that tail. data, shortValue and toString all go through aliasValue, so an alias serialises
 * and prints in its shortest form and any other identifier in full.
 */
#include "platform/bluetooth/BluetoothUuid.h"

namespace veltrana::platform::bluetooth {
namespace {

// 00000000-0000-1000-8000-00805F9B34FB: the last twelve bytes every alias shares.
constexpr std::uint8_t kBaseTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

bool isHexDigits(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  // Checked after the loop so that empty text is not taken as hex.
  return !text.empty();
}

std::string upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// Big-endian: 0x1234ABCD fills the first four bytes as 12 34 AB CD, and the tail follows.
BluetoothUuid BluetoothUuid::from32Bit(std::uint32_t value) {
  Uuid::Storage bytes{};
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
  for (int i = 0; i < 12; ++i) bytes[4 + i] = kBaseTail[i];
  return BluetoothUuid(Uuid(bytes));
}

// A 16-bit alias is the 32-bit alias with its top two bytes zero, so from16Bit(0x180D) equals
// from32Bit(0x0000180D).
BluetoothUuid BluetoothUuid::from16Bit(std::uint16_t value) { return from32Bit(value); }

std::optional<BluetoothUuid> BluetoothUuid::parse(std::string_view text) {
  // Short text becomes bytes and goes through fromData, so 180D yields two bytes and the 16-bit
  // alias; four or eight characters that are not all hex digits fall through to Uuid::parse.
  if ((text.size() == 4 || text.size() == 8) && isHexDigits(text)) {
    auto bytes = fromHex(text);
    if (!bytes) return std::nullopt;
    return fromData(*bytes);
  }
  auto uuid = Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return BluetoothUuid(*uuid);
}

std::optional<BluetoothUuid> BluetoothUuid::fromData(const Bytes& data) {
  // Read big-endian: the bytes 0x18, 0x0D give 0x180D.
  if (data.size() == 2) return from16Bit(static_cast<std::uint16_t>((data[0] << 8) | data[1]));
  if (data.size() == 4)
    return from32Bit((std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                     (std::uint32_t(data[2]) << 8) | data[3]);
  auto uuid = Uuid::fromBytes(data);
  if (!uuid) return std::nullopt;
  return BluetoothUuid(*uuid);
}

std::optional<std::uint32_t> BluetoothUuid::aliasValue() const {
  const auto& b = value_.bytes();
  for (int i = 0; i < 12; ++i)
    if (b[4 + i] != kBaseTail[i]) return std::nullopt;
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         b[3];
}

std::optional<std::uint16_t> BluetoothUuid::shortValue() const {
  auto alias = aliasValue();
  // A 32-bit alias above 0xFFFF, such as 0x1234ABCD, has no 16-bit value.
  if (!alias || *alias > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*alias);
}

Bytes BluetoothUuid::data() const {
  if (auto alias = aliasValue()) {
    // Any alias up to 0xFFFF gives two bytes even when it was made with from32Bit, and only a
    // larger one gives four.
    if (*alias <= 0xFFFF) return {static_cast<std::uint8_t>(*alias >> 8), static_cast<std::uint8_t>(*alias)};
    return {static_cast<std::uint8_t>(*alias >> 24), static_cast<std::uint8_t>(*alias >> 16),
            static_cast<std::uint8_t>(*alias >> 8), static_cast<std::uint8_t>(*alias)};
  }
  return value_.data();
}

std::string BluetoothUuid::toString() const {
  // upper() makes the short form print as 180D whatever case toHex produces.
  if (aliasValue()) return upper(toHex(data()));
  return value_.toString();
}

}  // namespace veltrana::platform::bluetooth
