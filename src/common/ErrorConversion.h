#pragma once

#include <exception>
#include <optional>

namespace veltrana {

/// Recognises the error held by `error` and answers the encryption-error code
/// it converts to, or nothing when the error is of another kind. Must not
/// throw; it may rethrow `error` internally to inspect it.
using EncryptionCodeConverter = std::optional<int> (*)(const std::exception_ptr& error) noexcept;

/// The two places in VeltranaError::wrapping where errors of the encryption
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
