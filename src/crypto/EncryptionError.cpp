/*
 * Gives EncryptionError its case names and its conversions from raw values and from Signal error
 * kinds. It also registers two converters that turn a captured exception into an encryption error
 * code. The name table is indexed by raw value, so fromRawValue, name() and what() all rely on its
 * order following the Code cases. A static initializer installs the converters; each one rethrows
 * the captured exception and answers a code only for the one type it knows.
 */
#include "crypto/EncryptionError.h"

#include <array>

#include "common/ErrorConversion.h"

namespace veltrana {
namespace {

// One name per raw value, in Code order. Inserting or reordering a name here without the same
// change in the enum makes name() and what() report the wrong case. For example, raw value 16
// reads "invalidMessage" and raw value 0 reads "unknown".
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

// Rethrows the captured exception so that catch clauses can test its type. An EncryptionError
// yields its own raw value, and anything else, including a Signal error, yields nothing.
std::optional<int> kitErrorCode(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptionError& e) {
    return e.rawValue();
  } catch (...) {
    return std::nullopt;
  }
}

// A signal::SignalError is first mapped to its EncryptionError case and answers that case's raw
// value; every other exception yields nothing. The catch-all keeps any other type from leaving
// this noexcept function.
std::optional<int> signalErrorCode(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const signal::SignalError& e) {
    return EncryptionError::fromSignalError(e).rawValue();
  } catch (...) {
    return std::nullopt;
  }
}

// wrapping() learns the two encryption stages from this layer.
// Every EncryptionError references this file (its vtable lives here), so the
// converters are in place before the first such error can exist.
[[maybe_unused]] const bool kConvertersInstalled = [] {
  // The flag is never read: the lambda runs only for its side effect of registering one converter
  // per stage.
  installEncryptionErrorConverter(EncryptionConversionStage::kitEncryptionError, &kitErrorCode);
  installEncryptionErrorConverter(EncryptionConversionStage::signalError, &signalErrorCode);
  return true;
}();

}  // namespace

std::optional<EncryptionError> EncryptionError::fromRawValue(int rawValue) noexcept {
  // Both ends are checked because the Code is made by a cast. For example, -1 and caseCount give
  // nothing, while 16 gives invalidMessage, whose later name() lookup is then a valid index into
  // the table.
  if (rawValue < 0 || rawValue >= caseCount) return std::nullopt;
  return EncryptionError(static_cast<Code>(rawValue));
}

// Maps each Signal kind to the case of the same name, with one exception: Signal's unknown becomes
// signalUnknown, which keeps it apart from the kit's own unknown at raw value 0. Some cases are
// never produced here: cannotCreateSessionValues through cannotEncryptWithAes, plus cannotBeEmpty,
// cannotStartWithDigit and badDiscriminator.
EncryptionError EncryptionError::fromSignalError(signal::SignalError::Kind kind) noexcept {
  using K = signal::SignalError::Kind;
  switch (kind) {
    case K::invalidState: return EncryptionError::invalidState;
    case K::internalError: return EncryptionError::internalError;
    case K::nullParameter: return EncryptionError::nullParameter;
    case K::invalidArgument: return EncryptionError::invalidArgument;
    case K::invalidType: return EncryptionError::invalidType;
    case K::invalidUtf8String: return EncryptionError::invalidUtf8String;
    case K::protobufError: return EncryptionError::protobufError;
    case K::legacyCiphertextVersion: return EncryptionError::legacyCiphertextVersion;
    case K::unknownCiphertextVersion: return EncryptionError::unknownCiphertextVersion;
    case K::unrecognizedMessageVersion: return EncryptionError::unrecognizedMessageVersion;
    case K::invalidMessage: return EncryptionError::invalidMessage;
    case K::invalidKey: return EncryptionError::invalidKey;
    case K::invalidSignature: return EncryptionError::invalidSignature;
    case K::fingerprintVersionMismatch: return EncryptionError::fingerprintVersionMismatch;
    case K::fingerprintParsingError: return EncryptionError::fingerprintParsingError;
    case K::sealedSenderSelfSend: return EncryptionError::sealedSenderSelfSend;
    case K::untrustedIdentity: return EncryptionError::untrustedIdentity;
    case K::invalidKeyIdentifier: return EncryptionError::invalidKeyIdentifier;
    case K::sessionNotFound: return EncryptionError::sessionNotFound;
    case K::invalidSession: return EncryptionError::invalidSession;
    case K::invalidRegistrationId: return EncryptionError::invalidRegistrationId;
    case K::invalidSenderKeySession: return EncryptionError::invalidSenderKeySession;
    case K::duplicatedMessage: return EncryptionError::duplicatedMessage;
    case K::verificationFailed: return EncryptionError::verificationFailed;
    case K::callbackError: return EncryptionError::callbackError;
    case K::unknown: return EncryptionError::signalUnknown;
    case K::missingSeparator: return EncryptionError::missingSeparator;
    case K::badNicknameCharacter: return EncryptionError::badNicknameCharacter;
    case K::nicknameTooShort: return EncryptionError::nicknameTooShort;
    case K::nicknameTooLong: return EncryptionError::nicknameTooLong;
    case K::ioError: return EncryptionError::ioError;
    case K::invalidMediaInput: return EncryptionError::invalidMediaInput;
    case K::unsupportedMediaInput: return EncryptionError::unsupportedMediaInput;
    case K::usernameLinkInvalidEntropyDataLength: return EncryptionError::usernameLinkInvalidEntropyDataLength;
    case K::usernameLinkInvalid: return EncryptionError::usernameLinkInvalid;
    case K::invalidAttestationData: return EncryptionError::invalidAttestationData;
    case K::nicknameCannotBeEmpty: return EncryptionError::nicknameCannotBeEmpty;
    case K::nicknameCannotStartWithDigit: return EncryptionError::nicknameCannotStartWithDigit;
    case K::badDiscriminatorCharacter: return EncryptionError::badDiscriminatorCharacter;
    case K::usernameDiscriminatorCannotBeEmpty: return EncryptionError::usernameDiscriminatorCannotBeEmpty;
    case K::usernameDiscriminatorCannotBeZero: return EncryptionError::usernameDiscriminatorCannotBeZero;
    case K::usernameDiscriminatorCannotBeSingleDigit: return EncryptionError::usernameDiscriminatorCannotBeSingleDigit;
    case K::usernameDiscriminatorCannotHaveLeadingZeros: return EncryptionError::usernameDiscriminatorCannotHaveLeadingZeros;
    case K::usernameDiscriminatorTooLarge: return EncryptionError::usernameDiscriminatorTooLarge;
    case K::webSocketError: return EncryptionError::webSocketError;
    case K::connectionTimeoutError: return EncryptionError::connectionTimeoutError;
    case K::connectionFailed: return EncryptionError::connectionFailed;
    case K::networkProtocolError: return EncryptionError::networkProtocolError;
    case K::cdsiInvalidToken: return EncryptionError::cdsiInvalidToken;
    case K::rateLimitedError: return EncryptionError::rateLimitedError;
    case K::svrDataMissing: return EncryptionError::svrDataMissing;
    case K::svrRestoreFailed: return EncryptionError::svrRestoreFailed;
    case K::chatServiceInactive: return EncryptionError::chatServiceInactive;
  }
  // Reached only by a kind value outside the listed enumerators, such as one made by a cast. Such
  // a value is treated the same as Signal's unknown.
  return EncryptionError::signalUnknown;
}

// Indexes the table by raw value with no bounds check. Errors made by fromRawValue or
// fromSignalError carry a raw value inside the table's range.
std::string_view EncryptionError::name() const noexcept { return kNames[rawValue()]; }

// Returns the same string literal as name(), which lives for the whole program, so the text stays
// valid after the error is destroyed.
const char* EncryptionError::what() const noexcept { return kNames[rawValue()]; }

}  // namespace veltrana
