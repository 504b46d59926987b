/*
 * Wraps the library's message objects and checks the raw bytes before parsing. Both deserialize
 * functions first run checkEnvelope, which requires a minimum length and compares the high nibble
 * of the first byte with version 3. Only then are the bytes handed to the library, and the object
 * it creates is adopted. Serialising copies the serialised bytes the library keeps, reached
 * through a cast to ciphertext_message, and the accessors read fields straight from the native
 * object.
 */
#include "signal/Messages.h"

#include <protocol.h>

#include "signal/Context.h"
#include "signal/detail/Native.h"

namespace veltrana::signal {

using detail::check;
using detail::Ref;

namespace {

constexpr std::uint8_t kMessageVersion = 3;
constexpr std::size_t kMacLength = 8;

// The checks the reference implementation makes before it reads a message,
// with its kinds; the library's own checks give less telling ones.
void checkEnvelope(std::span<const std::uint8_t> bytes, std::size_t minimum, const char* what) {
  if (bytes.size() < minimum)
    throw SignalError(SignalError::Kind::invalidMessage, std::string(what) + ": too short");
  // The version sits in the high four bits of the first byte: 0x33 gives 3 and passes, 0x23 gives
  // 2 (legacy) and 0x43 gives 4 (unknown).
  int version = bytes[0] >> 4;
  if (version < kMessageVersion) {
    throw SignalError(SignalError::Kind::legacyCiphertextVersion, std::string(what) + ": legacy version");
  }
  if (version > kMessageVersion) {
    throw SignalError(SignalError::Kind::unknownCiphertextVersion, std::string(what) + ": unknown version");
  }
}

}  // namespace

CiphertextMessageType CiphertextMessage::type() const {
  // Casts the library's integer type directly to the enum, so it relies on the library's numbers
  // being 2 and 3.
  return static_cast<CiphertextMessageType>(ciphertext_message_get_type(message_.get()));
}

Bytes CiphertextMessage::serialize() const {
  return detail::copyOf(ciphertext_message_get_serialized(message_.get()));
}

CiphertextMessage CiphertextMessage::adopt(ciphertext_message* message) {
  return CiphertextMessage(Ref<ciphertext_message>::adopt(message));
}

SignalMessage SignalMessage::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  // The minimum is the version byte plus kMacLength (8) bytes, so a 9-byte input passes here and
  // is left to the library's parser.
  checkEnvelope(bytes, 1 + kMacLength, "signal message");
  signal_message* message = nullptr;
  check(signal_message_deserialize(&message, bytes.data(), bytes.size(), context.native()),
        "parse signal message");
  return SignalMessage(Ref<signal_message>::adopt(message));
}

Bytes SignalMessage::serialize() const {
  return detail::copyOf(
      ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(message_.get())));
}

std::uint8_t SignalMessage::messageVersion() const {
  return signal_message_get_message_version(message_.get());
}

std::uint32_t SignalMessage::counter() const {
  return signal_message_get_counter(message_.get());
}

PreKeySignalMessage PreKeySignalMessage::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  // Only the version byte and one more byte are required here. Deeper malformations come back
  // through check from the library's parser.
  checkEnvelope(bytes, 2, "pre-key signal message");
  pre_key_signal_message* message = nullptr;
  check(pre_key_signal_message_deserialize(&message, bytes.data(), bytes.size(), context.native()),
        "parse pre-key signal message");
  return PreKeySignalMessage(Ref<pre_key_signal_message>::adopt(message));
}

Bytes PreKeySignalMessage::serialize() const {
  return detail::copyOf(
      ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(message_.get())));
}

std::uint8_t PreKeySignalMessage::messageVersion() const {
  return pre_key_signal_message_get_message_version(message_.get());
}

std::uint32_t PreKeySignalMessage::registrationId() const {
  return pre_key_signal_message_get_registration_id(message_.get());
}

std::optional<std::uint32_t> PreKeySignalMessage::preKeyId() const {
  // The one-time pre-key id is optional in the message, so the presence test runs first and
  // absence maps to nullopt.
  if (!pre_key_signal_message_has_pre_key_id(message_.get())) return std::nullopt;
  return pre_key_signal_message_get_pre_key_id(message_.get());
}

std::uint32_t PreKeySignalMessage::signedPreKeyId() const {
  return pre_key_signal_message_get_signed_pre_key_id(message_.get());
}

}  // namespace veltrana::signal
