#pragma once

#include <exception>
#include <optional>

#include "veltrana/VeltranaError.h"

namespace veltrana {

/// Turns any error into a VeltranaError; never fails. Tried in this order,
/// the first match deciding: a VeltranaError stays itself; a StorageError
/// becomes storageError and an EncodingError encodingError, each with its
/// raw value; the kit's encryption errors, then the errors of the Signal
/// Protocol layer, become encryptionError with their encryption-error code;
/// anything else (including an empty pointer) becomes internalError.
VeltranaError wrapping(std::exception_ptr error) noexcept;

/// Recognises the error held by `error` and answers the encryption-error code
/// it converts to, or nothing when the error is of another kind. Must not
/// throw; it may rethrow `error` internally to inspect it.
using EncryptionCodeConverter = std::optional<int> (*)(const std::exception_ptr& error) noexcept;

/// The two places in wrapping() where errors of the encryption
/// layer are recognised, in the order they are tried (after the kit's storage
/// and encoding errors, before everything else becomes internalError).
enum class EncryptionConversionStage {
  kitEncryptionError,  // the kit's own EncryptionError
  signalError,         // an error of the Signal Protocol layer, mapped to its EncryptionError
};

/// Installs the converter of one stage and answers the one it replaces;
/// nullptr removes it. The encryption layer installs both before it can
/// produce any such error (for example when its first error object is made);
/// until then those errors become internalError. Thread-safe.
EncryptionCodeConverter installEncryptionErrorConverter(EncryptionConversionStage stage,
                                                        EncryptionCodeConverter converter) noexcept;

}  // namespace veltrana
