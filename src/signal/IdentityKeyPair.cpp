/*
 * Wraps the library's identity key pair. Each way of getting one, by generation, from two keys or
 * from serialised bytes, passes the library's result through check and then hands the new object
 * to a Ref. The accessors read the keys and the serialised form back from that object.
 */
#include "signal/IdentityKeyPair.h"

#include <key_helper.h>
#include <ratchet.h>

#include "signal/Context.h"
#include "signal/detail/Native.h"

namespace veltrana::signal {

using detail::check;
using detail::Ref;

IdentityKeyPair IdentityKeyPair::generate(Context& context) {
  ratchet_identity_key_pair* pair = nullptr;
  check(signal_protocol_key_helper_generate_identity_key_pair(&pair, context.native()),
        "generate identity key pair");
  return IdentityKeyPair(Ref<ratchet_identity_key_pair>::adopt(pair));
}

IdentityKeyPair::IdentityKeyPair(const PublicKey& publicKey, const PrivateKey& privateKey) {
  ratchet_identity_key_pair* pair = nullptr;
  check(ratchet_identity_key_pair_create(&pair, publicKey.native(), privateKey.native()),
        "make identity key pair");
  pair_ = Ref<ratchet_identity_key_pair>::adopt(pair);
}

IdentityKeyPair IdentityKeyPair::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  ratchet_identity_key_pair* pair = nullptr;
  check(ratchet_identity_key_pair_deserialize(&pair, bytes.data(), bytes.size(), context.native()),
        "parse identity key pair");
  return IdentityKeyPair(Ref<ratchet_identity_key_pair>::adopt(pair));
}

Bytes IdentityKeyPair::serialize() const {
  // The library fills the buffer through out(), and its contents come back as Bytes in the record
  // form the header describes.
  detail::Buffer buffer;
  check(ratchet_identity_key_pair_serialize(buffer.out(), pair_.get()), "serialise identity key pair");
  return buffer.bytes();
}

PublicKey IdentityKeyPair::publicKey() const {
  return PublicKey::fromNative(ratchet_identity_key_pair_get_public(pair_.get()));
}

PrivateKey IdentityKeyPair::privateKey() const {
  return PrivateKey::fromNative(ratchet_identity_key_pair_get_private(pair_.get()));
}

}  // namespace veltrana::signal
