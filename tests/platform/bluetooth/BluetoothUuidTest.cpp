/*
 * Checks BluetoothUuid text parsing, its shortest printed form, its raw bytes and the round trip
 * through fromData. It also checks that the 16-bit form is the base UUID with the value in its
 * first field.
 */
#include "platform/bluetooth/BluetoothUuid.h"

#include <gtest/gtest.h>

namespace veltrana::platform::bluetooth {
namespace {

// A 16-bit identifier gives two bytes of data, for example "180d", a 32-bit one four bytes and a
// full one sixteen.
struct ParseCase {
  const char* text;
  const char* expected;  // nullptr: refused
  const char* data;      // hex of data()
};

TEST(BluetoothUuid, ParsesShortAndFullFormsAndPrintsTheShortestOne) {
  // The rejected rows are an empty string, three and five hex digits, a non-hex digit, and 32
  // digits without hyphens.
  const ParseCase cases[] = {
      {"180d", "180D", "180d"},
      {"0000180D-0000-1000-8000-00805F9B34FB", "180D", "180d"},
      {"1234abcd", "1234ABCD", "1234abcd"},
      {"0000ABCD", "ABCD", "abcd"},
      {"a8faed6a-bbf3-5c12-a4b2-6e40f6feb19d", "A8FAED6A-BBF3-5C12-A4B2-6E40F6FEB19D",
       "a8faed6abbf35c12a4b26e40f6feb19d"},
      // Close to the base UUID but not on it: a full identifier.
      {"0000180D-0000-1000-8000-00805F9B34FC", "0000180D-0000-1000-8000-00805F9B34FC",
       "0000180d00001000800000805f9b34fc"},
      {"", nullptr, nullptr},
      {"18D", nullptr, nullptr},
      {"180G", nullptr, nullptr},
      {"12345", nullptr, nullptr},
      {"0000180D00001000800000805F9B34FB", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = BluetoothUuid::parse(c.text);
    if (!c.expected) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->toString(), c.expected) << c.text;
    EXPECT_EQ(toHex(parsed->data()), c.data) << c.text;
    // Rebuilding from the bytes must give back an equal value, so data() alone is enough to
    // restore the identifier.
    EXPECT_EQ(BluetoothUuid::fromData(parsed->data()), parsed) << c.text;
  }
}

TEST(BluetoothUuid, SixteenBitFormIsAnAliasOfTheBaseUuid) {
  auto shortForm = BluetoothUuid::from16Bit(0x2233);
  // 0x2233 is placed in the first field of the base UUID, so the short and full forms compare
  // equal.
  EXPECT_EQ(shortForm, BluetoothUuid::parse("00002233-0000-1000-8000-00805F9B34FB"));
  EXPECT_EQ(shortForm.shortValue(), 0x2233);
  EXPECT_EQ(shortForm.uuid().toString(), "00002233-0000-1000-8000-00805F9B34FB");
  EXPECT_FALSE(BluetoothUuid::parse("A8FAED6A-BBF3-5C12-A4B2-6E40F6FEB19D")->is16Bit());
  EXPECT_FALSE(BluetoothUuid::from32Bit(0x12345678).is16Bit());
  // A three-byte buffer fits none of the two-, four- or sixteen-byte forms and is refused.
  EXPECT_FALSE(BluetoothUuid::fromData({1, 2, 3}));
}

}  // namespace
}  // namespace veltrana::platform::bluetooth
