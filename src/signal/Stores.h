#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "signal/IdentityKeyPair.h"
#include "signal/Keys.h"
#include "signal/KyberPreKeyRecord.h"
#include "signal/PreKeyRecord.h"
#include "signal/ProtocolAddress.h"
#include "signal/SessionRecord.h"

namespace veltrana::signal {

/// Whatever the caller of an operation wants its stores to see: handed
/// unchanged to every store call the operation makes. Stores that need nothing
/// ignore it; NullStoreContext serves them.
class StoreContext {
 public:
  virtual ~StoreContext() = default;
};

class NullStoreContext final : public StoreContext {};

/// Which way a message goes when a peer's identity is checked.
enum class Direction { sending, receiving };

// The five store roles. The operations of this layer call them back
// synchronously, on the calling thread, while they set up sessions, encrypt
// and decrypt. A store reports a failure by throwing: the exception leaves the
// operation unchanged (same type, same value) and the operation stores nothing
// more after it. A store must not call back into an operation of the same
// context while it is being called.

/// The local identity and the identities of peers.
class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual IdentityKeyPair identityKeyPair(StoreContext& context) = 0;
  virtual std::uint32_t localRegistrationId(StoreContext& context) = 0;
  /// Keeps `identity` as the peer's identity key; false when it could not be
  /// kept, which fails the operation (SignalError callbackError) before the
  /// peer's session is stored.
  virtual bool saveIdentity(const PublicKey& identity, const ProtocolAddress& address,
                            StoreContext& context) = 0;
  /// Whether to go on with a peer that shows `identity`.
  virtual bool isTrustedIdentity(const PublicKey& identity, const ProtocolAddress& address,
                                 Direction direction, StoreContext& context) = 0;
  /// The peer's stored identity key, or nothing.
  virtual std::optional<PublicKey> identity(const ProtocolAddress& address, StoreContext& context) = 0;
};

/// One-time pre-keys. `loadPreKey` throws for an id it does not hold.
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual PreKeyRecord loadPreKey(std::uint32_t id, StoreContext& context) = 0;
  virtual void storePreKey(const PreKeyRecord& record, std::uint32_t id, StoreContext& context) = 0;
  virtual void removePreKey(std::uint32_t id, StoreContext& context) = 0;
};

/// Signed pre-keys. `loadSignedPreKey` throws for an id it does not hold.
class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual SignedPreKeyRecord loadSignedPreKey(std::uint32_t id, StoreContext& context) = 0;
  virtual void storeSignedPreKey(const SignedPreKeyRecord& record, std::uint32_t id,
                                 StoreContext& context) = 0;
};

/// Kyber pre-keys. This layer never calls it (the library has no Kyber
/// support and the messages it reads carry no Kyber pre-key); the role is here
/// so that a store serving all five roles has one interface for each.
class KyberPreKeyStore {
 public:
  virtual ~KyberPreKeyStore() = default;
  virtual KyberPreKeyRecord loadKyberPreKey(std::uint32_t id, StoreContext& context) = 0;
  virtual void storeKyberPreKey(const KyberPreKeyRecord& record, std::uint32_t id, StoreContext& context) = 0;
  virtual void markKyberPreKeyUsed(std::uint32_t id, StoreContext& context) = 0;
};

/// Sessions with peers.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  /// The session with the peer device, or nothing.
  virtual std::optional<SessionRecord> loadSession(const ProtocolAddress& address, StoreContext& context) = 0;
  virtual std::vector<SessionRecord> loadExistingSessions(const std::vector<ProtocolAddress>& addresses,
                                                          StoreContext& context) = 0;
  virtual void storeSession(const SessionRecord& record, const ProtocolAddress& address,
                            StoreContext& context) = 0;
};

}  // namespace veltrana::signal
