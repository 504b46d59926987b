// The error kinds and the mapping from the library's error codes.

#include <gtest/gtest.h>

#include <set>

#include <signal_protocol.h>

#include "signal/SignalError.h"

namespace veltrana::signal {
namespace {

using Kind = SignalError::Kind;

TEST(SignalError, LibraryCodesMapToTheirKinds) {
  struct Case {
    int code;
    Kind kind;
  };
  // Several codes share one kind: invalid MAC, invalid message and stale key exchange all become
  // invalidMessage. Codes with no entry, such as -1 and -5000, fall back to unknown.
  const Case cases[] = {
      {SG_ERR_NOMEM, Kind::internalError},
      {SG_ERR_INVAL, Kind::invalidArgument},
      {SG_ERR_UNKNOWN, Kind::unknown},
      {SG_ERR_DUPLICATE_MESSAGE, Kind::duplicatedMessage},
      {SG_ERR_INVALID_KEY, Kind::invalidKey},
      {SG_ERR_INVALID_KEY_ID, Kind::invalidKeyIdentifier},
      {SG_ERR_INVALID_MAC, Kind::invalidMessage},
      {SG_ERR_INVALID_MESSAGE, Kind::invalidMessage},
      {SG_ERR_INVALID_VERSION, Kind::unknownCiphertextVersion},
      {SG_ERR_LEGACY_MESSAGE, Kind::legacyCiphertextVersion},
      {SG_ERR_NO_SESSION, Kind::sessionNotFound},
      {SG_ERR_STALE_KEY_EXCHANGE, Kind::invalidMessage},
      {SG_ERR_UNTRUSTED_IDENTITY, Kind::untrustedIdentity},
      {SG_ERR_VRF_SIG_VERIF_FAILED, Kind::verificationFailed},
      {SG_ERR_INVALID_PROTO_BUF, Kind::protobufError},
      {SG_ERR_FP_VERSION_MISMATCH, Kind::fingerprintVersionMismatch},
      {SG_ERR_FP_IDENT_MISMATCH, Kind::fingerprintParsingError},
      {-1, Kind::unknown},
      {-5000, Kind::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(kindForLibraryCode(c.code)), name(c.kind)) << c.code;
    // The message reads "<operation> failed: <kind name> (<code>)". For code -1 it is "decrypt
    // signal message failed: unknown (-1)".
    SignalError error = SignalError::fromLibraryCode(c.code, "decrypt signal message");
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(std::string(error.what()), "decrypt signal message failed: " + std::string(name(c.kind)) +
                                             " (" + std::to_string(c.code) + ")");
  }
}

TEST(SignalError, KindsAreTheImplementationsFiftyThreeNames) {
  std::set<std::string_view> names;
  // Every index from 0 to kindCount - 1 is cast to a Kind. The set drops repeats, so a size of 53
  // means 53 distinct names.
  for (int i = 0; i < SignalError::kindCount; ++i) names.insert(name(static_cast<Kind>(i)));
  EXPECT_EQ(names.size(), 53u);
  EXPECT_EQ(name(Kind::invalidState), "invalidState");
  EXPECT_EQ(name(Kind::unknown), "unknown");
  EXPECT_EQ(name(Kind::chatServiceInactive), "chatServiceInactive");
  // The kit's own names have no kind here.
  for (std::string_view kitOnly :
       {"cannotBeEmpty", "cannotStartWithDigit", "badDiscriminator", "signalUnknown"}) {
    EXPECT_EQ(names.count(kitOnly), 0u) << kitOnly;
  }
}

}  // namespace
}  // namespace veltrana::signal
