/*
 * Wraps the library's one-time pre-key record and signed pre-key record. Both constructors join
 * the public and private key into a native key pair through keyPair, then create the record from
 * it. The deserialize functions parse caller bytes with the context and reach the private
 * constructor only on success. serialize writes through a detail::Buffer, and the key getters read
 * the halves of the stored key pair.
 */
#include "signal/PreKeyRecord.h"

#include <curve.h>
#include <session_pre_key.h>

#include "signal/Context.h"
#include "signal/detail/Native.h"

namespace veltrana::signal {

using detail::check;
using detail::Ref;

namespace {

// Shared by both record constructors, and it builds the native pair from the two keys' native
// handles.
Ref<ec_key_pair> keyPair(const PublicKey& publicKey, const PrivateKey& privateKey) {
  ec_key_pair* pair = nullptr;
  check(ec_key_pair_create(&pair, publicKey.native(), privateKey.native()), "make key pair");
  return Ref<ec_key_pair>::adopt(pair);
}

}  // namespace

// ---- PreKeyRecord

PreKeyRecord::PreKeyRecord(std::uint32_t id, const PublicKey& publicKey, const PrivateKey& privateKey) {
  // The Ref keeps the pair alive until the constructor returns, which covers the create call that
  // uses it.
  auto pair = keyPair(publicKey, privateKey);
  session_pre_key* record = nullptr;
  check(session_pre_key_create(&record, id, pair.get()), "make pre-key record");
  record_ = Ref<session_pre_key>::adopt(record);
}

// The context's native handle goes to the parser, and the errors thrown for bad bytes are those
// listed in the header.
PreKeyRecord PreKeyRecord::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  session_pre_key* record = nullptr;
  check(session_pre_key_deserialize(&record, bytes.data(), bytes.size(), context.native()),
        "parse pre-key record");
  // This is reached only when the parse passed check, so the private constructor never receives a
  // null record.
  return PreKeyRecord(Ref<session_pre_key>::adopt(record));
}

Bytes PreKeyRecord::serialize() const {
  detail::Buffer buffer;
  // buffer.out() hands the library an out-parameter to fill, and bytes() then gives the written
  // bytes as the result.
  check(session_pre_key_serialize(buffer.out(), record_.get()), "serialise pre-key record");
  return buffer.bytes();
}

std::uint32_t PreKeyRecord::id() const {
  return session_pre_key_get_id(record_.get());
}

PublicKey PreKeyRecord::publicKey() const {
  // Takes the public half of the record's own key pair.
  return PublicKey::fromNative(ec_key_pair_get_public(session_pre_key_get_key_pair(record_.get())));
}

PrivateKey PreKeyRecord::privateKey() const {
  // Takes the private half of the same pair that publicKey reads.
  return PrivateKey::fromNative(ec_key_pair_get_private(session_pre_key_get_key_pair(record_.get())));
}

// ---- SignedPreKeyRecord

SignedPreKeyRecord::SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, const PublicKey& publicKey,
                                       const PrivateKey& privateKey,
                                       std::span<const std::uint8_t> signature) {
  // Builds the key pair the same way as the one-time record, and the timestamp and signature go to
  // the create call unchanged.
  auto pair = keyPair(publicKey, privateKey);
  session_signed_pre_key* record = nullptr;
  check(session_signed_pre_key_create(&record, id, timestamp, pair.get(), signature.data(), signature.size()),
        "make signed pre-key record");
  record_ = Ref<session_signed_pre_key>::adopt(record);
}

SignedPreKeyRecord SignedPreKeyRecord::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  session_signed_pre_key* record = nullptr;
  check(session_signed_pre_key_deserialize(&record, bytes.data(), bytes.size(), context.native()),
        "parse signed pre-key record");
  // Same pattern as PreKeyRecord::deserialize: it adopts the record only after the parse
  // succeeded.
  return SignedPreKeyRecord(Ref<session_signed_pre_key>::adopt(record));
}

Bytes SignedPreKeyRecord::serialize() const {
  detail::Buffer buffer;
  check(session_signed_pre_key_serialize(buffer.out(), record_.get()), "serialise signed pre-key record");
  // Serialises the signed record through a detail::Buffer in the same way as the one-time record.
  return buffer.bytes();
}

std::uint32_t SignedPreKeyRecord::id() const {
  return session_signed_pre_key_get_id(record_.get());
}

std::uint64_t SignedPreKeyRecord::timestamp() const {
  // Returns the timestamp exactly as it was stored, with no unit conversion.
  return session_signed_pre_key_get_timestamp(record_.get());
}

PublicKey SignedPreKeyRecord::publicKey() const {
  return PublicKey::fromNative(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(record_.get())));
}

PrivateKey SignedPreKeyRecord::privateKey() const {
  return PrivateKey::fromNative(ec_key_pair_get_private(session_signed_pre_key_get_key_pair(record_.get())));
}

// The library gives the signature as a raw pointer plus a separate length.
Bytes SignedPreKeyRecord::signature() const {
  const std::uint8_t* data = session_signed_pre_key_get_signature(record_.get());
  // Copies the range [data, data + length) into a new Bytes, so the result does not point into the
  // record.
  return Bytes(data, data + session_signed_pre_key_get_signature_len(record_.get()));
}

}  // namespace veltrana::signal
