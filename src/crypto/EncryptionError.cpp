#include "crypto/EncryptionError.h"

#include <array>

namespace veltrana {
namespace {

constexpr std::array<const char*, EncryptionError::caseCount> kNames = {
    "unknown",
    "cannotCreateSessionValues",
    "cannotSaveLastPreKeyIndex",
    "invalidAESKey",
    "payloadEncryptionError",
    "cannotEncryptWithAes",
    "invalidState",
    "internalError",
    "nullParameter",
    "invalidArgument",
    "invalidType",
    "invalidUtf8String",
    "protobufError",
    "legacyCiphertextVersion",
    "unknownCiphertextVersion",
    "unrecognizedMessageVersion",
    "invalidMessage",
    "invalidKey",
    "invalidSignature",
    "fingerprintVersionMismatch",
    "fingerprintParsingError",
    "sealedSenderSelfSend",
    "untrustedIdentity",
    "invalidKeyIdentifier",
    "sessionNotFound",
    "invalidSession",
    "invalidRegistrationId",
    "invalidSenderKeySession",
    "duplicatedMessage",
    "verificationFailed",
    "callbackError",
    "signalUnknown",
    "cannotBeEmpty",
    "cannotStartWithDigit",
    "missingSeparator",
    "badDiscriminator",
    "badNicknameCharacter",
    "nicknameTooShort",
    "nicknameTooLong",
    "ioError",
    "invalidMediaInput",
    "unsupportedMediaInput",
    "usernameLinkInvalidEntropyDataLength",
    "usernameLinkInvalid",
    "invalidAttestationData",
    "nicknameCannotBeEmpty",
    "nicknameCannotStartWithDigit",
    "badDiscriminatorCharacter",
    "usernameDiscriminatorCannotBeEmpty",
    "usernameDiscriminatorCannotBeZero",
    "usernameDiscriminatorCannotBeSingleDigit",
    "usernameDiscriminatorCannotHaveLeadingZeros",
    "usernameDiscriminatorTooLarge",
    "webSocketError",
    "connectionTimeoutError",
    "connectionFailed",
    "networkProtocolError",
    "cdsiInvalidToken",
    "rateLimitedError",
    "svrDataMissing",
    "svrRestoreFailed",
    "chatServiceInactive",
};

}  // namespace

std::optional<EncryptionError> EncryptionError::fromRawValue(int rawValue) noexcept {
  if (rawValue < 0 || rawValue >= caseCount) return std::nullopt;
  return EncryptionError(static_cast<Code>(rawValue));
}

std::string_view EncryptionError::name() const noexcept { return kNames[rawValue()]; }

const char* EncryptionError::what() const noexcept { return kNames[rawValue()]; }

}  // namespace veltrana
