#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include "veltrana/Export.h"

namespace veltrana {

/// The one error type an app ever sees from the kit. It is thrown by the
/// facade's throwing calls and handed to the failure operations of the
/// delegate. Three kinds carry an integer code (the raw value of the internal
/// error they came from); every other kind carries nothing.
///
/// A value type: copy it freely, from any thread.
class VELTRANA_EXPORT VeltranaError : public std::exception {
 public:
  /// Every case, in declaration order.
  enum class Kind {
    storageError,
    encodingError,
    encryptionError,
    simulatorIsNotSupported,
    inconsistentUserId,
    notStarted,
    alreadyInstantiated,
    startInProgress,
    alreadyStarted,
    stopInProgress,
    destroySessionInProgress,
    serviceNotStarted,
    sessionError,
    BLEUsageNotGranted,
    BLEUsageRestricted,
    BLEPoweredOff,
    BLEUnsupported,
    BLEUnknownError,
    inconsistentConnection,
    connectionIsAlreadySecure,
    cannotCreateSecureConnection,
    /// The message is larger than its mode allows on any link (the limits
    /// are stated at Veltrana::send); nothing was sent or stored.
    dataLengthExceeded,
    dataValueIsEmpty,
    peerIsNotConnected,
    internalError,
  };

  /// An error of the given kind; the three payload kinds get code 0 (use the
  /// named constructors below to give them a code).
  explicit VeltranaError(Kind kind) noexcept : kind_(kind), code_(0) {}

  /// `storageError(code:)`: the code is a StorageError raw value.
  static VeltranaError storageError(int code) noexcept { return {Kind::storageError, code}; }
  /// `encodingError(code:)`: the code is an EncodingError raw value.
  static VeltranaError encodingError(int code) noexcept { return {Kind::encodingError, code}; }
  /// `encryptionError(code:)`: the code is an EncryptionError raw value.
  static VeltranaError encryptionError(int code) noexcept { return {Kind::encryptionError, code}; }

  Kind kind() const noexcept { return kind_; }
  /// The payload of storageError, encodingError and encryptionError; nothing
  /// for every other kind.
  std::optional<int> code() const noexcept;

  /// The English description of the case (the same text for every code of a
  /// payload case). Never empty.
  std::string_view errorDescription() const noexcept { return description(kind_); }
  /// The same text as errorDescription(), NUL-terminated.
  const char* what() const noexcept override;

  static std::string_view description(Kind kind) noexcept;

 private:
  VeltranaError(Kind kind, int code) noexcept : kind_(kind), code_(code) {}

  Kind kind_;
  int code_;
};

}  // namespace veltrana
