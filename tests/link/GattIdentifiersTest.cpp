/*
 * Checks how GattIdentifiers derives the link's GATT identifiers from one base UUID: a service and
 * a characteristic the tests treat as digests of the base, and an auxiliary 16-bit service taken
 * from two of its bytes, plus the service object that carries the characteristic.
 */
#include "link/GattIdentifiers.h"

#include <gtest/gtest.h>

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;

// Its bytes run 00, 11, 22 … FF in text order, so byte 2 is 0x22 and byte 3 is 0x33.
const Uuid kBase = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

TEST(GattIdentifiers, WorkedExampleGivesTheKnownIdentifiers) {
  const GattIdentifiers ids(kBase);
  EXPECT_EQ(ids.serviceCBUUID.toString(), "A8FAED6A-BBF3-5C12-A4B2-6E40F6FEB19D");
  EXPECT_EQ(ids.characteristicCBUUID.toString(), "CE492E1E-7E57-784A-C42E-EAA74C00B798");
  // The short value 0x2233 is bytes 2 and 3 of the base, set into the Bluetooth base UUID form.
  EXPECT_EQ(ids.auxiliaryServiceCBUUID.uuid().toString(), "00002233-0000-1000-8000-00805F9B34FB");
  EXPECT_EQ(ids.auxiliaryServiceCBUUID.shortValue(), 0x2233);
  EXPECT_EQ(ids.listeningServiceUUIDs,
            (std::vector<bt::BluetoothUuid>{ids.serviceCBUUID, ids.auxiliaryServiceCBUUID}));
}

TEST(GattIdentifiers, ByteArrayIsTheTextOrder) {
  const Bytes bytes = byteArray(kBase);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes.front(), 0x00);
  EXPECT_EQ(bytes[2], 0x22);
  EXPECT_EQ(bytes.back(), 0xFF);
}

TEST(GattIdentifiers, Sha256OfConcatenatesItsParts) {
  // SHA-256 of "abc" begins BA7816BF-8F01-CFEA-4141-40DE5DAE2223.
  const Uuid whole = uuidSha256Of({toBytes("abc")});
  EXPECT_EQ(whole.toString(), "BA7816BF-8F01-CFEA-4141-40DE5DAE2223");
  // Splitting the input as "a", "" and "bc" gives the same UUID, so the parts are hashed back to
  // back with no separator or length between them.
  EXPECT_EQ(uuidSha256Of({toBytes("a"), toBytes(""), toBytes("bc")}), whole);
  // Nothing is the digest of zero bytes (E3B0C442...).
  EXPECT_EQ(uuidSha256Of({}).toString(), "E3B0C442-98FC-1C14-9AFB-F4C8996FB924");
}

TEST(GattIdentifiers, OneChangedByteOfTheBaseChangesWhatDependsOnIt) {
  const GattIdentifiers original(kBase);
  EXPECT_EQ(GattIdentifiers(kBase).serviceCBUUID, original.serviceCBUUID);  // same base, same identifiers
  // Flipping the low bit of each of the 16 bytes in turn must move the service and the
  // characteristic every time, but the auxiliary service only for bytes 2 and 3, the ones its
  // short value comes from.
  for (std::size_t index = 0; index < 16; ++index) {
    Uuid::Storage bytes = kBase.bytes();
    bytes[index] ^= 0x01;
    const GattIdentifiers changed{Uuid(bytes)};
    EXPECT_NE(changed.serviceCBUUID, original.serviceCBUUID) << index;
    EXPECT_NE(changed.characteristicCBUUID, original.characteristicCBUUID) << index;
    EXPECT_EQ(changed.auxiliaryServiceCBUUID != original.auxiliaryServiceCBUUID, index == 2 || index == 3)
        << index;
  }
}

TEST(GattIdentifiers, TheDigestKeepsItsOwnVersionAndVariantNibbles) {
  // The worked example's service has version nibble 5 and variant nibble A,
  // the characteristic 7 and C: none is forced to the random-UUID values.
  const GattIdentifiers ids(kBase);
  // The version is the high nibble of byte 6 and the variant the high nibble of byte 8.
  EXPECT_EQ(ids.serviceCBUUID.uuid().bytes()[6] >> 4, 0x5);
  EXPECT_EQ(ids.characteristicCBUUID.uuid().bytes()[6] >> 4, 0x7);
  EXPECT_EQ(ids.characteristicCBUUID.uuid().bytes()[8] >> 4, 0xC);
}

TEST(GattIdentifiers, ThePublishedServiceHoldsTheOneCharacteristic) {
  const GattIdentifiers ids(kBase);
  EXPECT_EQ(ids.peripheralTransferService->uuid(), ids.serviceCBUUID);
  EXPECT_TRUE(ids.peripheralTransferService->isPrimary());
  ASSERT_EQ(ids.peripheralTransferService->mutableCharacteristics().size(), 1u);
  const auto& characteristic = ids.peripheralCharacteristic;
  // The published service's only characteristic must be the one exposed as
  // peripheralCharacteristic, and it starts with no value.
  EXPECT_EQ(ids.peripheralTransferService->mutableCharacteristics()[0], characteristic);
  EXPECT_EQ(characteristic->uuid(), ids.characteristicCBUUID);
  EXPECT_EQ(static_cast<std::uint32_t>(characteristic->properties()), 0x1Au);
  EXPECT_EQ(static_cast<std::uint32_t>(characteristic->permissions()), 3u);
  EXPECT_FALSE(characteristic->value());
}

}  // namespace
}  // namespace veltrana
