/*
 * Tests the advertising string. makeAdvertisingString encodes a record made of one header byte and
 * the 16 bytes of a user id as base-85 text. BLEAdvertisingInfo::make decodes such text back into
 * the user id, major SDK version and device type. The helpers build raw records, so the tests can
 * try headers and lengths that makeAdvertisingString never produces.
 */
#include "link/BLEAdvertisingInfo.h"

#include <gtest/gtest.h>

#include "storage/Base85.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana {
namespace {

const Uuid kUser = *Uuid::parse("99999999-9999-4999-9999-999999999999");

/// The advertising string of a raw record.
std::string encoded(const Bytes& record) {
  // The encoder's optional result is dereferenced directly.
  return *base85EncodedString(record);
}

// Header byte, then the 16 user id bytes, then extra bytes of 0xAB; 17 + extra bytes in all.
Bytes recordOf(std::uint8_t header, const Uuid& user, std::size_t extra = 0) {
  Bytes record;
  record.reserve(17 + extra);
  record.push_back(header);
  record.insert(record.end(), user.bytes().begin(), user.bytes().end());
  record.resize(record.size() + extra, 0xAB);
  return record;
}

TEST(BLEAdvertisingInfo, WorkedExampleRoundTrips) {
  const std::string text = makeAdvertisingString(kUser);
  EXPECT_EQ(text, "(Zh(VTB2K9TB2L4TB2L4T1");
  EXPECT_EQ(text, encoded(recordOf(0x11, kUser)));
  const auto info = BLEAdvertisingInfo::make(text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uuid, kUser);
  // Header 0x11 gives major version 1 and iOS, as in the header table below.
  EXPECT_EQ(info->majorSDKVersion, 1);
  EXPECT_EQ(info->deviceType, DeviceType::iOS);
}

TEST(BLEAdvertisingInfo, AnyUserIdRoundTripsAsTheKitsOwnRecord) {
  // Seeded, so every run checks the same 50 ids.
  platform::SeededRandom random(7);
  for (int i = 0; i < 50; ++i) {
    const Uuid user = Uuid::random(random);
    const std::string text = makeAdvertisingString(user);
    // 17 bytes are four 4-byte groups of 5 characters each plus one last byte of 2 characters: 20
    // + 2 = 22.
    EXPECT_EQ(text.size(), 22u);
    EXPECT_EQ(BLEAdvertisingInfo::make(text), (BLEAdvertisingInfo{user, 1, DeviceType::iOS})) << text;
  }
}

TEST(BLEAdvertisingInfo, AllZeroGroupsShortenTheText) {
  // Record bytes 4 to 7 are the user id's bytes 3 to 6.
  const Uuid oneGroup = *Uuid::parse("11223300-0000-0011-2233-445566778899");
  const std::string text = makeAdvertisingString(oneGroup);
  // One all-zero group written as 'z' instead of 5 characters: 22 - 5 + 1 = 18.
  EXPECT_EQ(text.size(), 18u);
  EXPECT_NE(text.find('z'), std::string::npos);
  EXPECT_EQ(BLEAdvertisingInfo::make(text)->uuid, oneGroup);

  const Uuid threeGroups = *Uuid::parse("11223300-0000-0000-0000-0000000000FF");
  // Record bytes 4 to 15 are all zero here, so three groups each shrink to one character: 22 - 15
  // + 3 = 10.
  EXPECT_EQ(makeAdvertisingString(threeGroups).size(), 10u);
  EXPECT_EQ(BLEAdvertisingInfo::make(makeAdvertisingString(threeGroups))->uuid, threeGroups);
}

// The low four bits give the major version; the high four bits choose the device type: 0 is
// Android, 1 is iOS, and 2 or more is refused.
TEST(BLEAdvertisingInfo, TheHeaderGivesDeviceTypeAndMajorVersion) {
  struct Case {
    std::uint8_t header;
    std::optional<BLEAdvertisingInfo> expected;
  };
  const Case cases[] = {
      {0x01, BLEAdvertisingInfo{kUser, 1, DeviceType::android}},
      {0x00, BLEAdvertisingInfo{kUser, 0, DeviceType::android}},
      {0x11, BLEAdvertisingInfo{kUser, 1, DeviceType::iOS}},
      {0x12, BLEAdvertisingInfo{kUser, 2, DeviceType::iOS}},
      {0x1F, BLEAdvertisingInfo{kUser, 15, DeviceType::iOS}},
      {0x20, std::nullopt},
      {0x21, std::nullopt},
      {0xFF, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BLEAdvertisingInfo::make(encoded(recordOf(c.header, kUser))), c.expected) << int(c.header);
  }
}

TEST(BLEAdvertisingInfo, RecordLengthsAndTextsThatAreRefusedOrAccepted) {
  const Bytes whole = recordOf(0x11, kUser);
  // Fewer than 16 bytes after the header: nothing.
  EXPECT_FALSE(BLEAdvertisingInfo::make(encoded(Bytes(whole.begin(), whole.end() - 1))));
  EXPECT_FALSE(BLEAdvertisingInfo::make(encoded(Bytes{0x11})));
  // An empty record: nothing.
  EXPECT_FALSE(BLEAdvertisingInfo::make(""));
  // Bytes past the user id are ignored.
  EXPECT_EQ(BLEAdvertisingInfo::make(encoded(recordOf(0x11, kUser, 3)))->uuid, kUser);
  // Not base-85 text.
  EXPECT_FALSE(BLEAdvertisingInfo::make("(Zh(VTB2K9 TB2L4TB2L4T1"));
  // Bytes outside ASCII are refused too.
  EXPECT_FALSE(BLEAdvertisingInfo::make("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
}

}  // namespace
}  // namespace veltrana
