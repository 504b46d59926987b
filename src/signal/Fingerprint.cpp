/*
 * Builds safety numbers through the library and compares scanned ones. The generator makes the
 * library's fingerprint and copies its displayable text. It then rebuilds the scannable part under
 * the version the caller asks for, and the encoding is serialised once, at construction. Comparing
 * parses the other side's encoding, checks its version, and matches its two halves crosswise
 * against ours.
 */
#include "signal/Fingerprint.h"

#include <algorithm>

#include <fingerprint.h>

#include "signal/Context.h"
#include "signal/detail/Native.h"

namespace veltrana::signal {

using detail::check;
using detail::Ref;

namespace {

// The library's generator writes its scannable form as version 1; the
// content (the leading 32 bytes of each fingerprint) is the same as the
// reference's later versions, so the layer rebuilds it under the version asked.
constexpr int kLibraryScannableVersion = 1;

std::string identifierText(std::span<const std::uint8_t> identifier) {
  // The identifier goes to the library as a C string, so a zero byte would cut it short; such an
  // identifier is refused instead.
  if (std::find(identifier.begin(), identifier.end(), 0) != identifier.end()) {
    throw SignalError(SignalError::Kind::invalidArgument, "fingerprint identifier holds a zero byte");
  }
  return std::string(identifier.begin(), identifier.end());
}

Bytes serialized(std::uint32_t version, const Bytes& local, const Bytes& remote) {
  detail::Buffer localBuffer(detail::newBuffer(local));
  detail::Buffer remoteBuffer(detail::newBuffer(remote));
  scannable_fingerprint* scannable = nullptr;
  // Created with the caller's version, so the encoding carries that version rather than the
  // library generator's.
  check(scannable_fingerprint_create(&scannable, version, nullptr, localBuffer.get(), nullptr,
                                     remoteBuffer.get()),
        "make scannable fingerprint");
  auto owned = Ref<scannable_fingerprint>::adopt(scannable);
  detail::Buffer encoding;
  check(scannable_fingerprint_serialize(encoding.out(), owned.get()), "serialise scannable fingerprint");
  return encoding.bytes();
}

}  // namespace

// encoding_ is declared after the three fields it reads, so they are already set when serialized
// runs; reordering the members would break this.
ScannableFingerprint::ScannableFingerprint(std::uint32_t version, Bytes localFingerprint,
                                           Bytes remoteFingerprint)
    : version_(version),
      localFingerprint_(std::move(localFingerprint)),
      remoteFingerprint_(std::move(remoteFingerprint)),
      encoding_(serialized(version_, localFingerprint_, remoteFingerprint_)) {}

bool ScannableFingerprint::compare(Context& context, std::span<const std::uint8_t> scanned) const {
  scannable_fingerprint* parsed = nullptr;
  // The scanned bytes are parsed before anything else, so a malformed record gives
  // fingerprintParsingError before the version is looked at.
  if (scannable_fingerprint_deserialize(&parsed, scanned.data(), scanned.size(), context.native()) < 0) {
    throw SignalError(SignalError::Kind::fingerprintParsingError, "scanned fingerprint cannot be read");
  }
  auto theirs = Ref<scannable_fingerprint>::adopt(parsed);
  if (scannable_fingerprint_get_version(theirs.get()) != version_) {
    throw SignalError(SignalError::Kind::fingerprintVersionMismatch,
                      "scanned fingerprint has another version");
  }
  Bytes theirLocal = detail::copyOf(scannable_fingerprint_get_local_fingerprint(theirs.get()));
  Bytes theirRemote = detail::copyOf(scannable_fingerprint_get_remote_fingerprint(theirs.get()));
  // Crosswise: the other side's local half must equal our remote half and the reverse, so two
  // matching devices agree from both ends.
  return theirLocal == remoteFingerprint_ && theirRemote == localFingerprint_;
}

NumericFingerprintGenerator::NumericFingerprintGenerator(Context& context, int iterations)
    : context_(context), iterations_(iterations) {
  // Zero or negative iterations are refused here rather than passed to the library.
  if (iterations <= 0)
    throw SignalError(SignalError::Kind::invalidArgument, "fingerprint iterations must be positive");
}

Fingerprint NumericFingerprintGenerator::create(std::uint32_t version,
                                                std::span<const std::uint8_t> localIdentifier,
                                                const PublicKey& localKey,
                                                std::span<const std::uint8_t> remoteIdentifier,
                                                const PublicKey& remoteKey) const {
  // Identifiers are checked before the library generator is made, so a bad identifier allocates
  // nothing.
  std::string local = identifierText(localIdentifier);
  std::string remote = identifierText(remoteIdentifier);
  fingerprint_generator* generator = nullptr;
  check(fingerprint_generator_create(&generator, iterations_, kLibraryScannableVersion, context_.native()),
        "create fingerprint generator");
  fingerprint* made = nullptr;
  int result = fingerprint_generator_create_for(generator, local.c_str(), localKey.native(), remote.c_str(),
                                                remoteKey.native(), &made);
  // The generator is freed before the result is checked, so it is released on failure as well as
  // on success.
  fingerprint_generator_free(generator);
  check(result, "create fingerprint");
  auto owned = Ref<fingerprint>::adopt(made);
  scannable_fingerprint* scannable = fingerprint_get_scannable(owned.get());
  // The text and both halves are copied out while owned still holds the library fingerprint they
  // live in. Only the byte halves are kept, and the library's scannable version 1 is dropped.
  return Fingerprint{
      DisplayableFingerprint{displayable_fingerprint_text(fingerprint_get_displayable(owned.get()))},
      ScannableFingerprint(version, detail::copyOf(scannable_fingerprint_get_local_fingerprint(scannable)),
                           detail::copyOf(scannable_fingerprint_get_remote_fingerprint(scannable)))};
}

}  // namespace veltrana::signal
