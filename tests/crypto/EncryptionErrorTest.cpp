/*
 * Fixes the public contract of EncryptionError. Its raw values fill the range 0..caseCount-1 with
 * one distinct name per case, a table of codes the app sees stays fixed, and it behaves as a
 * std::exception whose what() is the case name. It also checks the two conversions into it.
 * fromSignalError maps every Signal layer kind by name, and sends unknown and out-of-range kinds
 * to signalUnknown. wrapping turns a captured exception into a VeltranaError that carries an
 * encryption code, or into an internal error with no code for platform crypto failures.
 */
#include "crypto/EncryptionError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/ErrorConversion.h"
#include "platform/crypto/CryptoError.h"
#include "signal/SignalError.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {
namespace {

// Every raw value below caseCount must decode and then encode back to itself, so the codes have no
// gaps. The name set then shows that no two cases share a name.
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
  // All three values, below and above the range, must give nullopt instead of a case.
  for (int raw : {-1, 62, 1000}) EXPECT_FALSE(EncryptionError::fromRawValue(raw)) << raw;
}

// Each row ties a case to the number and the name that leave the kit. Changing either one changes
// what callers receive.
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
    // what() returns the same text as name(), as a C string.
    EXPECT_STREQ(row.error.what(), row.name);
  }
}

// The error is thrown by value and caught through std::exception. It must still be an
// EncryptionError of the same case, and std::hash must agree with == for equal cases.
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

TEST(EncryptionErrorTest, SignalErrorsMapByNameAndUnknownBecomesSignalUnknown) {
  using Kind = signal::SignalError::Kind;
  std::set<int> codes;
  // Walks every SignalError kind by raw value 0..kindCount-1. Each kind maps to the
  // EncryptionError with the same name, except unknown, which becomes signalUnknown.
  for (int raw = 0; raw < signal::SignalError::kindCount; ++raw) {
    const auto kind = static_cast<Kind>(raw);
    const EncryptionError error = EncryptionError::fromSignalError(kind);
    const std::string expected = kind == Kind::unknown ? "signalUnknown" : std::string(signal::name(kind));
    EXPECT_EQ(error.name(), expected);
    // Codes below 6 stay for the kit's own cases, such as unknown (0), payloadEncryptionError (4)
    // and cannotEncryptWithAes (5).
    EXPECT_GE(error.rawValue(), 6) << expected << ": never one of the kit's own codes";
    codes.insert(error.rawValue());
  }
  // One distinct code per kind, so no two Signal kinds collapse onto the same EncryptionError.
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(signal::SignalError::kindCount));
  // No Signal kind may map to 32, 33 or 35. In the table above, 35 is badDiscriminator.
  for (int unused : {32, 33, 35}) EXPECT_FALSE(codes.contains(unused)) << unused;
  // A kind outside the layer's list.
  EXPECT_EQ(EncryptionError::fromSignalError(static_cast<Kind>(1000)), EncryptionError::signalUnknown);
}

// wrapping looks at the exception inside the exception_ptr. EncryptionError and SignalError both
// become Kind::encryptionError with the case's raw value, so the AES invalidMessage and the Signal
// invalidMessage reach the app as the same code 16. A platform CryptoError becomes internalError.
TEST(EncryptionErrorTest, VeltranaErrorWrapsEncryptionAndSignalErrorsAsEncryptionCodes) {
  struct Row {
    const char* what;
    std::exception_ptr error;
    VeltranaError::Kind kind;
    std::optional<int> code;
  };
  using signal::SignalError;
  const Row rows[] = {
      {"kit's own", std::make_exception_ptr(EncryptionError(EncryptionError::payloadEncryptionError)),
       VeltranaError::Kind::encryptionError, 4},
      {"too short AES input", std::make_exception_ptr(EncryptionError(EncryptionError::invalidMessage)),
       VeltranaError::Kind::encryptionError, 16},
      {"Signal invalidMessage", std::make_exception_ptr(SignalError(SignalError::Kind::invalidMessage, "m")),
       VeltranaError::Kind::encryptionError, 16},
      {"Signal unknown", std::make_exception_ptr(SignalError(SignalError::Kind::unknown, "m")),
       VeltranaError::Kind::encryptionError, 31},
      {"Signal invalidRegistrationId",
       std::make_exception_ptr(SignalError(SignalError::Kind::invalidRegistrationId, "m")),
       VeltranaError::Kind::encryptionError, 26},
      {"Signal invalidSenderKeySession",
       std::make_exception_ptr(SignalError(SignalError::Kind::invalidSenderKeySession, "m")),
       VeltranaError::Kind::encryptionError, 27},
      {"Signal rateLimitedError", std::make_exception_ptr(SignalError(SignalError::Kind::rateLimitedError, "m")),
       VeltranaError::Kind::encryptionError, 58},
      {"platform authentication failure",
       std::make_exception_ptr(platform::CryptoError(platform::CryptoError::Kind::authenticationFailure, "m")),
       VeltranaError::Kind::internalError, std::nullopt},
  };
  for (const Row& row : rows) {
    const VeltranaError converted = wrapping(row.error);
    EXPECT_EQ(converted.kind(), row.kind) << row.what;
    // code() is optional; it is nullopt for the internal error, which carries no encryption code.
    EXPECT_EQ(converted.code(), row.code) << row.what;
  }
}

}  // namespace
}  // namespace veltrana
