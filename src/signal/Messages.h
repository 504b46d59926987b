#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "veltrana/platform/types/Bytes.h"
#include "signal/detail/Ref.h"

struct ciphertext_message;
struct signal_message;
struct pre_key_signal_message;

namespace veltrana::signal {

class Context;

/// The type byte of an encrypted message, as it travels beside the message.
enum class CiphertextMessageType : std::uint8_t {
  whisper = 2,  // a normal message of an established session
  preKey = 3,   // a message that also sets up the session at the receiver
};

/// What encryption gives: a normal or a pre-key message, in serialised form.
class CiphertextMessage {
 public:
  CiphertextMessageType type() const;
  Bytes serialize() const;

  /// Takes over the reference the library handed out with `message`.
  static CiphertextMessage adopt(ciphertext_message* message);

 private:
  explicit CiphertextMessage(detail::Ref<ciphertext_message> message) : message_(std::move(message)) {}
  detail::Ref<ciphertext_message> message_;
};

/// A normal message of an established session (message version 3; the
/// reference's version 4, which needs Kyber, is refused).
class SignalMessage {
 public:
  /// Throws SignalError for anything that is not such a message:
  /// legacyCiphertextVersion or unknownCiphertextVersion for another version,
  /// invalidMessage or protobufError for malformed bytes, invalidKey for a bad
  /// ratchet key.
  static SignalMessage deserialize(Context& context, std::span<const std::uint8_t> bytes);

  Bytes serialize() const;
  std::uint8_t messageVersion() const;
  std::uint32_t counter() const;

  signal_message* native() const { return message_.get(); }

 private:
  explicit SignalMessage(detail::Ref<signal_message> message) : message_(std::move(message)) {}
  detail::Ref<signal_message> message_;
};

/// A first message to a peer: the normal message together with what the
/// receiver needs to set up the session (the sender's identity and base key,
/// the ids of the pre-keys it used, its registration id).
class PreKeySignalMessage {
 public:
  /// Throws SignalError for anything that is not such a message (kinds as for
  /// SignalMessage).
  static PreKeySignalMessage deserialize(Context& context, std::span<const std::uint8_t> bytes);

  Bytes serialize() const;
  std::uint8_t messageVersion() const;
  std::uint32_t registrationId() const;
  std::optional<std::uint32_t> preKeyId() const;
  std::uint32_t signedPreKeyId() const;

  pre_key_signal_message* native() const { return message_.get(); }

 private:
  explicit PreKeySignalMessage(detail::Ref<pre_key_signal_message> message) : message_(std::move(message)) {}
  detail::Ref<pre_key_signal_message> message_;
};

}  // namespace veltrana::signal
