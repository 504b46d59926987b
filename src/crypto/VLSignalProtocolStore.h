#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/VLSignalKeychainRepository.h"
#include "crypto/VLSignalProtocolStoreError.h"
#include "veltrana/platform/log/Logger.h"
#include "signal/Context.h"
#include "signal/Stores.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana {

/// All Signal Protocol state of the local user, kept in the keychain: the
/// local identity key pair and registration id, one-time, signed and Kyber
/// pre-keys, peers' identity keys and the sessions with peers. It plays the
/// five store roles the Signal layer calls back while it sets up sessions,
/// encrypts and decrypts.
///
/// Nothing is cached: every answer is read from the keychain and every change
/// written to it at once, so two stores over the same services see the same
/// state (the store only remembers which session bytes it last saw parse, so
/// that reading the same bytes again skips the parse). Values are the Signal
/// layer's serialised bytes (and two unsigned 32-bit numbers); see
/// VLSignalKeychainRepository for the layout.
///
/// Failures: a missing record or a failed write or delete throws
/// VLSignalProtocolStoreError; bytes the Signal layer cannot parse throw its
/// SignalError unchanged; a peer's identity and a session that are not stored
/// answer nothing. Each failure writes one trace line first.
///
/// Thread-safety: every operation takes lock(), the one lock of the device's
/// Signal state. It is recursive, because the key helper holds it across a
/// whole Signal operation while the layer calls the roles back on the same
/// thread. Nothing outside the encryption subsystem is called under it.
class VLSignalProtocolStore final : public signal::IdentityKeyStore,
                                    public signal::PreKeyStore,
                                    public signal::SignedPreKeyStore,
                                    public signal::KyberPreKeyStore,
                                    public signal::SessionStore {
 public:
  /// `signalContext` and `logger` must outlive the store.
  VLSignalProtocolStore(std::shared_ptr<VLSignalKeychainRepository> signalKeychainRepository,
                        std::shared_ptr<signal::Context> signalContext, const platform::Logger& logger);

  /// The environment's one store (made on first use, with the repository of
  /// `options`), so that all Signal work of a device shares one lock. Usable
  /// before any start of the service, for example to wipe the state.
  static std::shared_ptr<VLSignalProtocolStore> shared(platform::Environment& env,
                                                       const VeltranaOptions& options);
  /// The environment's Signal library context, made on first use.
  static std::shared_ptr<signal::Context> sharedSignalContext(platform::Environment& env);

  VLSignalProtocolStore(const VLSignalProtocolStore&) = delete;
  VLSignalProtocolStore& operator=(const VLSignalProtocolStore&) = delete;

  const std::shared_ptr<VLSignalKeychainRepository>& signalKeychainRepository() const { return repository_; }
  /// The call context handed to the Signal layer's operations; the roles
  /// ignore the one they are given.
  signal::StoreContext& context() { return context_; }
  /// The Signal library context every record and key of this store is made in.
  signal::Context& signalContext() const { return *signalContext_; }
  /// The one lock of the Signal state (recursive).
  std::recursive_mutex& lock() const { return mutex_; }

  // Identity store.
  signal::IdentityKeyPair identityKeyPair(signal::StoreContext& context) override;
  std::uint32_t localRegistrationId(signal::StoreContext& context) override;
  /// Keeps the peer's identity key. False, with nothing written, when
  /// another key is stored for the peer (or the stored one cannot be read):
  /// a peer's identity is replaced only after deleteSessionAndData(). False
  /// also when the keychain write failed; never throws.
  bool saveIdentity(const signal::PublicKey& identity, const signal::ProtocolAddress& for_,
                    signal::StoreContext& context) override;
  /// Trust on first use: true when no identity is stored for the peer (nothing
  /// is stored here), otherwise whether the stored key equals `identity`. The
  /// direction plays no part.
  bool isTrustedIdentity(const signal::PublicKey& identity, const signal::ProtocolAddress& for_,
                         signal::Direction direction, signal::StoreContext& context) override;
  std::optional<signal::PublicKey> identity(const signal::ProtocolAddress& for_,
                                            signal::StoreContext& context) override;

  // One-time pre-key store.
  signal::PreKeyRecord loadPreKey(std::uint32_t id, signal::StoreContext& context) override;
  void storePreKey(const signal::PreKeyRecord& record, std::uint32_t id, signal::StoreContext& context) override;
  void removePreKey(std::uint32_t id, signal::StoreContext& context) override;

  // Signed pre-key store.
  signal::SignedPreKeyRecord loadSignedPreKey(std::uint32_t id, signal::StoreContext& context) override;
  void storeSignedPreKey(const signal::SignedPreKeyRecord& record, std::uint32_t id,
                         signal::StoreContext& context) override;

  // Kyber pre-key store. A Kyber pre-key that is not stored throws
  // cannotLoadPreKeyRecord(id) (the error type has no Kyber load case).
  signal::KyberPreKeyRecord loadKyberPreKey(std::uint32_t id, signal::StoreContext& context) override;
  void storeKyberPreKey(const signal::KyberPreKeyRecord& record, std::uint32_t id,
                        signal::StoreContext& context) override;
  void markKyberPreKeyUsed(std::uint32_t id, signal::StoreContext& context) override;

  // Session store.
  std::optional<signal::SessionRecord> loadSession(const signal::ProtocolAddress& for_,
                                                   signal::StoreContext& context) override;
  /// The stored sessions of the addresses, in their order; missing and
  /// unreadable ones are left out. Never throws.
  std::vector<signal::SessionRecord> loadExistingSessions(const std::vector<signal::ProtocolAddress>& for_,
                                                          signal::StoreContext& context) override;
  void storeSession(const signal::SessionRecord& record, const signal::ProtocolAddress& for_,
                    signal::StoreContext& context) override;

  /// Removes the peer's session record, then the peer's identity key (also
  /// when the first removal failed). Failures are logged, never thrown.
  void deleteSessionAndData(const signal::ProtocolAddress& for_);

  /// Empties all six services, in the order generic, device ids, sessions,
  /// records, signed pre-keys, Kyber pre-keys, each whatever the one before
  /// gave. True when every service is empty afterwards (an empty one counts),
  /// false when a delete failed. Never throws.
  bool destroySession();

 private:
  std::shared_ptr<VLSignalKeychainRepository> repository_;
  std::shared_ptr<signal::Context> signalContext_;
  const platform::Logger& logger_;
  signal::NullStoreContext context_;
  mutable std::recursive_mutex mutex_;  // the Signal state of the device

  /// The session record last read or written, with its peer name. Not a cache
  /// of state (every load still reads the keychain): stored bytes equal to
  /// these are known to parse, so a load of them skips the parse. A session is
  /// read several times per message (the session test, then the library).
  struct KnownSession {
    std::string name;
    signal::SessionRecord record;
  };
  std::optional<KnownSession> knownSession_;  // under mutex_
};

}  // namespace veltrana
