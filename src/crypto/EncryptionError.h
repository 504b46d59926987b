#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "signal/SignalError.h"

namespace veltrana {

/// The encryption subsystem's error. Its code (the case index, 0 to 61) is the
/// number the app finally sees in `VeltranaError::encryptionError(code)`.
///
/// Codes 0 to 5 are the kit's own failures; codes 6 to 61 stand, one for one,
/// for the error kinds of the Signal Protocol implementation, so a failure
/// inside it reaches the app as the fixed number of its kind. A value type,
/// thrown as itself.
class EncryptionError : public std::exception {
 public:
  enum class Code : int {
    // The kit's own cases.
    unknown = 0,
    cannotCreateSessionValues = 1,
    cannotSaveLastPreKeyIndex = 2,
    invalidAESKey = 3,
    payloadEncryptionError = 4,
    cannotEncryptWithAes = 5,
    // One case per error kind of the Signal Protocol implementation.
    invalidState = 6,
    internalError = 7,
    nullParameter = 8,
    invalidArgument = 9,
    invalidType = 10,
    invalidUtf8String = 11,
    protobufError = 12,
    legacyCiphertextVersion = 13,
    unknownCiphertextVersion = 14,
    unrecognizedMessageVersion = 15,
    invalidMessage = 16,
    invalidKey = 17,
    invalidSignature = 18,
    fingerprintVersionMismatch = 19,
    fingerprintParsingError = 20,
    sealedSenderSelfSend = 21,
    untrustedIdentity = 22,
    invalidKeyIdentifier = 23,
    sessionNotFound = 24,
    invalidSession = 25,
    invalidRegistrationId = 26,
    invalidSenderKeySession = 27,
    duplicatedMessage = 28,
    verificationFailed = 29,
    callbackError = 30,
    signalUnknown = 31,
    cannotBeEmpty = 32,
    cannotStartWithDigit = 33,
    missingSeparator = 34,
    badDiscriminator = 35,
    badNicknameCharacter = 36,
    nicknameTooShort = 37,
    nicknameTooLong = 38,
    ioError = 39,
    invalidMediaInput = 40,
    unsupportedMediaInput = 41,
    usernameLinkInvalidEntropyDataLength = 42,
    usernameLinkInvalid = 43,
    invalidAttestationData = 44,
    nicknameCannotBeEmpty = 45,
    nicknameCannotStartWithDigit = 46,
    badDiscriminatorCharacter = 47,
    usernameDiscriminatorCannotBeEmpty = 48,
    usernameDiscriminatorCannotBeZero = 49,
    usernameDiscriminatorCannotBeSingleDigit = 50,
    usernameDiscriminatorCannotHaveLeadingZeros = 51,
    usernameDiscriminatorTooLarge = 52,
    webSocketError = 53,
    connectionTimeoutError = 54,
    connectionFailed = 55,
    networkProtocolError = 56,
    cdsiInvalidToken = 57,
    rateLimitedError = 58,
    svrDataMissing = 59,
    svrRestoreFailed = 60,
    chatServiceInactive = 61,
  };
  using enum Code;

  /// Number of cases; raw values run from 0 to caseCount - 1.
  static constexpr int caseCount = 62;

  EncryptionError(Code code) noexcept : code_(code) {}  // NOLINT: implicit by design

  /// The case, from its raw value; nothing outside 0...61.
  static std::optional<EncryptionError> fromRawValue(int rawValue) noexcept;

  /// The case of an error of the Signal Protocol layer: the case of the same
  /// name as the error's kind, except that the layer's `unknown` becomes
  /// `signalUnknown` (the kit's own `unknown` is code 0). The error's message
  /// is dropped. A kind outside the layer's list also becomes `signalUnknown`.
  static EncryptionError fromSignalError(signal::SignalError::Kind kind) noexcept;
  static EncryptionError fromSignalError(const signal::SignalError& error) noexcept {
    return fromSignalError(error.kind());
  }

  Code code() const noexcept { return code_; }
  int rawValue() const noexcept { return static_cast<int>(code_); }

  /// The case's name, e.g. "invalidMessage".
  std::string_view name() const noexcept;
  const char* what() const noexcept override;

  friend bool operator==(const EncryptionError& a, const EncryptionError& b) noexcept {
    return a.code_ == b.code_;
  }

 private:
  Code code_;
};

}  // namespace veltrana

template <>
struct std::hash<veltrana::EncryptionError> {
  std::size_t operator()(const veltrana::EncryptionError& error) const noexcept {
    return std::hash<int>{}(error.rawValue());
  }
};
