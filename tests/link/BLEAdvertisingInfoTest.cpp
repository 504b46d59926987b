#include "link/BLEAdvertisingInfo.h"

#include <gtest/gtest.h>

namespace veltrana {
namespace {

TEST(BLEAdvertisingInfo, WorkedExampleRoundTrips) {
  const Uuid user = *Uuid::parse("99999999-9999-4999-9999-999999999999");
  const std::string text = makeAdvertisingString(user);
  EXPECT_EQ(text, "(Zh(VTB2K9TB2L4TB2L4T1");
  const auto info = BLEAdvertisingInfo::make(text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uuid, user);
  EXPECT_EQ(info->majorSDKVersion, 1);
  EXPECT_EQ(info->deviceType, DeviceType::iOS);
}

}  // namespace
}  // namespace veltrana
