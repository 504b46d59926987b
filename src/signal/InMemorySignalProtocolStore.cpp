/*
 * Keeps a device's Signal state in memory. The identity and registration id are given at
 * construction, and maps hold identities, pre-keys, signed pre-keys, Kyber pre-keys and sessions.
 * Records are kept as serialised bytes and parsed again on each load, so each load returns a fresh
 * object and changes to it reach the store only through a store call. A missing pre-key of any
 * kind throws invalidKeyIdentifier, while a missing session or identity gives nullopt.
 */
#include "signal/InMemorySignalProtocolStore.h"

#include <string>

#include "signal/SignalError.h"

namespace veltrana::signal {
namespace {

// Marked noreturn, so the loaders can go on to dereference the iterator with no return after the
// call.
[[noreturn]] void missing(const char* what, std::uint32_t id) {
  throw SignalError(SignalError::Kind::invalidKeyIdentifier,
                    std::string("no ") + what + " with id " + std::to_string(id));
}

}  // namespace

InMemorySignalProtocolStore::InMemorySignalProtocolStore(Context& context, IdentityKeyPair identity,
                                                         std::uint32_t registrationId)
    : context_(context), identity_(std::move(identity)), registrationId_(registrationId) {}

IdentityKeyPair InMemorySignalProtocolStore::identityKeyPair(StoreContext&) {
  return identity_;
}

std::uint32_t InMemorySignalProtocolStore::localRegistrationId(StoreContext&) {
  return registrationId_;
}

bool InMemorySignalProtocolStore::saveIdentity(const PublicKey& identity, const ProtocolAddress& address,
                                               StoreContext&) {
  // A new key for the same address replaces the old one, and the result is always true.
  identities_[address] = identity.serialize();
  return true;
}

bool InMemorySignalProtocolStore::isTrustedIdentity(const PublicKey& identity, const ProtocolAddress& address,
                                                    Direction, StoreContext&) {
  auto it = identities_.find(address);
  // An address with no saved key is trusted, so the first key seen for it is accepted; after that
  // only the same serialised key passes. The direction is not consulted.
  return it == identities_.end() || it->second == identity.serialize();
}

std::optional<PublicKey> InMemorySignalProtocolStore::identity(const ProtocolAddress& address,
                                                               StoreContext&) {
  auto it = identities_.find(address);
  if (it == identities_.end()) return std::nullopt;
  // Parsed with the store's own context; the StoreContext argument is not used by any method here.
  return PublicKey::deserialize(context_, it->second);
}

PreKeyRecord InMemorySignalProtocolStore::loadPreKey(std::uint32_t id, StoreContext&) {
  auto it = preKeys_.find(id);
  if (it == preKeys_.end()) missing("pre-key", id);
  return PreKeyRecord::deserialize(context_, it->second);
}

void InMemorySignalProtocolStore::storePreKey(const PreKeyRecord& record, std::uint32_t id, StoreContext&) {
  preKeys_[id] = record.serialize();
}

void InMemorySignalProtocolStore::removePreKey(std::uint32_t id, StoreContext&) {
  // Erasing an id that is not there does nothing.
  preKeys_.erase(id);
}

SignedPreKeyRecord InMemorySignalProtocolStore::loadSignedPreKey(std::uint32_t id, StoreContext&) {
  auto it = signedPreKeys_.find(id);
  if (it == signedPreKeys_.end()) missing("signed pre-key", id);
  return SignedPreKeyRecord::deserialize(context_, it->second);
}

void InMemorySignalProtocolStore::storeSignedPreKey(const SignedPreKeyRecord& record, std::uint32_t id,
                                                    StoreContext&) {
  signedPreKeys_[id] = record.serialize();
}

KyberPreKeyRecord InMemorySignalProtocolStore::loadKyberPreKey(std::uint32_t id, StoreContext&) {
  auto it = kyberPreKeys_.find(id);
  if (it == kyberPreKeys_.end()) missing("Kyber pre-key", id);
  // Kyber records are parsed without the context, unlike the other record kinds.
  return KyberPreKeyRecord::deserialize(it->second);
}

void InMemorySignalProtocolStore::storeKyberPreKey(const KyberPreKeyRecord& record, std::uint32_t id,
                                                   StoreContext&) {
  kyberPreKeys_[id] = record.serialize();
}

void InMemorySignalProtocolStore::markKyberPreKeyUsed(std::uint32_t id, StoreContext&) {
  // Marking a Kyber pre-key as used removes it, so a later load of the same id throws.
  kyberPreKeys_.erase(id);
}

std::optional<SessionRecord> InMemorySignalProtocolStore::loadSession(const ProtocolAddress& address,
                                                                      StoreContext&) {
  auto it = sessions_.find(address);
  if (it == sessions_.end()) return std::nullopt;
  return SessionRecord::deserialize(context_, it->second);
}

std::vector<SessionRecord> InMemorySignalProtocolStore::loadExistingSessions(
    const std::vector<ProtocolAddress>& addresses, StoreContext& context) {
  std::vector<SessionRecord> found;
  for (const auto& address : addresses) {
    // Addresses without a session are skipped, and the others come back in the order asked for.
    if (auto session = loadSession(address, context)) found.push_back(std::move(*session));
  }
  return found;
}

void InMemorySignalProtocolStore::storeSession(const SessionRecord& record, const ProtocolAddress& address,
                                               StoreContext&) {
  sessions_[address] = record.serialize();
}

void InMemorySignalProtocolStore::forget(const ProtocolAddress& address) {
  sessions_.erase(address);
  // With the identity gone too, the next key seen for this address is trusted again as if new.
  identities_.erase(address);
}

}  // namespace veltrana::signal
