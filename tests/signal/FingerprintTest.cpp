// Safety numbers: both sides see the same number and recognise each other's
// scanned form.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "signal/Context.h"
#include "signal/Fingerprint.h"
#include "signal/SignalError.h"

namespace veltrana::signal {
namespace {

using Kind = SignalError::Kind;

// Builds fingerprints from two fixed identifiers and two freshly generated keys, all through one
// Context.
class FingerprintTest : public ::testing::Test {
 protected:
  Fingerprint of(const Bytes& localId, const PublicKey& localKey, const Bytes& remoteId,
                 const PublicKey& remoteKey, std::uint32_t version = 2) {
    // Arguments go in local-then-remote order, so swapping the two pairs gives the other side's
    // fingerprint.
    return generator.create(version, localId, localKey, remoteId, remoteKey);
  }

  platform::Logger logger{"test"};
  Context context{logger};
  // The second argument is passed as is; the last test shows that zero is refused.
  NumericFingerprintGenerator generator{context, 5200};
  Bytes aliceId = toBytes("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  Bytes bobId = toBytes("9b2a6c1e-0c1d-4bd6-8d2c-6a3c0f1e2d3b");
  PublicKey aliceKey = PrivateKey::generate(context).publicKey();
  PublicKey bobKey = PrivateKey::generate(context).publicKey();
};

TEST_F(FingerprintTest, BothSidesShowTheSameSixtyDigits) {
  Fingerprint alices = of(aliceId, aliceKey, bobId, bobKey);
  // Bob's fingerprint swaps the local and remote arguments, yet the displayed digits come out
  // equal, so the digits do not depend on which side is local.
  Fingerprint bobs = of(bobId, bobKey, aliceId, aliceKey);
  const std::string& digits = alices.displayable.formatted;
  EXPECT_EQ(digits.size(), 60u);
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); }));
  EXPECT_EQ(bobs.displayable.formatted, digits);
  // Deterministic, and different for another key.
  EXPECT_EQ(of(aliceId, aliceKey, bobId, bobKey).displayable.formatted, digits);
  PublicKey mallory = PrivateKey::generate(context).publicKey();
  EXPECT_NE(of(aliceId, aliceKey, bobId, mallory).displayable.formatted, digits);
}

TEST_F(FingerprintTest, ScannedFormsMatchOnlyTheOtherSide) {
  Fingerprint alices = of(aliceId, aliceKey, bobId, bobKey);
  Fingerprint bobs = of(bobId, bobKey, aliceId, aliceKey);
  // version() reports the version passed to create.
  EXPECT_EQ(alices.scannable.version(), 2u);
  EXPECT_TRUE(alices.scannable.compare(context, bobs.scannable.encoding()));
  EXPECT_TRUE(bobs.scannable.compare(context, alices.scannable.encoding()));
  // One's own code, or the code of a session with someone else, does not match.
  EXPECT_FALSE(alices.scannable.compare(context, alices.scannable.encoding()));
  PublicKey mallory = PrivateKey::generate(context).publicKey();
  EXPECT_FALSE(alices.scannable.compare(context, of(bobId, mallory, aliceId, aliceKey).scannable.encoding()));
}

TEST_F(FingerprintTest, ScannedFormOfAnotherVersionOrNoFormAtAllIsAnError) {
  Fingerprint alices = of(aliceId, aliceKey, bobId, bobKey);
  Bytes versionOne = of(bobId, bobKey, aliceId, aliceKey, 1).scannable.encoding();
  struct Case {
    const char* what;
    Bytes scanned;
    Kind kind;
  };
  // A version mismatch is told apart from bytes that cannot be parsed at all, and compare throws
  // for both instead of returning false.
  const Case cases[] = {
      {"version 1", versionOne, Kind::fingerprintVersionMismatch},
      {"empty", {}, Kind::fingerprintParsingError},
      {"not protobuf", {0xff, 0xff, 0xff}, Kind::fingerprintParsingError},
      {"truncated", Bytes(versionOne.begin(), versionOne.begin() + 20), Kind::fingerprintParsingError},
  };
  for (const auto& c : cases) {
    try {
      alices.scannable.compare(context, c.scanned);
      // This is reached only if compare returned instead of throwing.
      ADD_FAILURE() << c.what;
    } catch (const SignalError& error) {
      EXPECT_EQ(name(error.kind()), name(c.kind)) << c.what;
    }
  }
}

TEST_F(FingerprintTest, ArgumentsTheGeneratorCannotTakeAreRefused) {
  EXPECT_THROW(NumericFingerprintGenerator(context, 0), SignalError);
  Bytes withZero = toBytes("ab");
  // A NUL byte inside an identifier, here between 'a' and 'b', makes create throw invalidArgument.
  withZero.insert(withZero.begin() + 1, 0);
  try {
    of(withZero, aliceKey, bobId, bobKey);
    ADD_FAILURE();
  } catch (const SignalError& error) {
    EXPECT_EQ(error.kind(), Kind::invalidArgument);
  }
}

}  // namespace
}  // namespace veltrana::signal
