#include "crypto/VLSignalProtocolStore.h"

#include <string>

#include "platform/EnvironmentInternals.h"
#include "signal/SignalError.h"
#include "platform/log/Log.h"

namespace veltrana {
namespace {

// Numeric ids become keys as plain decimal text, for example 42 gives "42"; store, load and remove
// all go through here, so one id always maps to the same key.
std::string decimal(std::uint32_t id) { return std::to_string(id); }

}  // namespace

// Starts one trace line on logger_, tagged with the operation's name; each caller streams its
// message into it.
#define STORE_TRACE(operation) VL_LOG_FN(logger_, trace, operation)

VLSignalProtocolStore::VLSignalProtocolStore(std::shared_ptr<VLSignalKeychainRepository> signalKeychainRepository,
                                             std::shared_ptr<signal::Context> signalContext,
                                             const platform::Logger& logger)
    : repository_(std::move(signalKeychainRepository)), signalContext_(std::move(signalContext)), logger_(logger) {}

// One context per environment: the environment's service registry keeps it, and the lambda builds
// it with the environment's logger when it is first needed.
std::shared_ptr<signal::Context> VLSignalProtocolStore::sharedSignalContext(platform::Environment& env) {
  return platform::EnvironmentInternals::service<signal::Context>(
      env, [&env] { return std::make_shared<signal::Context>(env.logger()); });
}

std::shared_ptr<VLSignalProtocolStore> VLSignalProtocolStore::shared(platform::Environment& env,
                                                                     const VeltranaOptions& options) {
  // Kept in the same registry, so every caller with this environment gets the same store and
  // therefore the same lock; the store uses the environment's single Signal context.
  return platform::EnvironmentInternals::service<VLSignalProtocolStore>(env, [&env, &options] {
    return std::make_shared<VLSignalProtocolStore>(VLSignalKeychainRepository::make(env, options),
                                                   sharedSignalContext(env), env.logger());
  });
}

// Identity store ------------------------------------------------------------

signal::IdentityKeyPair VLSignalProtocolStore::identityKeyPair(signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  auto bytes = repo.keychainAccess().loadData(repo.keyIdentityKeyPair, repo.genericKeychainWrapper());
  // Missing bytes and unparsable bytes fail differently: the first throws the store's own error,
  // the second rethrows the Signal layer's error after its trace line.
  if (!bytes) {
    STORE_TRACE("identityKeyPair(context:)") << "Cannot load data for IdentityKeyPair";
    throw VLSignalProtocolStoreError::missingIdentityKeyPair();
  }
  try {
    return signal::IdentityKeyPair::deserialize(*signalContext_, *bytes);
  } catch (const signal::SignalError&) {
    STORE_TRACE("identityKeyPair(context:)") << "Cannot parse stored data to IdentityKeyPair";
    throw;
  }
}

std::uint32_t VLSignalProtocolStore::localRegistrationId(signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // The registration id is stored as an unsigned 32-bit number, not as Signal bytes, so no parse
  // step follows.
  auto id = repo.keychainAccess().loadUInt32(repo.keyRegistrationID, repo.genericKeychainWrapper());
  if (!id) {
    STORE_TRACE("localRegistrationId(context:)") << "Cannot load local registration id";
    throw VLSignalProtocolStoreError::missingLocalRegistrationId();
  }
  return *id;
}

bool VLSignalProtocolStore::saveIdentity(const signal::PublicKey& identity, const signal::ProtocolAddress& for_,
                                         signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // The identity a peer was first known by stays until it is deleted with
  // the session; a different one is never written over it.
  bool differs = false;
  // The peer name is the key; only a key already stored for this peer can block the write below.
  if (auto stored = repo.keychainAccess().loadData(for_.name(), repo.genericKeychainWrapper())) {
    try {
      // Equal keys leave differs false, so saving the same identity again rewrites it and returns
      // true.
      differs = !(signal::PublicKey::deserialize(*signalContext_, *stored) == identity);
    } catch (const signal::SignalError&) {
      differs = true;  // an unparsable stored key is not written over either
    }
  }
  if (differs) {
    STORE_TRACE("saveIdentity(_:for:context:)")
        << "Identity of " << for_.name() << " do not match with the saved one";
  }
  // Because of the short-circuit, a mismatch returns false before any write, leaving the stored
  // key in place; a failed write also returns false.
  if (differs ||
      !repo.keychainAccess().saveData(identity.serialize(), for_.name(), repo.genericKeychainWrapper())) {
    STORE_TRACE("saveIdentity(_:for:context:)") << "Cannot save identity key for user: " << for_.name();
    return false;
  }
  return true;
}

bool VLSignalProtocolStore::isTrustedIdentity(const signal::PublicKey& identity,
                                              const signal::ProtocolAddress& for_, signal::Direction,
                                              signal::StoreContext& context) {
  std::lock_guard lock(mutex_);
  // Goes through identity(), taking the recursive mutex again; when the stored key cannot be
  // parsed, identity() throws and the error leaves this method too.
  auto stored = this->identity(for_, context);
  if (!stored) {
    STORE_TRACE("isTrustedIdentity(_:for:direction:context:)")
        << "Trusting in the identity of " << for_.name() << " because no previous data exist";
    return true;
  }
  // Uses the key's own equality; the direction argument is ignored, so sending and receiving are
  // judged alike.
  if (!(*stored == identity)) {
    STORE_TRACE("isTrustedIdentity(_:for:direction:context:)")
        << "Identity of " << for_.name() << " do not match with the saved one";
    return false;
  }
  return true;
}

std::optional<signal::PublicKey> VLSignalProtocolStore::identity(const signal::ProtocolAddress& for_,
                                                                 signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  auto bytes = repo.keychainAccess().loadData(for_.name(), repo.genericKeychainWrapper());
  // An unknown peer is not an error here: the nullopt is what isTrustedIdentity treats as first
  // use.
  if (!bytes) {
    STORE_TRACE("identity(for:context:)") << "Cannot load IdentityKey data for: " << for_.name();
    return std::nullopt;
  }
  try {
    return signal::PublicKey::deserialize(*signalContext_, *bytes);
  } catch (const signal::SignalError&) {
    STORE_TRACE("identity(for:context:)") << "Cannot parse stored data to IdentityKey for: " << for_.name();
    throw;
  }
}

// One-time pre-key store ----------------------------------------------------

signal::PreKeyRecord VLSignalProtocolStore::loadPreKey(std::uint32_t id, signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // One-time pre-keys share the generic service with the fixed keys and peer names, under their
  // decimal id.
  auto bytes = repo.keychainAccess().loadData(decimal(id), repo.genericKeychainWrapper());
  if (!bytes) {
    STORE_TRACE("loadPreKey(id:context:)") << "Cannot load data for PreKeyRecord with id: " << id;
    throw VLSignalProtocolStoreError::cannotLoadPreKeyRecord(id);
  }
  try {
    return signal::PreKeyRecord::deserialize(*signalContext_, *bytes);
  } catch (const signal::SignalError&) {
    STORE_TRACE("loadPreKey(id:context:)") << "Cannot parse data to PreKeyRecord with id: " << id;
    throw;
  }
}

void VLSignalProtocolStore::storePreKey(const signal::PreKeyRecord& record, std::uint32_t id,
                                        signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  if (!repo.keychainAccess().saveData(record.serialize(), decimal(id), repo.genericKeychainWrapper())) {
    STORE_TRACE("storePreKey(_:id:context:)") << "Cannot store PreKeyRecord with id: " << id;
    throw VLSignalProtocolStoreError::cannotSavePreKeyRecord(id);
  }
}

void VLSignalProtocolStore::removePreKey(std::uint32_t id, signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // A false from removeValue is raised to the caller, so a pre-key that may still be stored after
  // use does not pass silently.
  if (!repo.keychainAccess().removeValue(decimal(id), repo.genericKeychainWrapper())) {
    STORE_TRACE("removePreKey(id:context:)") << "Cannot delete data for preKey with id: " << id;
    throw VLSignalProtocolStoreError::cannotDeletePreKeyRecord(id);
  }
}

// Signed pre-key store ------------------------------------------------------

signal::SignedPreKeyRecord VLSignalProtocolStore::loadSignedPreKey(std::uint32_t id, signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // Signed pre-keys live in their own service, so their ids can repeat one-time pre-key ids
  // without clashing.
  auto bytes = repo.keychainAccess().loadData(decimal(id), repo.signedPreKeysKeychainWrapper());
  if (!bytes) {
    STORE_TRACE("loadSignedPreKey(id:context:)") << "Cannot load data for SignedPreKeyRecord with id: " << id;
    throw VLSignalProtocolStoreError::cannotLoadSignedPreKeyRecord(id);
  }
  try {
    return signal::SignedPreKeyRecord::deserialize(*signalContext_, *bytes);
  } catch (const signal::SignalError&) {
    STORE_TRACE("loadSignedPreKey(id:context:)")
        << "Cannot parse stored data to SignedPreKeyRecord with id: " << id;
    throw;
  }
}

void VLSignalProtocolStore::storeSignedPreKey(const signal::SignedPreKeyRecord& record, std::uint32_t id,
                                              signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  if (!repo.keychainAccess().saveData(record.serialize(), decimal(id), repo.signedPreKeysKeychainWrapper())) {
    STORE_TRACE("storeSignedPreKey(_:id:context:)") << "Cannot store SignedPreKeyRecord with id: " << id;
    throw VLSignalProtocolStoreError::cannotSaveSignedPreKeyRecord(id);
  }
}

// Kyber pre-key store -------------------------------------------------------

signal::KyberPreKeyRecord VLSignalProtocolStore::loadKyberPreKey(std::uint32_t id, signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // Kyber pre-keys have their own service too; a missing one is reported with the one-time pre-key
  // load error, carrying this id.
  auto bytes = repo.keychainAccess().loadData(decimal(id), repo.kyberPreKeysKeychainWrapper());
  if (!bytes) {
    STORE_TRACE("loadKyberPreKey(id:context:)") << "Cannot load data for KyberPreKeyRecord";
    throw VLSignalProtocolStoreError::cannotLoadPreKeyRecord(id);
  }
  try {
    // Parsed without the library context, unlike the other records of this store.
    return signal::KyberPreKeyRecord::deserialize(*bytes);
  } catch (const signal::SignalError&) {
    STORE_TRACE("loadKyberPreKey(id:context:)") << "Cannot parse stored data to KyberPreKeyRecord";
    throw;
  }
}

void VLSignalProtocolStore::storeKyberPreKey(const signal::KyberPreKeyRecord& record, std::uint32_t id,
                                             signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  if (!repo.keychainAccess().saveData(record.serialize(), decimal(id), repo.kyberPreKeysKeychainWrapper())) {
    STORE_TRACE("storeKyberPreKey(_:id:context:)") << "Cannot store KyberPreKeyRecord with id: " << id;
    throw VLSignalProtocolStoreError::cannotSaveKyberPreKeyRecord(id);
  }
}

void VLSignalProtocolStore::markKyberPreKeyUsed(std::uint32_t id, signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // Using a Kyber pre-key deletes its record rather than marking it, so a later load of that id
  // finds no bytes and throws cannotLoadPreKeyRecord.
  if (!repo.keychainAccess().removeValue(decimal(id), repo.kyberPreKeysKeychainWrapper())) {
    STORE_TRACE("markKyberPreKeyUsed(id:context:)") << "Cannot delete KyberPreKeyRecord with id: " << id;
    throw VLSignalProtocolStoreError::cannotDeleteKyberPreKeyRecord(id);
  }
}

// Session store -------------------------------------------------------------

std::optional<signal::SessionRecord> VLSignalProtocolStore::loadSession(const signal::ProtocolAddress& for_,
                                                                        signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // Sessions are keyed by the peer name only; the address's device id plays no part in the key.
  auto bytes = repo.keychainAccess().loadData(for_.name(), repo.sessionsKeychainWrapper());
  if (!bytes) {
    STORE_TRACE("loadSession(for:context:)") << "Cannot load SessionRecord data for user: " << for_.name();
    return std::nullopt;
  }
  // The remembered record's serialisation is compared with the bytes just read. For example, the
  // session test and then the library read identical bytes for one peer, so the second load
  // returns the remembered record without a parse. Any change in the keychain, such as another
  // store's write, falls through to a fresh parse.
  if (knownSession_ && knownSession_->name == for_.name() && knownSession_->record.serialize() == *bytes) {
    return knownSession_->record;  // the same bytes parsed before
  }
  try {
    auto record = signal::SessionRecord::deserialize(*signalContext_, *bytes);
    // Remembered only after a successful parse, so the entry holds only bytes known to parse; a
    // parse failure keeps the previous entry.
    knownSession_.emplace(KnownSession{for_.name(), record});
    return record;
  } catch (const signal::SignalError&) {
    STORE_TRACE("loadSession(for:context:)") << "Cannot parse data to SessionRecord for user: " << for_.name();
    throw;
  }
}

std::vector<signal::SessionRecord> VLSignalProtocolStore::loadExistingSessions(
    const std::vector<signal::ProtocolAddress>& for_, signal::StoreContext& context) {
  // Held across the whole loop, so no other thread using this store changes sessions partway
  // through; each loadSession takes the lock again.
  std::lock_guard lock(mutex_);
  std::vector<signal::SessionRecord> sessions;
  for (const auto& address : for_) {
    try {
      // Both nullopt and any thrown error skip the address, so the result can be shorter than for_
      // while keeping its order.
      if (auto session = loadSession(address, context)) sessions.push_back(std::move(*session));
    } catch (const std::exception&) {
      // An unreadable record is left out like a missing one.
    }
  }
  return sessions;
}

void VLSignalProtocolStore::storeSession(const signal::SessionRecord& record, const signal::ProtocolAddress& for_,
                                         signal::StoreContext&) {
  std::lock_guard lock(mutex_);
  const auto& repo = *repository_;
  // Keyed by peer name as in loadSession; on success the written record is remembered, so the next
  // load of the same bytes skips the parse.
  if (!repo.keychainAccess().saveData(record.serialize(), for_.name(), repo.sessionsKeychainWrapper())) {
    STORE_TRACE("storeSession(_:for:context:)") << "Cannot store SessionRecord for user: " << for_.name();
    // Forgotten because after a failed write the stored bytes for this peer are no longer known to
    // match the remembered record.
    knownSession_.reset();
    throw VLSignalProtocolStoreError::cannotSaveSessionRecord(for_.name());
  }
  // The library wrote these bytes from a record it holds: they parse.
  knownSession_.emplace(KnownSession{for_.name(), record});
}

// The kit's own operations --------------------------------------------------

void VLSignalProtocolStore::deleteSessionAndData(const signal::ProtocolAddress& for_) {
  std::lock_guard lock(mutex_);
  // Cleared first, so a later load cannot return a record of the session being deleted.
  knownSession_.reset();
  const auto& repo = *repository_;
  // Failures only log, and the identity removal below runs regardless, so the peer's identity key
  // can still be cleared when the session delete fails.
  if (!repo.keychainAccess().removeValue(for_.name(), repo.sessionsKeychainWrapper())) {
    STORE_TRACE("deleteSessionAndData(for:)") << "Cannot delete SessionRecord for user: " << for_.name();
  }
  // The identity key that saveIdentity refuses to replace lives here under the peer name; once it
  // is gone, a new identity for the peer is accepted on first use.
  if (!repo.keychainAccess().removeValue(for_.name(), repo.genericKeychainWrapper())) {
    STORE_TRACE("deleteSessionAndData(for:)") << "Cannot delete data for user: " << for_.name();
  }
}

bool VLSignalProtocolStore::destroySession() {
  std::lock_guard lock(mutex_);
  STORE_TRACE("destroySession()") << "Will destroy existing session values";
  knownSession_.reset();
  const auto& repo = *repository_;
  // Starts true and only ever turns false, and the loop does not stop at a failure, so one failed
  // wipe gives false while the later services are still wiped.
  bool wiped = true;
  for (const KeychainWrapper* wrapper :
       {&repo.genericKeychainWrapper(), &repo.deviceIDsKeychainWrapper(), &repo.sessionsKeychainWrapper(),
        &repo.recordsKeychainWrapper(), &repo.signedPreKeysKeychainWrapper(), &repo.kyberPreKeysKeychainWrapper()}) {
    if (!wrapper->wipe()) wiped = false;  // an empty service counts as wiped
  }
  return wiped;
}

}  // namespace veltrana
