#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrana::signal {

/// The one exception type of the Signal Protocol layer.
///
/// `kind()` says what went wrong; the message is a short English text for
/// logs and never contains key material, plaintext or record bytes.
///
/// The kinds are those a Signal Protocol implementation can report. This layer
/// sits on libsignal-protocol-c, which reports plain error codes; they map to
/// kinds as follows (`kindForLibraryCode`):
///
/// | library code                 | kind                          |
/// |------------------------------|-------------------------------|
/// | SG_ERR_NOMEM (-12)           | internalError                 |
/// | SG_ERR_INVAL (-22)           | invalidArgument               |
/// | SG_ERR_UNKNOWN (-1000)       | unknown                       |
/// | SG_ERR_DUPLICATE_MESSAGE     | duplicatedMessage             |
/// | SG_ERR_INVALID_KEY           | invalidKey                    |
/// | SG_ERR_INVALID_KEY_ID        | invalidKeyIdentifier          |
/// | SG_ERR_INVALID_MAC           | invalidMessage                |
/// | SG_ERR_INVALID_MESSAGE       | invalidMessage                |
/// | SG_ERR_INVALID_VERSION       | unknownCiphertextVersion      |
/// | SG_ERR_LEGACY_MESSAGE        | legacyCiphertextVersion       |
/// | SG_ERR_NO_SESSION            | sessionNotFound               |
/// | SG_ERR_STALE_KEY_EXCHANGE    | invalidMessage                |
/// | SG_ERR_UNTRUSTED_IDENTITY    | untrustedIdentity             |
/// | SG_ERR_VRF_SIG_VERIF_FAILED  | verificationFailed            |
/// | SG_ERR_INVALID_PROTO_BUF     | protobufError                 |
/// | SG_ERR_FP_VERSION_MISMATCH   | fingerprintVersionMismatch    |
/// | SG_ERR_FP_IDENT_MISMATCH     | fingerprintParsingError       |
/// | any other negative code      | unknown                       |
///
/// A few kinds come from this layer's own checks rather than from a code: a
/// pre-key bundle whose signed pre-key signature does not verify is
/// `invalidSignature` (the library reports it as an invalid key), an
/// unparsable or malformed scanned fingerprint is `fingerprintParsingError`
/// and a scanned fingerprint of another version is
/// `fingerprintVersionMismatch`; a protocol address with an empty name or a
/// zero byte in it is `invalidArgument`.
///
/// Errors thrown by a store (see Stores.h) are not turned into a SignalError:
/// they reach the caller of the operation unchanged.
class SignalError : public std::runtime_error {
 public:
  /// Every error kind of a Signal Protocol implementation, in the order of the
  /// kit's encryption error codes 6 to 61 (`unknown` standing at the place of
  /// the kit's `signalUnknown`). Code that maps kinds goes by name, not by
  /// position.
  enum class Kind {
    invalidState,
    internalError,
    nullParameter,
    invalidArgument,
    invalidType,
    invalidUtf8String,
    protobufError,
    legacyCiphertextVersion,
    unknownCiphertextVersion,
    unrecognizedMessageVersion,
    invalidMessage,
    invalidKey,
    invalidSignature,
    fingerprintVersionMismatch,
    fingerprintParsingError,
    sealedSenderSelfSend,
    untrustedIdentity,
    invalidKeyIdentifier,
    sessionNotFound,
    invalidSession,
    invalidRegistrationId,
    invalidSenderKeySession,
    duplicatedMessage,
    verificationFailed,
    callbackError,
    unknown,
    missingSeparator,
    badNicknameCharacter,
    nicknameTooShort,
    nicknameTooLong,
    ioError,
    invalidMediaInput,
    unsupportedMediaInput,
    usernameLinkInvalidEntropyDataLength,
    usernameLinkInvalid,
    invalidAttestationData,
    nicknameCannotBeEmpty,
    nicknameCannotStartWithDigit,
    badDiscriminatorCharacter,
    usernameDiscriminatorCannotBeEmpty,
    usernameDiscriminatorCannotBeZero,
    usernameDiscriminatorCannotBeSingleDigit,
    usernameDiscriminatorCannotHaveLeadingZeros,
    usernameDiscriminatorTooLarge,
    webSocketError,
    connectionTimeoutError,
    connectionFailed,
    networkProtocolError,
    cdsiInvalidToken,
    rateLimitedError,
    svrDataMissing,
    svrRestoreFailed,
    chatServiceInactive,
  };

  /// The number of kinds; `Kind` values run from 0 to kindCount - 1.
  static constexpr int kindCount = static_cast<int>(Kind::chatServiceInactive) + 1;

  SignalError(Kind kind, const std::string& message);

  /// The error for a failed library call: `operation` names what was being
  /// done ("decrypt signal message"), the code picks the kind.
  static SignalError fromLibraryCode(int code, std::string_view operation);

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

/// The kind's name as written in the enumeration ("invalidMessage").
std::string_view name(SignalError::Kind kind);

/// The kind a libsignal-protocol-c error code stands for (table above).
SignalError::Kind kindForLibraryCode(int code);

}  // namespace veltrana::signal
