/*
 * Maps each CryptoError kind to its enumerator's name as text, and builds errors by taking over
 * the message string.
 */
#include "platform/crypto/CryptoError.h"

namespace veltrana::platform {

CryptoError::CryptoError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

std::string_view toString(CryptoError::Kind kind) {
  switch (kind) {
    case CryptoError::Kind::invalidKeySize:
      return "invalidKeySize";
    case CryptoError::Kind::invalidOutputLength:
      return "invalidOutputLength";
    case CryptoError::Kind::authenticationFailure:
      return "authenticationFailure";
    case CryptoError::Kind::malformedInput:
      return "malformedInput";
    case CryptoError::Kind::internal:
      return "internal";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace veltrana::platform
