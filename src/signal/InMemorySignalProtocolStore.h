#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "signal/Context.h"
#include "signal/Stores.h"

namespace veltrana::signal {

/// All five store roles in memory, for tests, tools and benchmarks. Records
/// are kept in their serialised form, as a durable store would keep them, and
/// parsed again on every load. Peers are trusted on first use: an identity is
/// trusted when none is kept for the address or when it equals the kept one.
/// A load of a pre-key that is not there throws
/// SignalError(invalidKeyIdentifier).
///
/// Not thread-safe: use it under the lock that serialises the context's work.
class InMemorySignalProtocolStore : public IdentityKeyStore,
                                    public PreKeyStore,
                                    public SignedPreKeyStore,
                                    public KyberPreKeyStore,
                                    public SessionStore {
 public:
  InMemorySignalProtocolStore(Context& context, IdentityKeyPair identity, std::uint32_t registrationId);

  IdentityKeyPair identityKeyPair(StoreContext& context) override;
  std::uint32_t localRegistrationId(StoreContext& context) override;
  bool saveIdentity(const PublicKey& identity, const ProtocolAddress& address,
                    StoreContext& context) override;
  bool isTrustedIdentity(const PublicKey& identity, const ProtocolAddress& address, Direction direction,
                         StoreContext& context) override;
  std::optional<PublicKey> identity(const ProtocolAddress& address, StoreContext& context) override;

  PreKeyRecord loadPreKey(std::uint32_t id, StoreContext& context) override;
  void storePreKey(const PreKeyRecord& record, std::uint32_t id, StoreContext& context) override;
  void removePreKey(std::uint32_t id, StoreContext& context) override;

  SignedPreKeyRecord loadSignedPreKey(std::uint32_t id, StoreContext& context) override;
  void storeSignedPreKey(const SignedPreKeyRecord& record, std::uint32_t id, StoreContext& context) override;

  KyberPreKeyRecord loadKyberPreKey(std::uint32_t id, StoreContext& context) override;
  void storeKyberPreKey(const KyberPreKeyRecord& record, std::uint32_t id, StoreContext& context) override;
  void markKyberPreKeyUsed(std::uint32_t id, StoreContext& context) override;

  std::optional<SessionRecord> loadSession(const ProtocolAddress& address, StoreContext& context) override;
  std::vector<SessionRecord> loadExistingSessions(const std::vector<ProtocolAddress>& addresses,
                                                  StoreContext& context) override;
  void storeSession(const SessionRecord& record, const ProtocolAddress& address,
                    StoreContext& context) override;

  /// Removes the session and the identity kept for the address.
  void forget(const ProtocolAddress& address);

 private:
  Context& context_;
  IdentityKeyPair identity_;
  std::uint32_t registrationId_;
  std::map<ProtocolAddress, Bytes> identities_;
  std::map<std::uint32_t, Bytes> preKeys_;
  std::map<std::uint32_t, Bytes> signedPreKeys_;
  std::map<std::uint32_t, Bytes> kyberPreKeys_;
  std::map<ProtocolAddress, Bytes> sessions_;
};

}  // namespace veltrana::signal
