#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// The reversible scrambling of everything the kit keeps in the keychain:
/// the UTF-8 bytes of a text combined by exclusive or with a repeating salt.
///
/// The salt is a secret (it comes from VeltranaOptions::obfuscationSalt):
/// nothing here prints or logs it. Immutable, so safe on any thread.
class Obfuscator {
 public:
  /// Throws std::invalid_argument when `salt` is empty.
  explicit Obfuscator(std::string salt);

  /// Byte i of the text XOR salt byte (i mod salt length); no bytes for "".
  Bytes obfuscate(std::string_view text) const;

  /// obfuscate() of the text held in `bytes`, done where it stands.
  void obfuscateInPlace(std::span<std::uint8_t> bytes) const;

  /// The inverse of obfuscate(): the text, or nothing when the unmasked bytes
  /// are not UTF-8. No bytes give "".
  std::optional<std::string> reveal(std::span<const std::uint8_t> bytes) const;

 private:
  std::string salt_;
  /// The salt repeated a multiple of eight times, to at least 256 bytes:
  /// the mask of a block of that length, applied eight bytes at a time.
  std::string mask_;
};

}  // namespace veltrana
