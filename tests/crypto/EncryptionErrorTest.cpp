#include "crypto/EncryptionError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace veltrana {
namespace {

TEST(EncryptionErrorTest, RawValuesRoundTripOverAllCases) {
  std::set<std::string> names;
  for (int raw = 0; raw < EncryptionError::caseCount; ++raw) {
    auto error = EncryptionError::fromRawValue(raw);
    ASSERT_TRUE(error.has_value()) << raw;
    EXPECT_EQ(error->rawValue(), raw);
    EXPECT_FALSE(error->name().empty());
    names.insert(std::string(error->name()));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(EncryptionError::caseCount))
      << "every case has its own name";
}

TEST(EncryptionErrorTest, RawValuesOutsideTheCasesGiveNothing) {
  for (int raw : {-1, 62, 1000}) EXPECT_FALSE(EncryptionError::fromRawValue(raw)) << raw;
}

TEST(EncryptionErrorTest, CodesThatReachTheAppAreFixed) {
  struct Row {
    EncryptionError error;
    int code;
    const char* name;
  };
  const Row rows[] = {
      {EncryptionError::unknown, 0, "unknown"},
      {EncryptionError::payloadEncryptionError, 4, "payloadEncryptionError"},
      {EncryptionError::cannotEncryptWithAes, 5, "cannotEncryptWithAes"},
      {EncryptionError::invalidState, 6, "invalidState"},
      {EncryptionError::invalidMessage, 16, "invalidMessage"},
      {EncryptionError::untrustedIdentity, 22, "untrustedIdentity"},
      {EncryptionError::invalidRegistrationId, 26, "invalidRegistrationId"},
      {EncryptionError::duplicatedMessage, 28, "duplicatedMessage"},
      {EncryptionError::signalUnknown, 31, "signalUnknown"},
      {EncryptionError::badDiscriminator, 35, "badDiscriminator"},
      {EncryptionError::rateLimitedError, 58, "rateLimitedError"},
      {EncryptionError::chatServiceInactive, 61, "chatServiceInactive"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.rawValue(), row.code) << row.name;
    EXPECT_EQ(row.error.name(), row.name);
    EXPECT_STREQ(row.error.what(), row.name);
  }
}

TEST(EncryptionErrorTest, IsThrownAndCaughtAsItself) {
  try {
    throw EncryptionError(EncryptionError::invalidMessage);
  } catch (const std::exception& caught) {
    auto* error = dynamic_cast<const EncryptionError*>(&caught);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, EncryptionError::invalidMessage);
    EXPECT_NE(*error, EncryptionError::unknown);
    EXPECT_EQ(std::hash<EncryptionError>{}(*error),
              std::hash<EncryptionError>{}(EncryptionError::invalidMessage));
  }
}

}  // namespace
}  // namespace veltrana
