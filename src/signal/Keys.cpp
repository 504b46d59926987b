/*
 * Wraps the curve library's key objects in PublicKey and PrivateKey. Each factory gets a native
 * object from the library, passes the status code to check, and stores the object in a Ref.
 * Objects the library has just created are adopted, while fromNative adds a reference of its own
 * to an object the caller keeps. Serialisation fills a detail::Buffer and copies its bytes out,
 * and anything that parses or needs randomness takes the Context for its native handle.
 */
#include "signal/Keys.h"

#include <curve.h>

#include "signal/Context.h"
#include "signal/detail/Native.h"

namespace veltrana::signal {

using detail::check;
using detail::Ref;

PublicKey PublicKey::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  // An empty span is refused here with its own message, before its data pointer, which may be
  // null, reaches the decoder.
  if (bytes.empty()) throw SignalError(SignalError::Kind::invalidKey, "public key: no bytes");
  ec_public_key* key = nullptr;
  check(curve_decode_point(&key, bytes.data(), bytes.size(), context.native()), "parse public key");
  return PublicKey(Ref<ec_public_key>::adopt(key));
}

Bytes PublicKey::serialize() const {
  detail::Buffer buffer;
  check(ec_public_key_serialize(buffer.out(), key_.get()), "serialise public key");
  return buffer.bytes();
}

int PublicKey::compare(const PublicKey& other) const {
  // The library's byte comparison is passed through unchanged; only its sign carries meaning,
  // which is why operator== tests for zero.
  return ec_public_key_memcmp(key_.get(), other.key_.get());
}

bool PublicKey::verifySignature(std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> signature) const {
  // Only a result of exactly 1 is a valid signature, so a negative error code from the library
  // also reads as false.
  return curve_verify_signature(key_.get(), message.data(), message.size(), signature.data(),
                                signature.size()) == 1;
}

PublicKey PublicKey::fromNative(ec_public_key* key) {
  // retain, not adopt: the caller keeps its reference, so the wrapper takes an extra one instead
  // of taking over the caller's.
  return PublicKey(Ref<ec_public_key>::retain(key));
}

PrivateKey PrivateKey::generate(Context& context) {
  ec_private_key* key = nullptr;
  check(curve_generate_private_key(context.native(), &key), "generate private key");
  return PrivateKey(Ref<ec_private_key>::adopt(key));
}

PrivateKey PrivateKey::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw SignalError(SignalError::Kind::invalidKey, "private key: no bytes");
  ec_private_key* key = nullptr;
  check(curve_decode_private_point(&key, bytes.data(), bytes.size(), context.native()), "parse private key");
  return PrivateKey(Ref<ec_private_key>::adopt(key));
}

Bytes PrivateKey::serialize() const {
  detail::Buffer buffer;
  check(ec_private_key_serialize(buffer.out(), key_.get()), "serialise private key");
  return buffer.bytes();
}

PublicKey PrivateKey::publicKey() const {
  ec_public_key* key = nullptr;
  // Each call makes a new public key object, and adopt hands the reference the call created to the
  // returned wrapper.
  check(curve_generate_public_key(&key, key_.get()), "derive public key");
  return PublicKey(Ref<ec_public_key>::adopt(key));
}

Bytes PrivateKey::generateSignature(Context& context, std::span<const std::uint8_t> message) const {
  detail::Buffer signature;
  check(curve_calculate_signature(context.native(), signature.out(), key_.get(), message.data(),
                                  message.size()),
        "sign");
  return signature.bytes();
}

PrivateKey PrivateKey::fromNative(ec_private_key* key) {
  return PrivateKey(Ref<ec_private_key>::retain(key));
}

}  // namespace veltrana::signal
