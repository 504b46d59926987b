#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "veltrana/platform/types/Bytes.h"
#include "signal/Keys.h"

namespace veltrana::signal {

class Context;

/// The safety number shown to people: 60 digits, the two halves in ascending
/// order so both sides show the same text.
struct DisplayableFingerprint {
  std::string formatted;
};

/// The safety number in the form a QR code carries: a protobuf record with a
/// version and the leading 32 bytes of each side's fingerprint.
class ScannableFingerprint {
 public:
  ScannableFingerprint(std::uint32_t version, Bytes localFingerprint, Bytes remoteFingerprint);

  /// The serialised form, as the reference implementation writes it.
  const Bytes& encoding() const { return encoding_; }
  std::uint32_t version() const { return version_; }

  /// Whether `scanned`, the other side's encoding, is this safety number seen
  /// from the other side (its local part is our remote part and the reverse).
  /// Throws SignalError: fingerprintParsingError when `scanned` is not such a
  /// record, fingerprintVersionMismatch when it has another version.
  bool compare(Context& context, std::span<const std::uint8_t> scanned) const;

 private:
  std::uint32_t version_;
  Bytes localFingerprint_;
  Bytes remoteFingerprint_;
  Bytes encoding_;
};

struct Fingerprint {
  DisplayableFingerprint displayable;
  ScannableFingerprint scannable;
};

/// Makes numeric safety numbers: each side's fingerprint is `iterations`
/// rounds of SHA-512 over its stable identifier and identity key.
class NumericFingerprintGenerator {
 public:
  /// Throws SignalError(invalidArgument) unless `iterations` is positive.
  NumericFingerprintGenerator(Context& context, int iterations);

  /// The safety number of the local side and the remote side. `version` is
  /// the version written into the scannable form (the reference writes 2).
  /// Identifiers must hold no zero byte (SignalError(invalidArgument)).
  Fingerprint create(std::uint32_t version, std::span<const std::uint8_t> localIdentifier,
                     const PublicKey& localKey, std::span<const std::uint8_t> remoteIdentifier,
                     const PublicKey& remoteKey) const;

 private:
  Context& context_;
  int iterations_;
};

}  // namespace veltrana::signal
