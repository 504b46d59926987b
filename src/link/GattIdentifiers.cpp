/*
 * Derives the link's service, characteristic and auxiliary 16-bit identifiers from one base UUID,
 * and builds the published service holding the one characteristic. The two long identifiers are
 * truncated SHA-256 digests. The short one is read straight from the base's bytes.
 */
#include "link/GattIdentifiers.h"

#include <algorithm>
#include <string_view>

#include "platform/crypto/Hash.h"

namespace veltrana {

namespace bt = platform::bluetooth;

Bytes byteArray(const Uuid& uuid) {
  return uuid.data();
}

Uuid uuidSha256Of(const std::vector<Bytes>& parts) {
  Bytes input;
  for (const Bytes& part : parts) input.insert(input.end(), part.begin(), part.end());
  const Bytes digest = platform::sha256(input);
  Uuid::Storage bytes{};
  // Keeps the first Uuid::Storage bytes of the 32-byte digest and drops the rest.
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return Uuid(bytes);
}

bt::BluetoothUuid makeServiceUUID(const Uuid& baseUUID) {
  return bt::BluetoothUuid(uuidSha256Of({byteArray(baseUUID)}));
}

bt::BluetoothUuid makeCharacteristicUUID(const Uuid& baseUUID) {
  constexpr std::string_view kPrefix = "CHARACTERISTIC";
  // The prefix's 14 characters, without a terminator, come before the base's 16 bytes in the
  // hashed input.
  return bt::BluetoothUuid(uuidSha256Of({Bytes(kPrefix.begin(), kPrefix.end()), byteArray(baseUUID)}));
}

bt::BluetoothUuid makeAuxiliaryServiceUUID(const Uuid& baseUUID) {
  const auto& bytes = baseUUID.bytes();
  // Bytes 2 and 3 of 0xAB and 0xCD give 0xABCD.
  return bt::BluetoothUuid::from16Bit(static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]));
}

GattIdentifiers::GattIdentifiers(const Uuid& baseUUID)
    : serviceCBUUID(makeServiceUUID(baseUUID)),
      auxiliaryServiceCBUUID(makeAuxiliaryServiceUUID(baseUUID)),
      characteristicCBUUID(makeCharacteristicUUID(baseUUID)),
      listeningServiceUUIDs{serviceCBUUID, auxiliaryServiceCBUUID},
      peripheralCharacteristic(std::make_shared<bt::MutableCharacteristic>(
          characteristicCBUUID,
          bt::CharacteristicProperties::read | bt::CharacteristicProperties::write |
              bt::CharacteristicProperties::notify,
          std::nullopt, bt::AttributePermissions::readable | bt::AttributePermissions::writeable)),
      peripheralTransferService(std::make_shared<bt::MutableService>(serviceCBUUID, true)) {
  // The characteristic object is attached only here, after both shared objects exist.
  peripheralTransferService->setCharacteristics({peripheralCharacteristic});
}

}  // namespace veltrana
