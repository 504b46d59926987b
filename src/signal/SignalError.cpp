/*
 * Defines the single exception type of the protocol layer and its two mappings: kind to name, and
 * library error code to kind. fromLibraryCode joins both mappings to build an exception whose
 * message carries the operation, the kind's name and the raw code. name() looks up a fixed table
 * indexed by the enum value and falls back to "unknown" for values outside the table.
 * kindForLibraryCode maps each known code with a switch and sends every other value to unknown.
 * Several distinct library codes land on the same kind.
 */
#include "signal/SignalError.h"

#include <array>

#include <signal_protocol.h>

namespace veltrana::signal {
namespace {

using Kind = SignalError::Kind;

// The entries follow the enum order, because name() indexes this table with the enum value.
constexpr std::array<std::string_view, SignalError::kindCount> kKindNames = {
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
    "unknown",
    "missingSeparator",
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

// The message becomes what() through runtime_error, and the kind is stored alongside it.
SignalError::SignalError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

// Example: SG_ERR_INVAL with "decrypt signal message" gives kind invalidArgument and the message
// "decrypt signal message failed: invalidArgument (-22)".
SignalError SignalError::fromLibraryCode(int code, std::string_view operation) {
  Kind kind = kindForLibraryCode(code);
  std::string message(operation);
  message += " failed: ";
  message += name(kind);
  message += " (";
  message += std::to_string(code);
  message += ")";
  return SignalError(kind, message);
}

// An index at or past the table's size, for example from a cast integer, gives "unknown" and never
// reads past the array.
std::string_view name(SignalError::Kind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("unknown");
}

// Several codes share a kind. The default branch returns unknown for any code not listed,
// including non-negative ones.
SignalError::Kind kindForLibraryCode(int code) {
  switch (code) {
    case SG_ERR_NOMEM:
      return Kind::internalError;
    case SG_ERR_INVAL:
      return Kind::invalidArgument;
    case SG_ERR_UNKNOWN:
      return Kind::unknown;
    case SG_ERR_DUPLICATE_MESSAGE:
      return Kind::duplicatedMessage;
    case SG_ERR_INVALID_KEY:
      return Kind::invalidKey;
    case SG_ERR_INVALID_KEY_ID:
      return Kind::invalidKeyIdentifier;
    // A bad MAC is reported as invalidMessage, the same kind as a malformed message and a stale
    // key exchange.
    case SG_ERR_INVALID_MAC:
      return Kind::invalidMessage;
    case SG_ERR_INVALID_MESSAGE:
      return Kind::invalidMessage;
    case SG_ERR_INVALID_VERSION:
      return Kind::unknownCiphertextVersion;
    case SG_ERR_LEGACY_MESSAGE:
      return Kind::legacyCiphertextVersion;
    case SG_ERR_NO_SESSION:
      return Kind::sessionNotFound;
    case SG_ERR_STALE_KEY_EXCHANGE:
      return Kind::invalidMessage;
    case SG_ERR_UNTRUSTED_IDENTITY:
      return Kind::untrustedIdentity;
    case SG_ERR_VRF_SIG_VERIF_FAILED:
      return Kind::verificationFailed;
    case SG_ERR_INVALID_PROTO_BUF:
      return Kind::protobufError;
    case SG_ERR_FP_VERSION_MISMATCH:
      return Kind::fingerprintVersionMismatch;
    case SG_ERR_FP_IDENT_MISMATCH:
      return Kind::fingerprintParsingError;
    // Any library code without its own case falls here.
    default:
      return Kind::unknown;
  }
}

}  // namespace veltrana::signal
