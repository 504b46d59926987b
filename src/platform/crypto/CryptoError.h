#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace veltrana::platform {

/// The failure of a crypto primitive. `kind` lets callers keep failures apart
/// (above all an authentication failure of an AES-GCM open from everything
/// else); the text is for humans and never holds key or message bytes.
class CryptoError : public std::exception {
 public:
  enum class Kind {
    /// A key whose length the algorithm does not accept.
    invalidKeySize,
    /// A requested output length the algorithm cannot produce.
    invalidOutputLength,
    /// A sealed value whose tag does not verify: tampered, or a wrong key.
    authenticationFailure,
    /// Input whose shape is wrong (for example too short to hold a nonce and tag).
    malformedInput,
    /// The crypto library failed for another reason.
    internal,
  };

  CryptoError(Kind kind, std::string message);

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
};

std::string_view toString(CryptoError::Kind kind);

}  // namespace veltrana::platform
